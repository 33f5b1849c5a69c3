/*
 * Keeps a game enrolled with an App enrollment service. Sync validates the section and loads or
 * creates a local identity (a UUID and a 32-byte token) in the state file. It then asks the
 * service for that enrollment by GET. When there is none, or it was rejected, Sync POSTs a body
 * built from the profile file. The checked answer replaces a status file beside the state file.
 * RunEvery repeats Sync on a fixed period until the context stops, logging failures every time and
 * the status only when it changes.
 */
#include "internal/enrollment/worker.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/enrollment/files.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/log/log.h"

namespace tavrin::enrollment {
namespace {

// Lowers ASCII letters only; it is applied to URL schemes, never to hosts.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Only three keys are declared, so a state path never comes from this JSON; `opts` decides whether
// other keys are refused.
Status ReadConfig(const json::Value& v, Config* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"category", [out](const json::Value& x) { return json::ReadString(x, &out->Category); }},
      {"url", [out](const json::Value& x) { return json::ReadString(x, &out->URL); }},
      {"profilePath",
       [out](const json::Value& x) { return json::ReadString(x, &out->ProfilePath); }},
  };
  return json::DecodeObject(v, fields, opts);
}

void WriteConfig(json::Writer& w, const Config& c) {
  w.BeginObject();
  // An empty category is left out, but url and profilePath are always written, even when empty.
  if (!c.Category.empty()) w.Key("category").String(c.Category);
  w.Key("url").String(c.URL);
  w.Key("profilePath").String(c.ProfilePath);
  w.EndObject();
}

Status Validate(const Config& c) {
  // One lower-case letter followed by at most 63 lower-case letters, digits, underscores or
  // dashes, so 64 characters at most.
  static const RE2 kCategory("[a-z][a-z0-9_-]{0,63}");
  if (!c.Category.empty() && !RE2::FullMatch(c.Category, kCategory)) {
    return Fail(Error("invalid enrollment category"));
  }
  // No URL and no profile is the off state and passes; a profile without a URL is an error.
  if (c.URL.empty()) {
    if (c.ProfilePath.empty()) return OkStatus();
    return Fail(Error("App enrollment URL required"));
  }
  if (c.Category.empty()) return Fail(Error("application category required"));
  auto parsed = boost::urls::parse_uri(c.URL);
  if (!parsed) return Fail(Error("invalid App enrollment URL"));
  const auto& u = *parsed;
  std::string host = u.host_address();
  // host_address keeps IPv6 brackets; stripping them lets "[::1]" compare equal to "::1" below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Any "?" or "#" fails, even with nothing after it: the worker appends
  // paths to this text.
  if (host.empty() || u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return Fail(Error("invalid App enrollment URL"));
  }
  const std::string scheme = Lower(u.scheme());
  if (scheme != "https") {
    // Plain http is allowed only to the three literal loopback names; any other scheme, such as
    // ftp, fails.
    if (scheme != "http" || (host != "127.0.0.1" && host != "localhost" && host != "::1")) {
      return Fail(Error("App enrollment requires HTTPS"));
    }
  }
  if (c.ProfilePath.empty()) return Fail(Error("App backend profile source required"));
  return OkStatus();
}

void WriteIdentity(json::Writer& w, const Identity& id) {
  w.BeginObject();
  if (!id.Category.empty()) w.Key("category").String(id.Category);
  w.Key("externalApplicationId").String(id.ID);
  w.Key("token").String(id.Token);
  w.Key("platformUrl").String(id.URL);
  w.EndObject();
}

// Unlike ReadConfig, this passes no decode options.
Status ReadIdentity(const json::Value& v, Identity* out) {
  const json::Field fields[] = {
      {"category", [out](const json::Value& x) { return json::ReadString(x, &out->Category); }},
      {"externalApplicationId",
       [out](const json::Value& x) { return json::ReadString(x, &out->ID); }},
      {"token", [out](const json::Value& x) { return json::ReadString(x, &out->Token); }},
      {"platformUrl", [out](const json::Value& x) { return json::ReadString(x, &out->URL); }},
  };
  return json::DecodeObject(v, fields);
}

void WriteResult(json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Key("applicationCategoryCode").String(r.ApplicationCategoryCode);
  w.Key("externalApplicationId").String(r.ExternalApplicationID);
  w.Key("enrollmentStatus").String(r.EnrollmentStatus);
  w.Key("enrollmentRevision").Int(r.EnrollmentRevision);
  // Empty optional strings are left out of the written result.
  if (!r.IntegratedApplicationID.empty()) {
    w.Key("integratedApplicationId").String(r.IntegratedApplicationID);
  }
  w.Key("feedback").String(r.Feedback);
  if (!r.SDKPath.empty()) w.Key("sdkPath").String(r.SDKPath);
  if (!r.SDKURL.empty()) w.Key("sdkUrl").String(r.SDKURL);
  w.EndObject();
}

Status ReadResult(const json::Value& v, Result* out) {
  const json::Field fields[] = {
      {"applicationCategoryCode",
       [out](const json::Value& x) { return json::ReadString(x, &out->ApplicationCategoryCode); }},
      {"externalApplicationId",
       [out](const json::Value& x) { return json::ReadString(x, &out->ExternalApplicationID); }},
      {"enrollmentStatus",
       [out](const json::Value& x) { return json::ReadString(x, &out->EnrollmentStatus); }},
      {"enrollmentRevision",
       [out](const json::Value& x) { return json::ReadInt64(x, &out->EnrollmentRevision); }},
      {"integratedApplicationId",
       [out](const json::Value& x) { return json::ReadString(x, &out->IntegratedApplicationID); }},
      {"feedback", [out](const json::Value& x) { return json::ReadString(x, &out->Feedback); }},
      {"sdkPath", [out](const json::Value& x) { return json::ReadString(x, &out->SDKPath); }},
      {"sdkUrl", [out](const json::Value& x) { return json::ReadString(x, &out->SDKURL); }},
  };
  return json::DecodeObject(v, fields);
}

namespace {

// Answer bodies above this size are refused, both through the client option and by a check on the
// received body.
constexpr size_t kMaxResponseBytes = 4194304;
// A profile file may hold up to this many bytes; one more byte fails.
constexpr size_t kMaxProfileBytes = 65536;
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr auto kPeriod = std::chrono::seconds(60);
// Bounds the re-reads when the identity file appears and vanishes under us.
constexpr int kIdentityTries = 3;

// A cycle's fixed inputs: the section with the cut URL, and the client copy.
struct Cycle {
  // References only: a Cycle must not outlive the context, client and config of the Sync call that
  // built it.
  const Context& ctx;
  const httpclient::Client& client;
  const Config& config;
};

// For example, "/s/id.json" gives "/s/id.json.status.json", beside the state file.
std::string StatusPath(const Config& c) { return c.StatePath + ".status.json"; }

// Writes `data` whole over `path` by rename, so a reader sees old or new.
Status WriteFileReplacing(const std::string& path, std::string_view data) {
  // The directory is made first so the temporary file lies beside `path` on the same file system,
  // which rename needs.
  const std::string dir = files::Dir(path);
  TAVRIN_TRY(files::MakeDirs(dir));
  TAVRIN_ASSIGN_OR_RETURN(files::TempFile tmp,
                          files::TempFile::Write(path, data, crypto::SecureRandom()));
  // After the rename, tmp's destructor finds no temporary name left to remove.
  TAVRIN_TRY(files::RenameOver(tmp.path(), path));
  return files::SyncDir(dir);
}

Status CheckIdentity(const Identity& id, const Config& c) {
  if (id.URL != c.URL || id.Category != c.Category) {
    return Fail(
        Error("App enrollment endpoint changed; existing identity cannot be sent elsewhere"));
  }
  auto token = crypto::HexDecode(id.Token);
  // The token must decode from hex to exactly 32 bytes (64 hex digits), the size LoadIdentity
  // generates.
  if (!token || token->size() != 32) return Fail(Error("invalid App enrollment token state"));
  if (!crypto::ParseUUID(id.ID)) return Fail(Error("invalid App enrollment ID state"));
  return OkStatus();
}

// Loads the identity file, or creates it once. The file is created by hard
// link, so of two writers the first wins and the second adopts its file.
tavrin::Result<Identity> LoadIdentity(const Context& ctx, const Config& c) {
  const std::string& path = c.StatePath;
  for (int attempt = 0; attempt < kIdentityTries; ++attempt) {
    // Checked on each attempt so a cancelled context stops the retries.
    TAVRIN_TRY(ctx.Err());
    bool missing = false;
    auto text = files::ReadWhole(path, &missing);
    if (text) {
      auto v = json::Parse(*text);
      Identity id;
      // A present but malformed file fails at once and is never overwritten.
      if (!v || !ReadIdentity(*v, &id)) return Fail(Error("invalid App enrollment identity file"));
      TAVRIN_TRY(CheckIdentity(id, c));
      return id;
    }
    // Only a missing file goes on to creation; permission and other errors are returned.
    if (!missing) return Fail(std::move(text).error());
    // A link there that points nowhere reads as missing, yet blocks the link
    // below for ever.
    if (files::DanglingLink(path)) {
      return Fail(Error("App enrollment identity file is a dangling symbolic link: " + path));
    }

    crypto::Random& rng = crypto::SecureRandom();
    // A fresh identity binds the current category and URL, so later loads pass CheckIdentity for
    // this configuration only.
    Identity fresh{c.Category, crypto::NewUUID(rng),
                   crypto::HexEncode(crypto::RandomBytes(rng, 32)), c.URL};
    json::Writer w;
    WriteIdentity(w, fresh);
    TAVRIN_ASSIGN_OR_RETURN(std::string data, std::move(w).Finish());
    const std::string dir = files::Dir(path);
    TAVRIN_TRY(files::MakeDirs(dir));
    // Written whole and flushed under a temporary name first, so the final name never shows a
    // partial file.
    TAVRIN_ASSIGN_OR_RETURN(files::TempFile tmp, files::TempFile::Write(path, data, rng));
    // link never replaces an existing file, so of two racing processes one identity file wins; the
    // loser's temporary file is removed through `tmp` and the loop rereads.
    TAVRIN_ASSIGN_OR_RETURN(bool linked, files::LinkNew(tmp.path(), path));
    if (!linked) continue;  // another writer came first: read its file
    TAVRIN_TRY(files::SyncDir(dir));
    TAVRIN_TRY(CheckIdentity(fresh, c));
    return fresh;
  }
  // Reached when the name blocked the link and then read as missing on every one of the three
  // tries.
  return Fail(Error("App enrollment identity file keeps vanishing: " + path));
}

tavrin::Result<std::string> Profile(const Config& c, const std::string& external_id) {
  int fd = ::open(c.ProfilePath.c_str(), O_RDONLY | O_CLOEXEC);
  // An open failure is reported without the path or the system's reason.
  if (fd < 0) return Fail(Error("App backend profile is unavailable"));
  std::string text;
  bool read_failed = false;
  char buf[8192];
  // Reads at most one byte past the limit: a file of exactly 65536 bytes passes, while a longer
  // one makes text reach 65537 bytes and fails.
  while (text.size() <= kMaxProfileBytes) {
    size_t want = std::min(sizeof buf, kMaxProfileBytes + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (read_failed || text.size() > kMaxProfileBytes) {
    return Fail(Error("App profile exceeds 64KiB or cannot be read"));
  }

  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return Fail(Error("App backend profile must be a JSON object"));
  // Sorted by bytes; a repeated key keeps its last value.
  std::map<std::string, std::string> members;
  // Only the top level is parsed into members; each value is kept as its exact source text, so
  // numbers and nested objects pass through byte for byte.
  for (const auto& [key, value] : doc->object()) {
    members[key] = text.substr(value.begin(), value.end() - value.begin());
  }
  for (const char* key : {"subject", "applicationChannelCode", "submission"}) {
    if (!members.contains(key)) {
      return Fail(Error(std::string("App backend profile is missing ") + key));
    }
  }
  // These two keys always come from the identity and the config, replacing any value the profile
  // set; Quote makes them JSON strings.
  members["externalApplicationId"] = json::Quote(external_id);
  members["applicationCategoryCode"] = json::Quote(c.Category);
  json::Writer w;
  w.BeginObject();
  // Keys come out in the map's byte order, so "applicationCategoryCode" precedes "subject".
  for (const auto& [key, raw] : members) w.Key(key).Raw(raw);
  w.EndObject();
  auto out = std::move(w).Finish();
  if (!out) return Fail(Error("App backend profile must be a JSON object"));
  return std::move(*out);
}

// The registry URL's scheme and host with `path` in place of its own path.
std::string ResolveSDKURL(const std::string& registry_url, const std::string& path) {
  auto parsed = boost::urls::parse_uri(registry_url);
  // Validate has parsed the same text already.
  if (!parsed) return "";
  boost::urls::url u(*parsed);
  u.set_scheme(Lower(u.scheme()));
  u.remove_query();
  u.remove_fragment();
  u.set_path(path);
  return std::string(u.buffer());
}

struct Answer {
  int status = 0;  // 0: no answer came
  tavrin::Result<Result> result;
};

// Keeps the HTTP status beside the error, since Sync treats a 404 differently from other failures.
Answer Fails(int status, std::string message) {
  return Answer{status, Fail(Error(std::move(message)))};
}

// One request of a cycle and the checks on its answer.
Answer RequestResult(const Cycle& cy, const Identity& id, std::string method, std::string url,
                     std::optional<std::string> body) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  // The identity token authenticates every request as a bearer token.
  req.headers = {{"Authorization", "Bearer " + id.Token}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto resp = cy.client.DoDetailed(cy.ctx, req);
  if (!resp) {
    // Errors the client marks as kBadRequest pass through with their own text and status 0.
    if (resp.error().error.Is(httpclient::kBadRequest)) {
      return Answer{0, Fail(std::move(resp.error().error))};
    }
    // A status means an answer began: its body was too large or cut short.
    if (resp.error().status == 0) return Fails(0, "App enrollment transport failed");
    return Fails(resp.error().status, "App enrollment response too large or unreadable");
  }
  const int status = resp->status;
  if (resp->body.size() > kMaxResponseBytes) {
    return Fails(status, "App enrollment response too large or unreadable");
  }
  // Statuses outside 2xx fail but keep their status, so a 404 reaches Sync as "not enrolled yet".
  if (status < 200 || status > 299)
    return Fails(status, "App enrollment HTTP " + std::to_string(status));

  Result r;
  auto doc = json::Parse(resp->body);
  if (!doc || !ReadResult(*doc, &r)) return Fails(status, "invalid App enrollment response");
  const Config& c = cy.config;
  // The answer must name this identity and category and carry a revision of at least 1.
  if (r.ExternalApplicationID != id.ID || r.ApplicationCategoryCode != c.Category ||
      r.EnrollmentRevision < 1) {
    return Fails(status, "App enrollment response identity mismatch");
  }
  if (r.EnrollmentStatus != "pending" && r.EnrollmentStatus != "accepted" &&
      r.EnrollmentStatus != "rejected") {
    return Fails(status, "invalid App enrollment status");
  }
  // An accepted enrollment needs a UUID integrated ID and exactly the matching SDK path, such as
  // "/api/sdk/applications/game/<uuid>"; the SDK URL is then built from the configured URL, not
  // taken from the answer.
  if (r.EnrollmentStatus == "accepted") {
    if (!crypto::ParseUUID(r.IntegratedApplicationID) ||
        r.SDKPath != "/api/sdk/applications/" + c.Category + "/" + r.IntegratedApplicationID) {
      return Fails(status, "invalid App SDK binding");
    }
    r.SDKURL = ResolveSDKURL(c.URL, r.SDKPath);
  }
  return Answer{status, std::move(r)};
}

}  // namespace

tavrin::Result<Result> Sync(const Context& ctx, const httpclient::Client& client,
                            const Config& section) {
  Config c = section;
  while (!c.URL.empty() && c.URL.back() == '/') c.URL.pop_back();
  TAVRIN_TRY(Validate(c));
  // Validate lets the off state through, so an empty URL is caught here; a state path is needed
  // for the identity file.
  if (c.URL.empty() || c.StatePath.empty()) return Fail(Error("App enrollment is not configured"));
  TAVRIN_ASSIGN_OR_RETURN(Identity id, LoadIdentity(ctx, c));

  // Starts from the caller's client options and overrides only the timeout, the body limit and the
  // allowed schemes.
  httpclient::Options opts = client.options();
  opts.timeout = kRequestTimeout;
  opts.max_body = kMaxResponseBytes;
  // Validate has already limited plain HTTP to loopback hosts.
  opts.schemes = {"https", "http"};
  const httpclient::Client cycle_client(std::move(opts));
  const Cycle cy{ctx, cycle_client, c};

  Answer got = RequestResult(cy, id, "GET", c.URL + "/" + c.Category + "/" + id.ID, std::nullopt);
  // A 404 means no enrollment exists yet and is the only failure that goes on.
  if (!got.result && got.status != 404) return Fail(std::move(got.result).error());
  Result outcome;
  // A missing or rejected enrollment is submitted again by POST with the profile, and the POST
  // answer is kept whatever status it reports; pending and accepted GET answers are kept as they
  // are.
  if (got.status == 404 || got.result->EnrollmentStatus == "rejected") {
    TAVRIN_ASSIGN_OR_RETURN(std::string body, Profile(c, id.ID));
    Answer posted = RequestResult(cy, id, "POST", c.URL, std::move(body));
    if (!posted.result) return Fail(std::move(posted.result).error());
    outcome = std::move(*posted.result);
  } else {
    outcome = std::move(*got.result);
  }

  json::Writer w;
  WriteResult(w, outcome);
  TAVRIN_ASSIGN_OR_RETURN(std::string data, std::move(w).Finish());
  // The status file is replaced only after a cycle succeeds, so a failure leaves the previous one
  // in place.
  TAVRIN_TRY(WriteFileReplacing(StatusPath(c), data));
  return outcome;
}

void RunEvery(const Context& ctx, const httpclient::Client& client, const Config& c,
              const log::Logger& logger, std::chrono::steady_clock::duration period) {
  if (c.URL.empty()) return;
  using SteadyClock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;  // never notified: only the stop token and the deadline wake it
  // Empty at first, so the first successful cycle is always logged.
  std::optional<std::string> last_logged;
  auto next_tick = SteadyClock::now() + period;
  for (;;) {
    auto got = Sync(ctx, client, c);
    // A cycle ended by cancellation is neither logged nor followed by another.
    if (ctx.Done()) return;
    if (!got) {
      logger.Warn("App enrollment synchronization failed", {{"error", got.error().message()}});
    } else {
      // Logged only when the status, revision or integrated ID changes; failures are logged on
      // every cycle.
      std::string text = got->EnrollmentStatus + ":" + std::to_string(got->EnrollmentRevision) +
                         ":" + got->IntegratedApplicationID;
      if (text != last_logged) {
        logger.Info("App enrollment status",
                    {{"status", got->EnrollmentStatus},
                     {"revision", got->EnrollmentRevision},
                     {"integratedApplicationId", got->IntegratedApplicationID}});
        last_logged = std::move(text);
      }
    }

    auto now = SteadyClock::now();
    if (next_tick <= now) {
      // One tick fell due during the cycle: run again at once; drop the rest.
      next_tick += period * ((now - next_tick) / period + 1);
      continue;
    }
    auto wake = next_tick;
    // Never waits past the context deadline, so an expiring context ends the wait.
    if (auto deadline = ctx.Deadline(); deadline && *deadline < wake) wake = *deadline;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends only at `wake` or when a stop is requested
    // through the token.
    cv.wait_until(lock, ctx.StopToken(), wake, [] { return false; });
    lock.unlock();
    if (ctx.Done()) return;
    // Moving by one period keeps ticks on a fixed grid counted from the start, not from the end of
    // each cycle.
    next_tick += period;
  }
}

void Run(const Context& ctx, const Config& c, const log::Logger& logger) {
  if (c.URL.empty()) return;
  // A default client; Sync overrides its timeout, body limit and schemes for each cycle.
  const httpclient::Client client(httpclient::Options{});
  RunEvery(ctx, client, c, logger, kPeriod);
}

}  // namespace tavrin::enrollment
