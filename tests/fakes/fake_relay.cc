/*
 * Routes every request to the fake relay server. Answer checks the prefix, the game id in the
 * first path segment and the bearer token, then dispatches to Event, Codes or RetryAnswer by
 * segment count, segment names and method. Tests set event scripts, commands, a list override and
 * retry statuses under mu_, and the handlers read them under the same lock on the server thread.
 * The static script makers build their answers from the posted body through RecordText.
 */
#include "tests/fakes/fake_relay.h"

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "internal/platform/json/json.h"

namespace tavrin::fakes {
namespace {

using testutil::FakeAnswer;
using testutil::RecordedRequest;

// With 250 commands above `after`, a list answer holds only the 100 lowest ids.
constexpr size_t kPageSize = 100;

FakeAnswer JSONAnswer(int status, std::string body) {
  return FakeAnswer{.status = status,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::move(body) + "\n"};
}

// A malformed escape such as "%zz" gives nullopt, which Answer turns into 401 for the game segment
// and 404 for a retry id.
std::optional<std::string> Unescape(std::string_view segment) {
  auto pct = boost::urls::make_pct_string_view(segment);
  if (!pct) return std::nullopt;
  return pct->decode();
}

// Empty segments are kept: "g1/events/" splits to {"g1","events",""}, so the size checks in Answer
// reject it. An empty path yields {""}, so parts[0] always exists.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The record of `event_json` (raw JSON) in `state`.
std::string RecordText(std::string_view event_json, std::string_view state,
                       const std::optional<std::string>& result,
                       const std::optional<std::string>& last_error) {
  json::Writer w;
  w.BeginObject();
  w.Key("event").Raw(event_json);
  w.Key("state").String(state);
  w.Key("attempts").Int(0);
  if (result) w.Key("result").Raw(*result);
  if (last_error) w.Key("lastError").String(*last_error);
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text) std::abort();  // a posted body that is not JSON never gets here
  return *text;
}

}  // namespace

FakeRelay::FakeRelay(std::string game_id, std::string token, std::string prefix)
    : game_id_(std::move(game_id)), token_(std::move(token)), prefix_(std::move(prefix)) {
  server_.Handle([this](const RecordedRequest& req) { return Answer(req); });
}

std::string FakeRelay::URL() const { return server_.Url(prefix_); }

void FakeRelay::ScriptEvent(std::string event_id, EventScript script) {
  std::lock_guard lock(mu_);
  events_.insert_or_assign(std::move(event_id), std::move(script));
}

FakeRelay::EventScript FakeRelay::Record(std::string state, std::optional<std::string> result,
                                         std::optional<std::string> last_error) {
  // Captured by value, so every call of one script writes the same state, result and error.
  return [state, result, last_error](const RecordedRequest& req) {
    return JSONAnswer(202, RecordText(req.body, state, result, last_error));
  };
}

FakeRelay::EventScript FakeRelay::OtherEvent(std::string event_id) {
  return [event_id](const RecordedRequest& req) {
    // Event has already rejected bodies that are not a JSON object before any script runs, so v is
    // used unchecked.
    auto v = json::Parse(req.body);
    std::vector<json::Value::Member> members = v->object();
    for (auto& [key, value] : members) {
      // Only the eventId member changes; the other members keep their values and order. A body
      // without eventId is written back unchanged.
      if (key == "eventId") value = json::Value::String(event_id);
    }
    json::Writer w;
    w.Tree(json::Value::Object(std::move(members)), /*numbers_as_doubles=*/false);
    return JSONAnswer(202, RecordText(*std::move(w).Finish(), "pending", {}, {}));
  };
}

FakeRelay::EventScript FakeRelay::Status(int status) {
  return [status](const RecordedRequest& req) {
    FakeAnswer a = JSONAnswer(status, "null");
    // A client following this redirect would post to the same event target again.
    if (status >= 300 && status < 400) a.headers.emplace_back("Location", req.target);
    return a;
  };
}

FakeRelay::EventScript FakeRelay::Padded(size_t total) {
  return [total](const RecordedRequest& req) {
    std::string body = RecordText(req.body, "pending", {}, {});
    // `total` must be at least the record's length. No newline is added, unlike JSONAnswer, so the
    // body is exactly `total` bytes, and trailing spaces keep it valid JSON.
    if (body.size() > total) std::abort();
    body.resize(total, ' ');
    return FakeAnswer{
        .status = 202, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  };
}

FakeRelay::EventScript FakeRelay::Hold(EventScript inner) {
  return [inner = std::move(inner)](const RecordedRequest& req) {
    FakeAnswer a = inner(req);
    a.hold = true;
    return a;
  };
}

void FakeRelay::AddCommand(gameplay::Command command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
}

void FakeRelay::ScriptCodes(int status, std::string body) {
  std::lock_guard lock(mu_);
  codes_ = FakeAnswer{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

void FakeRelay::ScriptRetry(std::string event_id, int status) {
  std::lock_guard lock(mu_);
  retries_.insert_or_assign(std::move(event_id), status);
}

FakeAnswer FakeRelay::Answer(const RecordedRequest& req) {
  const FakeAnswer not_found{.status = 404, .body = "404 page not found\n"};
  const std::string root = prefix_ + "/v1/relay/games/";
  // With prefix "/base", "/base/v1/relay/games/g1/events" leaves parts {"g1","events"}.
  if (!req.path.starts_with(root)) return not_found;
  const std::vector<std::string> parts = Split(std::string_view(req.path).substr(root.size()));
  std::optional<std::string> game = Unescape(parts[0]);

  const std::string auth = req.Header("Authorization");
  // Auth is checked before routing, so with a wrong token even an unknown route under the game
  // answers 401 rather than 404.
  if (!game || *game != game_id_ || auth != "Bearer " + token_) {
    return JSONAnswer(401, R"({"code":"UNAUTHORIZED"})");
  }
  if (parts.size() == 2 && parts[1] == "events" && req.method == "POST") return Event(req);
  if (parts.size() == 2 && parts[1] == "gift-codes" && req.method == "GET") return Codes(req);
  if (parts.size() == 4 && parts[1] == "events" && parts[3] == "retry" && req.method == "POST") {
    std::optional<std::string> id = Unescape(parts[2]);
    if (!id) return not_found;
    return RetryAnswer(*id);
  }
  return not_found;
}

FakeAnswer FakeRelay::Event(const RecordedRequest& req) {
  auto v = json::Parse(req.body);
  if (!v || !v->is_object()) return JSONAnswer(400, R"({"code":"INVALID_REQUEST"})");
  std::string event_id;
  if (const json::Value* id = v->Find("eventId"); id && id->is_string()) event_id = id->string();
  EventScript script;
  {
    std::lock_guard lock(mu_);
    if (auto it = events_.find(event_id); it != events_.end()) script = it->second;
  }
  // An event with no script, or a body without a string eventId (looked up as the empty id), gets
  // the default pending record.
  if (!script) script = Record("pending");
  return script(req);
}

FakeAnswer FakeRelay::Codes(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  // The override wins even when `after` is missing or malformed.
  if (codes_) return *codes_;
  int64_t after = -1;
  // The query must be exactly "after=<integer>": "after=5&x=1" fails the full parse and answers
  // 400, as does a negative value. With ids 3, 1, 7 and after=2 the page is [3,7].
  if (req.query.starts_with("after=")) {
    std::string_view n = std::string_view(req.query).substr(6);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), after);
    if (ec != std::errc() || end != n.data() + n.size()) after = -1;
  }
  if (after < 0) return JSONAnswer(400, "null");
  std::vector<gameplay::Command> page;
  for (const gameplay::Command& c : commands_) {
    if (c.ID > after) page.push_back(c);
  }
  std::sort(page.begin(), page.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  if (page.size() > kPageSize) page.resize(kPageSize);
  json::Writer w;
  w.BeginArray();
  for (const gameplay::Command& c : page) gameplay::WriteCommand(w, c);
  w.EndArray();
  return JSONAnswer(200, *std::move(w).Finish());
}

FakeAnswer FakeRelay::RetryAnswer(const std::string& event_id) {
  int status = 200;
  {
    std::lock_guard lock(mu_);
    if (auto it = retries_.find(event_id); it != retries_.end()) status = it->second;
  }
  // Any scripted status other than 200 gets the body null.
  return JSONAnswer(status, status == 200 ? R"({"retrying":true})" : "null");
}

}  // namespace tavrin::fakes
