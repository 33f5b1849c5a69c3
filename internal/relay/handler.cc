// The relay's HTTP routes. Handlers build a Response value; `Reply` encodes
// before it picks the status, so a value that fails to encode answers 503
// null, never an empty success.

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/events/events.h"
#include "internal/gameplay/gameplay.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/relay/commands.h"
#include "internal/relay/service.h"
#include "internal/transport/transport.h"

namespace tavrin::relay {
namespace {

constexpr size_t kBodyCap = 4194304;
constexpr size_t kCommandCap = 8192;
constexpr size_t kMaxCode = 128;
constexpr auto kReadyTimeout = std::chrono::seconds(1);
constexpr json::DecodeOptions kStrict{.disallow_unknown_fields = true};

constexpr std::string_view kPrefix = "/v1/relay/games/{gameID}";

using Encoder = std::function<void(json::Writer&)>;

http::Response Reply(int status, const Encoder& value) {
  json::Writer w;
  if (value) {
    value(w);
  } else {
    w.Null();
  }
  Result<std::string> text = std::move(w).Finish();
  http::Response res;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  if (!text) {
    res.status = 503;
    res.body = "null\n";
    return res;
  }
  res.status = status;
  res.body = std::move(*text) + "\n";
  return res;
}

http::Response Null(int status) { return Reply(status, nullptr); }

// An object of one key with a text value.
http::Response Pair(int status, std::string_view key, std::string_view value) {
  return Reply(status,
               [&](json::Writer& w) { w.BeginObject().Key(key).String(value).EndObject(); });
}

http::Response Code(int status, std::string_view code) { return Pair(status, "code", code); }

http::Response True(int status, std::string_view key) {
  return Reply(status, [&](json::Writer& w) { w.BeginObject().Key(key).Bool(true).EndObject(); });
}

// The strict body reader: one JSON value through the cap, undeclared keys
// refused by `read`. False means the body is refused (400 INVALID_REQUEST).
bool Decode(http::Request& r, const std::function<Status(const json::Value&)>& read) {
  Result<std::string> body = r.ReadBody(kBodyCap);
  if (!body || body->size() > kBodyCap) return false;
  Result<json::Value> value = json::Parse(*body);
  return value && read(*value).has_value();
}

bool EqualDigests(std::string_view a, std::string_view b) {
  const std::array<uint8_t, 32> x = crypto::Sha256(a);
  const std::array<uint8_t, 32> y = crypto::Sha256(b);
  return crypto::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(x.data()), x.size()),
      std::string_view(reinterpret_cast<const char*>(y.data()), y.size()));
}

using GameHandler = std::function<http::Response(http::Request&, const Game&)>;

const Game* Find(const Service& s, std::string_view id) {
  for (const Game& g : s.Config.Games) {
    if (g.ID == id) return &g;
  }
  return nullptr;
}

// The bearer guard, made as the route's check on the head, so that a request
// without the token is refused before its body is read: one answer for an
// unknown game, a malformed header and a wrong token; both digests are
// computed in every case. `inner` gets the admitted request's game.
http::Handler RequireToken(const Service& s, GameHandler inner, size_t body_cap = 0) {
  return http::Handler{
      .serve =
          [&s, inner = std::move(inner)](http::Request& r) {
            const Game* g = Find(s, r.PathValue("gameID"));
            if (g == nullptr) return Code(401, "UNAUTHORIZED");
            return inner(r, *g);
          },
      .body_cap = body_cap,
      .admit = [&s](const http::Request& r) -> std::optional<http::Response> {
        constexpr std::string_view kScheme = "Bearer ";
        const Game* g = Find(s, r.PathValue("gameID"));
        const std::string_view header = r.headers.Get("Authorization").value_or("");
        const bool bearer = header.starts_with(kScheme);
        const std::string_view presented = bearer ? header.substr(kScheme.size()) : header;
        const bool same =
            EqualDigests(presented, g ? std::string_view(g->Token) : std::string_view());
        if (!g || !bearer || !same) return Code(401, "UNAUTHORIZED");
        return std::nullopt;
      }};
}

http::Response Ready(const Service& s, http::Request& r) {
  if (!s.DB->Ping(r.context.WithTimeout(kReadyTimeout))) return Pair(503, "status", "unavailable");
  return Pair(200, "status", "ready");
}

http::Response PostEvent(const Service& s, http::Request& r, const Game& g) {
  events::Event ev;
  if (!Decode(r, [&ev](const json::Value& v) { return events::ReadEvent(v, &ev, kStrict); })) {
    return Code(400, "INVALID_REQUEST");
  }
  if (ev.GameID != g.ID) return Code(400, "GAME_MISMATCH");
  {
    // Ended before the Get below: the store has one connection.
    auto tx = s.DB->Begin(r.context);
    if (!tx) return Null(503);
    Status stored = OkStatus();
    if (Result<bool> put = events::Put(r.context, **tx, ev, *s.Clock); !put) {
      stored = Fail(put.error());
    } else {
      stored = (*tx)->Commit();
    }
    if (!stored) {
      const Error& e = stored.error();
      const int status = e.Is(events::ErrBacklogFull) ? 429
                         : e.Is(events::ErrConflict)  ? 409
                         : e.Is(events::ErrInvalid)   ? 400
                                                      : 503;
      return Code(status, "EVENT_REJECTED");
    }
  }
  Result<events::Record> rec = events::Get(r.context, *s.DB, g.ID, ev.ID);
  if (!rec) return Null(503);
  return Reply(202, [&](json::Writer& w) { events::WriteRecord(w, *rec); });
}

http::Response GetEvent(const Service& s, http::Request& r, const Game& g) {
  Result<events::Record> rec = events::Get(r.context, *s.DB, g.ID, r.PathValue("eventID"));
  if (!rec) return Null(404);
  return Reply(200, [&](json::Writer& w) { events::WriteRecord(w, *rec); });
}

http::Response RetryEvent(const Service& s, http::Request& r, const Game& g) {
  Status st = events::Retry(r.context, *s.DB, g.ID, r.PathValue("eventID"));
  if (!st) {
    // Only "missing or not failed" is a refusal; a store failure must not
    // read as one, since callers take 409 as settled.
    return Null(st.error().Is(events::ErrConflict) ? 409 : 503);
  }
  return True(200, "retrying");
}

http::Response ListCommands(const Service& s, http::Request& r, const Game& g) {
  const std::optional<int64_t> after = text::ParseInt64(r.QueryValue("after").value_or(""));
  if (!after || *after < 0) return Null(400);
  std::vector<gameplay::Command> page;
  {
    // Released before the answer is built.
    auto rows = s.DB->Query(r.context, kListCommands, {g.ID, *after});
    if (!rows) return Null(503);
    for (;;) {
      Result<bool> more = rows->Next();
      if (!more) return Null(503);
      if (!*more) break;
      gameplay::Command c;
      if (!rows->row().Scan(&c.ID, &c.Code, &c.Enabled)) return Null(503);
      page.push_back(std::move(c));
    }
  }
  return Reply(200, [&](json::Writer& w) {
    w.BeginArray();
    for (const gameplay::Command& c : page) gameplay::WriteCommand(w, c);
    w.EndArray();
  });
}

// The platform's command body: unknown keys ignored, known ones typed
// strictly; null leaves a field unset.
struct PlatformCommand {
  std::string action;
  std::string cdkey;
  std::string game_id;
  std::string game_name;
  int64_t promoter_id = 0;
  int64_t timestamp = 0;
};

Status ReadPlatformCommand(const json::Value& v, PlatformCommand* c) {
  const json::Field fields[] = {
      {"action", [c](const json::Value& x) { return json::ReadString(x, &c->action); }},
      {"cdkey", [c](const json::Value& x) { return json::ReadString(x, &c->cdkey); }},
      {"game_id", [c](const json::Value& x) { return json::ReadString(x, &c->game_id); }},
      {"game_name", [c](const json::Value& x) { return json::ReadString(x, &c->game_name); }},
      {"promoter_id", [c](const json::Value& x) { return json::ReadInt64(x, &c->promoter_id); }},
      {"timestamp", [c](const json::Value& x) { return json::ReadInt64(x, &c->timestamp); }},
  };
  return json::DecodeObject(v, fields);
}

http::Response PostCommand(const Service& s, http::Request& r) {
  const std::optional<Game> g = s.game(r.PathValue("gameID"));
  // Read first, whatever the game: the answer does not tell which failed.
  Result<std::string> body = r.ReadBody(kCommandCap);
  if (!g || !body || body->size() > kCommandCap) return Code(401, "INVALID_SIGNATURE");
  if (!transport::Verify(r.headers, g->Secret, g->MachineID, g->Type, *body, *s.Clock)) {
    return Code(401, "INVALID_SIGNATURE");
  }
  Result<json::Value> value = json::Parse(*body);
  PlatformCommand c;
  if (!value || !ReadPlatformCommand(*value, &c)) return Null(400);
  if (c.game_id != std::to_string(g->ApplicationID)) return Null(400);
  if (c.cdkey.empty() || c.cdkey.size() > kMaxCode) return Null(400);
  // No PostgreSQL game can store a NUL, and one such code would stop its
  // intake at that command. (The body reader already turns bytes that are
  // not UTF-8 into U+FFFD, so this refuses the NUL alone.)
  if (!text::Storable(c.cdkey)) return Null(400);
  if (c.action != kRegisterAction && c.action != kDisableAction) return Null(400);
  const int64_t enabled = c.action == kRegisterAction ? 1 : 0;
  const std::string digest = CommandDigest(c.action, c.cdkey);
  const std::string disable_digest = enabled ? CommandDigest(kDisableAction, c.cdkey) : digest;
  if (!s.DB->Exec(r.context, kInsertCommand,
                  {g->ID, c.cdkey, enabled, digest, enabled, g->ID, disable_digest})) {
    return Null(503);
  }
  return True(200, "accepted");
}

http::Response Export(const Service& s, http::Request& r, const Game& g) {
  Result<events::Bundle> b =
      events::ExportAfter(r.context, *s.DB, g.ID, r.QueryValue("afterId").value_or(""));
  if (!b) return Null(503);
  return Reply(200, [&](json::Writer& w) { events::WriteBundle(w, *b); });
}

http::Response Import(const Service& s, http::Request& r, const Game& g) {
  events::Bundle b;
  if (!Decode(r, [&b](const json::Value& v) { return events::ReadBundle(v, &b, kStrict); })) {
    return Code(400, "INVALID_REQUEST");
  }
  if (!events::Import(r.context, *s.DB, g.ID, b, *s.Clock)) return Code(409, "IMPORT_REJECTED");
  return True(200, "imported");
}

}  // namespace

std::optional<Game> Service::game(std::string_view id) const {
  const Game* g = Find(*this, id);
  if (g == nullptr) return std::nullopt;
  return *g;
}

std::unique_ptr<http::Router> Service::Handler() const {
  auto router = std::make_unique<http::Router>();
  const std::string prefix(kPrefix);
  auto guarded = [this](http::Response (*f)(const Service&, http::Request&, const Game&),
                        size_t body_cap = 0) {
    return RequireToken(
        *this, [this, f](http::Request& r, const Game& g) { return f(*this, r, g); }, body_cap);
  };
  // Patterns are fixed and valid: a refusal is a programming error.
  auto must = [](Status st) {
    if (!st) std::abort();
  };
  must(router->Handle(
      "GET", "/healthz", [](http::Request&) { return Pair(200, "status", "alive"); },
      http::Execution::kInline));
  must(router->Handle("GET", "/readyz", [this](http::Request& r) { return Ready(*this, r); }));
  // Routes that read a body say how much, so that the server reads it before
  // their handler runs (after the bearer check, when they have one).
  must(router->Handle("POST", prefix + "/events", guarded(PostEvent, kBodyCap)));
  must(router->Handle("GET", prefix + "/events/{eventID}", guarded(GetEvent)));
  must(router->Handle("POST", prefix + "/events/{eventID}/retry", guarded(RetryEvent)));
  must(router->Handle("GET", prefix + "/gift-codes", guarded(ListCommands)));
  // The platform's signature covers the body, so this one is read first.
  must(router->Handle(
      "POST", prefix + "/gift-codes",
      http::Handler{.serve = [this](http::Request& r) { return PostCommand(*this, r); },
                    .body_cap = kCommandCap}));
  must(router->Handle("GET", prefix + "/export", guarded(Export)));
  must(router->Handle("POST", prefix + "/import", guarded(Import, kBodyCap)));
  return router;
}

}  // namespace tavrin::relay
