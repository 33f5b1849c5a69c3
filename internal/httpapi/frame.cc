/*
 * Provides the shared plumbing for the game API handlers: reading a capped JSON body, writing JSON
 * answers and errors, mapping service errors to statuses, checking path and query values, and
 * guarding game routes. readSizedJSON checks the media type, reads the body through its cap, and
 * scans the held bytes to tell a broken body (400) from one cut short by the cap (413). It then
 * parses and decodes only the first value and allows nothing but white space after it. Every
 * answer goes through write. handleGame mounts each route under kGamePrefix, with requireGame
 * running before the handler.
 */
#include "internal/httpapi/frame.h"

#include <algorithm>
#include <array>
#include <vector>

#include "internal/events/events.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/text/text.h"

namespace tavrin::httpapi {

namespace {

constexpr size_t kMaxDepth = 10000;  // as the JSON reader

// Only the four JSON white-space bytes count here. A body that starts with '\v' or '\f' is
// therefore a fault.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// ---- Syntax scan of a body prefix ----
//
// The body is read through its cap only, so a value may be cut short. The
// scan tells a value that is broken inside the bytes we hold (400) from one
// that merely runs on past them (413).

enum class Scan { kComplete, kIncomplete, kFault };

struct ScanResult {
  Scan state;
  size_t end = 0;  // one past the value when complete
};

// A string whose opening quote is s[i]; `end` is one past its closing quote.
ScanResult ScanString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {Scan::kComplete, i + 1};
    if (c < 0x20) return {Scan::kFault};
    if (c != '\\') continue;
    // A backslash as the last held byte could still be finished by the bytes past the cap.
    if (++i == s.size()) return {Scan::kIncomplete};
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (++i == s.size()) return {Scan::kIncomplete};
          if (text::HexDigitValue(s[i]) < 0) return {Scan::kFault};
        }
        break;
      default:
        return {Scan::kFault};
    }
  }
  return {Scan::kIncomplete};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number starting at s[i]. At the end of the bytes a number is complete only
// when nothing more follows them (`final`): more digits could come.
ScanResult ScanNumber(std::string_view s, size_t i, bool final) {
  const size_t n = s.size();
  // accepting tells whether the bytes scanned so far already form a whole number.
  auto ran_out = [&](bool accepting) {
    return accepting && final ? ScanResult{Scan::kComplete, n} : ScanResult{Scan::kIncomplete};
  };
  if (s[i] == '-' && ++i == n) return ran_out(false);
  // A leading zero takes no further digits, as the JSON grammar requires.
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return {Scan::kFault};
  }
  if (i == n) return ran_out(true);
  if (s[i] == '.') {
    if (++i == n) return ran_out(false);
    if (!IsDigit(s[i])) return {Scan::kFault};
    while (i < n && IsDigit(s[i])) ++i;
    if (i == n) return ran_out(true);
  }
  if (s[i] == 'e' || s[i] == 'E') {
    if (++i == n) return ran_out(false);
    if (s[i] == '+' || s[i] == '-') {
      if (++i == n) return ran_out(false);
    }
    if (!IsDigit(s[i])) return {Scan::kFault};
    while (i < n && IsDigit(s[i])) ++i;
    if (i == n) return ran_out(true);
  }
  return {Scan::kComplete, i};
}

// Compares the held bytes with the same-length prefix of the word. For true, "tr" at the end is
// incomplete and "trux" is a fault. Bytes after a full word are left for the caller to judge.
ScanResult ScanLiteral(std::string_view s, size_t i, std::string_view word) {
  const std::string_view have = s.substr(i, word.size());
  if (have != word.substr(0, have.size())) return {Scan::kFault};
  if (have.size() < word.size()) return {Scan::kIncomplete};
  return {Scan::kComplete, i + word.size()};
}

// One JSON value starting at s[i] (no leading white space).
ScanResult ScanValue(std::string_view s, size_t i, bool final) {
  enum class Want { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose };
  std::vector<char> open;  // '{' or '[' per open container
  Want want = Want::kValue;
  const size_t n = s.size();
  while (true) {
    // White space is skipped only inside a container. The caller has already skipped leading
    // space, and a finished top-level value returns before any trailing space.
    if (!open.empty()) i = SkipSpace(s, i);
    // Running out inside an unclosed container is always incomplete, since more bytes could finish
    // it.
    if (i == n) return {Scan::kIncomplete};
    const char c = s[i];
    bool value_done = false;
    switch (want) {
      // A close is accepted only right after '{', so "{}" scans but "{\"a\":1,}" faults at the
      // '}'.
      case Want::kKeyOrClose:
        if (c == '}') {
          open.pop_back();
          ++i;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Want::kKey: {
        if (c != '"') return {Scan::kFault};
        ScanResult r = ScanString(s, i);
        if (r.state != Scan::kComplete) return r;
        i = r.end;
        want = Want::kColon;
        break;
      }
      case Want::kColon:
        if (c != ':') return {Scan::kFault};
        ++i;
        want = Want::kValue;
        break;
      case Want::kCommaOrClose:
        if (c == ',') {
          ++i;
          // After a comma, an object needs a key next and an array needs a value.
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
          ++i;
          value_done = true;
        } else {
          return {Scan::kFault};
        }
        break;
      // As with objects, "[]" is accepted but "[1,]" faults, because after a comma want is kValue.
      case Want::kValueOrClose:
        if (c == ']') {
          open.pop_back();
          ++i;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Want::kValue: {
        if (c == '{' || c == '[') {
          if (open.size() == kMaxDepth) return {Scan::kFault};
          open.push_back(c);
          ++i;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          break;
        }
        ScanResult r;
        if (c == '"') {
          r = ScanString(s, i);
        } else if (c == '-' || IsDigit(c)) {
          // Inside a container a number is always followed by more syntax.
          r = ScanNumber(s, i, final && open.empty());
        } else if (c == 't') {
          r = ScanLiteral(s, i, "true");
        } else if (c == 'f') {
          r = ScanLiteral(s, i, "false");
        } else if (c == 'n') {
          r = ScanLiteral(s, i, "null");
        } else {
          return {Scan::kFault};
        }
        if (r.state != Scan::kComplete) return r;
        i = r.end;
        value_done = true;
        break;
      }
    }
    // A finished value at the top level ends the scan. Inside a container, a comma or a close must
    // come next.
    if (value_done) {
      if (open.empty()) return {Scan::kComplete, i};
      want = Want::kCommaOrClose;
    }
  }
}

// ---- Media type ----

bool IsTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Control bytes, space, DEL and non-ASCII are excluded, as are the separators listed below.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsHeaderSpace(char c) {
  // Wider than JSON's white space: '\v' and '\f' are also trimmed here.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsHeaderSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsHeaderSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the longest run of token bytes, possibly empty, and advances s past it.
std::string_view ConsumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

// A token or quoted string; false when neither stands there.
bool ConsumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !ConsumeToken(s).empty();
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\' && i + 1 < s.size()) ++i;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lower-case media type of a Content-Type value; nullopt when the value
// does not parse: "type[/subtype]" then "; name=value" parameters, a bare
// trailing ";" allowed, a parameter without "=" or value, or a name given
// twice, refused.
std::optional<std::string> MediaType(std::string_view value) {
  const size_t semi = value.find(';');
  std::string_view type_part = Trim(value.substr(0, semi));
  std::string_view rest = type_part;
  if (ConsumeToken(rest).empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }
  // The type is lower-cased only after both tokens have been checked.
  std::string type = Lower(type_part);

  std::vector<std::string> names;
  std::string_view params = semi == std::string_view::npos ? "" : value.substr(semi);
  while (true) {
    params = TrimLeft(params);
    if (params.empty()) break;
    // Kept so that a lone final ";" can be told from an empty name elsewhere.
    const std::string_view before = params;
    if (params.front() != ';') return std::nullopt;
    params = TrimLeft(params.substr(1));
    std::string name = Lower(ConsumeToken(params));
    if (name.empty()) {
      // Only a single trailing ";" is allowed. "; ;" trims to itself, not ";", so it is refused.
      if (Trim(before) == ";") break;  // a trailing ";"
      return std::nullopt;
    }
    params = TrimLeft(params);
    if (params.empty() || params.front() != '=') return std::nullopt;
    params = TrimLeft(params.substr(1));
    if (!ConsumeValue(params)) return std::nullopt;
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
    names.push_back(std::move(name));
  }
  return type;
}

// ---- Query ----

const ErrorKind kBadLimit{"invalid limit parameter"};

// Always returns false, so readers can return Fault(...) directly as their own result.
bool Fault(http::Response& w, int status) {
  switch (status) {
    case 413:
      writeError(w, 413, "BODY_TOO_LARGE", "Request body exceeds allowed size");
      w.close = true;  // the rest of the body stays unread
      break;
    case 415:
      writeError(w, 415, "JSON_REQUIRED", "Use application/json");
      break;
    default:
      writeError(w, 400, "INVALID_REQUEST", "Invalid JSON request");
      break;
  }
  return false;
}

}  // namespace

void WriteJSON(json::Writer& w, const errorBody& e) {
  w.BeginObject().Key("code").String(e.Code).Key("message").String(e.Message).EndObject();
}

// Runs the encoder into a fresh writer. If Finish fails, the body is replaced by a
// STORAGE_UNAVAILABLE error with status 503. Every answer carries a JSON content type and
// no-store, and ends with a newline.
void write(http::Response& w, int status, const Encoder& value) {
  json::Writer jw;
  value(jw);
  Result<std::string> body = std::move(jw).Finish();
  if (!body) {
    // An answer that cannot be written must not read as success.
    json::Writer ew;
    WriteJSON(ew, errorBody{"STORAGE_UNAVAILABLE", std::string(kBusinessMessage)});
    body = std::move(ew).Finish();
    status = 503;
  }
  w.status = status;
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.headers.Set("Cache-Control", "no-store");
  w.body = std::move(*body);
  w.body.push_back('\n');
}

void writeError(http::Response& w, int status, std::string_view code, std::string_view message) {
  const errorBody e{std::string(code), std::string(message)};
  write(w, status, [&](json::Writer& jw) { WriteJSON(jw, e); });
}

// Steps run in order: media type (415), read (413 or 400), syntax scan, parse and decode (400),
// then trailing bytes. Examples: a body that is still running at the cap gets 413. "{\"a\":}"
// within the cap gets 400 even when more follows. "{\"a\":1} x" gets 400.
bool readSizedJSON(http::Response& w, http::Request& r, const BodyDecoder& decode, int64_t cap) {
  const std::optional<std::string_view> content_type = r.headers.Get("Content-Type");
  if (!content_type) return Fault(w, 415);
  const std::optional<std::string> type = MediaType(*content_type);
  if (!type || *type != "application/json") return Fault(w, 415);

  // A negative cap is treated as 0. Nothing is then held, and the answer is 413 if any byte came
  // and 400 otherwise.
  const size_t limit = cap < 0 ? 0 : static_cast<size_t>(cap);
  Result<std::string> data = r.ReadBody(limit);
  if (!data) {
    // A body declared past the cap is refused unread, without waiting for it.
    if (data.error().Is(http::kBodyTooLarge)) return Fault(w, 413);
    w.close = true;  // where the body stands is unknown
    return Fault(w, 400);
  }
  // ReadBody can hand back more bytes than limit. Those bytes only show that the body runs past
  // the cap; they are never scanned.
  const bool more = data->size() > limit;
  const std::string_view held = std::string_view(*data).substr(0, limit);
  // A fault inside the held bytes is met before the cap; a value (or the
  // white space after it) still running at the cap is too large.
  auto running = [&](Scan state) { return state == Scan::kIncomplete && more ? 413 : 400; };

  const size_t start = SkipSpace(held, 0);
  if (start == held.size()) return Fault(w, more ? 413 : 400);
  // A number ending exactly at the cap counts as complete only when nothing was cut off.
  const ScanResult first = ScanValue(held, start, !more);
  if (first.state != Scan::kComplete) return Fault(w, running(first.state));

  // Only the scanned value's text is parsed, so the parser never sees trailing bytes. The decoder
  // gets both the value and its raw text.
  const std::string_view text = held.substr(0, first.end);
  Result<json::Value> value = json::Parse(text);
  if (!value || !decode(*value, text)) return Fault(w, 400);

  const size_t next = SkipSpace(held, first.end);
  if (next == held.size()) {
    if (more) return Fault(w, 413);
    return true;
  }
  // Anything other than white space after the first value is refused. Even a complete second value
  // gets 400, and one still running at the cap gets 413.
  const ScanResult second = ScanValue(held, next, !more);
  return Fault(w, running(second.state));
}

// Decodes the fields strictly, which the tests show refuses unknown keys.
bool readSizedJSON(http::Response& w, http::Request& r, std::span<const json::Field> fields,
                   int64_t cap) {
  return readSizedJSON(
      w, r,
      [fields](const json::Value& v, std::string_view) {
        return json::DecodeObject(v, fields, kStrict);
      },
      cap);
}

bool readJSON(http::Response& w, http::Request& r, const BodyDecoder& decode) {
  return readSizedJSON(w, r, decode, kDefaultBodyCap);
}

bool readJSON(http::Response& w, http::Request& r, std::span<const json::Field> fields) {
  return readSizedJSON(w, r, fields, kDefaultBodyCap);
}

// The table is checked in order and the first matching kind wins. An error that matches no row is
// written as 503 STORAGE_UNAVAILABLE.
void businessError(http::Response& w, const Error& err) {
  struct Row {
    const ErrorKind* kind;
    int status;
    std::string_view code;
  };
  static constexpr Row kTable[] = {
      {&events::ErrInvalid, 400, "INVALID_REQUEST"},
      {&events::ErrConflict, 409, "CONFLICT"},
      {&events::ErrNotFound, 404, "NOT_FOUND"},
      {&events::ErrBacklogFull, 429, "BACKLOG_FULL"},
  };
  for (const Row& row : kTable) {
    if (err.Is(*row.kind)) {
      writeError(w, row.status, row.code, kBusinessMessage);
      return;
    }
  }
  writeError(w, 503, "STORAGE_UNAVAILABLE", kBusinessMessage);
}

// True when any path value fails text::Storable. A request with no path values gives false.
bool unstorablePath(const http::Request& r) {
  return !std::ranges::all_of(r.path_params, [](const std::pair<std::string, std::string>& p) {
    return text::Storable(p.second);
  });
}

bool unstorable(std::initializer_list<std::string_view> values) {
  return !std::ranges::all_of(values, text::Storable);
}

// When the checks passed, a value that cannot be stored cannot name a stored row, so the answer is
// NOT_FOUND. When a check failed, that error is mapped instead.
http::Response notStored(const Status& checks) {
  http::Response w;
  businessError(w, checks ? Error(events::ErrNotFound) : checks.error());
  return w;
}

// An absent or empty limit gives the fallback. Text that does not parse or overflows int64 gives
// kBadLimit. Range checks are left to the caller.
Result<int64_t> limitParam(const http::Request& r, int64_t fallback) {
  std::optional<std::string> value = r.QueryValue("limit");
  if (!value || value->empty()) return fallback;
  std::optional<int64_t> n = text::ParseInt64(*value);
  if (!n) return Fail(kBadLimit);
  return *n;
}

// Runs the game check in the handler's admit step, before any earlier admit function and before
// serve. Returning a response refuses the request, and returning nothing lets it proceed.
http::Handler requireGame(const Frame& frame, http::Handler inner) {
  http::AdmitFunc then = std::move(inner.admit);
  inner.admit = [game_id = frame.config.Game.ID, token = frame.config.Game.Token,
                 then = std::move(then)](const http::Request& r) -> std::optional<http::Response> {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view header = r.headers.Get("Authorization").value_or("");
    const bool bearer = header.starts_with(kScheme);
    // Without the scheme, the whole header is still hashed, so the work does not depend on the
    // prefix. The request fails through bearer instead.
    const std::string_view presented = bearer ? header.substr(kScheme.size()) : header;
    // Both digests always, so the time taken tells nothing about the token.
    const std::array<uint8_t, 32> got = crypto::Sha256(presented);
    const std::array<uint8_t, 32> want = crypto::Sha256(token);
    bool ok = r.PathValue("gameID") == game_id;
    ok = bearer && ok;
    // ConstantTimeEqual stands left of &&, so it is evaluated even when the game id or scheme has
    // already failed.
    ok = crypto::ConstantTimeEqual(
             std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
             std::string_view(reinterpret_cast<const char*>(want.data()), want.size())) &&
         ok;
    if (!ok) {
      http::Response w;
      writeError(w, 401, "UNAUTHORIZED", "Invalid game credentials");
      return w;
    }
    if (then) return then(r);
    return std::nullopt;
  };
  return inner;
}

// The pattern is kGamePrefix followed by suffix, for example "/leaderboards/scores". A negative
// body_cap is clamped to 0 before the size_t cast.
Status handleGame(http::Router& router, const Frame& frame, std::string_view method,
                  std::string_view suffix, http::HandlerFunc serve, http::Execution execution,
                  int64_t body_cap) {
  std::string pattern(kGamePrefix);
  pattern.append(suffix);
  return router.Handle(
      method, pattern,
      requireGame(frame,
                  http::Handler{.serve = std::move(serve),
                                .execution = execution,
                                .body_cap = static_cast<size_t>(std::max<int64_t>(body_cap, 0))}));
}

}  // namespace tavrin::httpapi
