#include "tests/fakes/fake_platform.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

namespace tavrin::fakes {
namespace {

using testutil::FakeAnswer;
using testutil::RecordedRequest;

// Appended to prefix_: with prefix "/base" the report path is "/base/api/bounty/game/report".
constexpr std::string_view kReportTail = "/api/bounty/game/report";
constexpr std::string_view kWatchedTail = "/redirected-never-request";
// Half-width of the accepted window: with a clock at 1000, timestamps 700 through 1300 pass and
// 1301 fails.
constexpr int64_t kSkewSeconds = 300;

FakeAnswer JSONAnswer(int status, std::string body) {
  return FakeAnswer{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Names are compared exactly, so only stored names spelled as the lower-case argument are counted;
// a header sent twice counts 2 and fails Check.
size_t Count(const RecordedRequest& req, std::string_view lower_name) {
  return static_cast<size_t>(std::count_if(req.headers.begin(), req.headers.end(),
                                           [&](const auto& h) { return h.first == lower_name; }));
}

// Plain decimal as a sender writes it: digits only, no leading zero.
std::optional<int64_t> PlainSeconds(std::string_view text) {
  // "0" alone passes, "01" and "" do not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  // Rejects any sign, space or other non-digit before parsing, so "+1" fails here.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digit strings too long for int64 still fail here, because from_chars reports them as out of
  // range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Wall-clock seconds since the epoch, the same scale as the timestamp header.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string PlatformSignature(std::string_view secret, std::string_view identity,
                              std::string_view timestamp, std::string_view body) {
  // Parts are joined with no separator, so ("a","bc") and ("ab","c") sign the same message.
  std::string message;
  message.reserve(identity.size() + timestamp.size() + body.size());
  message.append(identity).append(timestamp).append(body);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Aborts unless HMAC succeeds with a 32-byte SHA-256 digest, so the result is always 64
  // characters.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &length) == nullptr ||
      length != 32) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two characters, high nibble first: 0xa5 gives "a5".
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

FakePlatform::FakePlatform(std::vector<PlatformGame> games, std::string prefix)
    : games_(std::move(games)),
      prefix_(std::move(prefix)),
      default_(ValidReceipt()),
      server_(ca_.Issue({"IP:127.0.0.1"})) {
  server_.Handle([this](const RecordedRequest& req) { return Answer(req); });
}

std::string FakePlatform::Url() const { return server_.Url(prefix_); }
std::string FakePlatform::ReportPath() const { return prefix_ + std::string(kReportTail); }
std::string FakePlatform::WatchedPath() const { return prefix_ + std::string(kWatchedTail); }

void FakePlatform::WriteCaFile(const std::filesystem::path& path) const {
  testutil::WriteFileOrDie(path, ca_.cert_pem());
}

void FakePlatform::ScriptEvent(std::string event_id, Script script) {
  std::lock_guard lock(mu_);
  // A later script for the same event id replaces the earlier one.
  scripts_.insert_or_assign(std::move(event_id), std::move(script));
}

void FakePlatform::ScriptDefault(Script script) {
  std::lock_guard lock(mu_);
  default_ = std::move(script);
}

FakePlatform::Script FakePlatform::Receipt(std::string body) {
  return [body = std::move(body)](const RecordedRequest&) { return JSONAnswer(200, body); };
}

std::string FakePlatform::ValidReceiptBody() {
  return R"({"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0})";
}

FakePlatform::Script FakePlatform::ValidReceipt() { return Receipt(ValidReceiptBody()); }

FakePlatform::Script FakePlatform::Status(int status) {
  return [status](const RecordedRequest&) {
    // For example, Status(503) answers {"code":"SCRIPTED_503"}.
    return JSONAnswer(status, R"({"code":"SCRIPTED_)" + std::to_string(status) + R"("})");
  };
}

FakePlatform::Script FakePlatform::Redirect() const {
  // An absolute URL on this same server, so any request that follows it shows up in WatchedHits.
  std::string location = server_.Url(WatchedPath());
  return [location](const RecordedRequest&) {
    return FakeAnswer{.status = 302, .headers = {{"Location", location}}, .body = "moved"};
  };
}

FakePlatform::Script FakePlatform::NotJson() {
  return [](const RecordedRequest&) {
    return FakeAnswer{
        .status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "thank you"};
  };
}

FakePlatform::Script FakePlatform::Oversized(int status, size_t bytes) {
  std::string body = ValidReceiptBody();
  // Aborts when bytes is smaller than the receipt. Trailing spaces keep the body valid JSON:
  // Oversized(500, 70000) gives the receipt padded to 70000 bytes.
  if (bytes < body.size()) std::abort();
  body.resize(bytes, ' ');
  return
      [status, body = std::move(body)](const RecordedRequest&) { return JSONAnswer(status, body); };
}

FakePlatform::Script FakePlatform::Hold(Script inner) {
  return [inner = std::move(inner)](const RecordedRequest& req) {
    // The inner script runs first, so the held answer keeps its status, headers and body.
    FakeAnswer a = inner(req);
    a.hold = true;
    return a;
  };
}

FakePlatform::Script FakePlatform::CloseWithoutAnswer() {
  return [](const RecordedRequest&) { return FakeAnswer{.close_before_answer = true}; };
}

FakePlatform::Script FakePlatform::CloseMidHeader(int status) {
  return [status](const RecordedRequest&) {
    return FakeAnswer{.status = status, .close_mid_header = true};
  };
}

FakePlatform::Script FakePlatform::CloseMidBody() {
  return [](const RecordedRequest&) {
    FakeAnswer a = JSONAnswer(200, ValidReceiptBody());
    a.drop_mid_body = true;
    return a;
  };
}

std::string FakePlatform::Check(const RecordedRequest& req) const {
  // Checks run in order and the first failure is returned, so a request with several faults
  // reports only the earliest.
  if (req.method != "POST") return "method " + req.method;
  if (req.Header("Content-Type") != "application/json") return "content type";
  if (req.HasHeader("Authorization")) return "authorization sent";
  for (std::string_view name :
       {"x-game-id", "x-game-type", "x-game-timestamp", "x-game-signature", "x-event-id"}) {
    if (Count(req, name) != 1) return std::string(name) + " not sent exactly once";
  }
  if (req.Header("X-Event-Id").empty()) return "empty event id";
  const std::string id = req.Header("X-Game-Id");
  const std::string type = req.Header("X-Game-Type");
  // Both id and type must match one game exactly; a different letter case finds none.
  auto game = std::find_if(games_.begin(), games_.end(), [&](const PlatformGame& g) {
    return g.machine_id == id && g.type == type;
  });
  if (game == games_.end()) return "unknown game";
  const std::string timestamp = req.Header("X-Game-Timestamp");
  std::optional<int64_t> seconds = PlainSeconds(timestamp);
  if (!seconds) return "timestamp not plain decimal";
  // Each bound reads the clock on its own.
  if (*seconds < NowSeconds() - kSkewSeconds || *seconds > NowSeconds() + kSkewSeconds) {
    return "timestamp out of range";
  }
  // Compared as text over the timestamp exactly as sent, so upper-case hex fails.
  if (req.Header("X-Game-Signature") != PlatformSignature(game->secret, id, timestamp, req.body)) {
    return "bad signature";
  }
  return "";
}

FakeAnswer FakePlatform::Answer(const RecordedRequest& req) {
  // Requests to other paths are neither recorded nor checked.
  if (req.path != ReportPath()) return FakeAnswer{.status = 404, .body = "not found"};
  // Check runs outside the lock; it only reads the const games_.
  PlatformReport report{req, req.Header("X-Event-Id"), Check(req)};
  Script script;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(report.event_id);
    // The script is copied under the lock and run after it is released. A held or slow answer then
    // blocks neither other reports nor readers.
    script = it != scripts_.end() ? it->second : default_;
    // Every report on the path is recorded, whatever its fault; the fault never changes the
    // answer.
    reports_.push_back(std::move(report));
  }
  cv_.notify_all();
  return script(req);
}

std::vector<PlatformReport> FakePlatform::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<PlatformReport> FakePlatform::ReportsFor(std::string_view event_id) const {
  std::vector<PlatformReport> out;
  std::lock_guard lock(mu_);
  for (const auto& r : reports_) {
    if (r.event_id == event_id) out.push_back(r);
  }
  return out;
}

bool FakePlatform::WaitForReports(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so n of 0, or reports already arrived, return true at
  // once.
  return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
}

std::vector<std::pair<std::string, std::string>> FakePlatform::CommandHeaders(
    const PlatformGame& game, std::string_view body, std::optional<std::string> timestamp) {
  // A given timestamp is signed verbatim, so tests can send text that Check rejects; Content-Type
  // is listed first.
  std::string ts = timestamp.value_or(std::to_string(NowSeconds()));
  return {{"Content-Type", "application/json"},
          {"X-Game-Id", game.machine_id},
          {"X-Game-Type", game.type},
          {"X-Game-Timestamp", ts},
          {"X-Game-Signature", PlatformSignature(game.secret, game.machine_id, ts, body)}};
}

}  // namespace tavrin::fakes
