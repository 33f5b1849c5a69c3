// The relay's HTTP interface on an empty store: the input is one
// request, "METHOD target" on its first line, header lines "Name: value" up
// to an empty line, then the body. Without a signature header the request is
// signed for game-a as the platform would sign it, so the command intake's
// body reader is reached. Every answer is one the interface gives: a JSON
// value and a line feed, or the router's own plain text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "fuzz/request.h"
#include "fuzz/store.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/request.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json/json.h"
#include "internal/platform/time/time.h"
#include "internal/relay/service.h"
#include "internal/storage/sqlite_store.h"
#include "internal/transport/transport.h"

namespace {

namespace relay = tavrin::relay;

constexpr int64_t kNow = 1700000000;

relay::Game FuzzGame(std::string_view letter, std::string type, int64_t application_id) {
  const std::string l(letter);
  return relay::Game{.ID = "game-" + l,
                     .TokenEnv = "",
                     .MachineID = "machine-" + l,
                     .SecretEnv = "",
                     .Type = std::move(type),
                     .ApplicationID = application_id,
                     .Token = "relay-token-" + l + "-0123456789abcdef0123",
                     .Secret = "secret-" + l};
}

relay::Config FuzzConfig() {
  relay::Config c;
  c.Listen = "127.0.0.1:8090";
  c.DatabasePath = "/unused";
  c.PlatformURL = "https://platform.invalid/";
  c.Games = {FuzzGame("a", "self_game", 7001), FuzzGame("b", "wechat_game", 7002)};
  return c;
}

// One store and one relay per process. After each input every table that
// holds data is emptied, which leaves the store as a fresh one is (the
// migration writes only the binding), so no input sees another's writes and
// none pays for a migration and new connections.
class Fixture {
 public:
  Fixture() : clock_(tavrin::FakeClock::AtUnixSeconds(kNow)) {
    auto db = tavrin::storage::Open(ctx_, (dir_.path() / "relay.db").string(),
                                    relay::kStoreGameID);
    FUZZ_CHECK(db.has_value());
    service_.DB = *db;
    service_.Config = FuzzConfig();
    service_.Clock = &clock_;
    handler_ = service_.Handler();
    // Later tables refer to earlier ones, so they are emptied first.
    const auto tables = tavrin::storage::GameTables();
    for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
      empty_ += "DELETE FROM " + std::string(t->name) + ";";
      any_ += " OR EXISTS(SELECT 1 FROM " + std::string(t->name) + ")";
    }
    empty_ += "DELETE FROM sqlite_sequence;";
    any_ += " OR EXISTS(SELECT 1 FROM sqlite_sequence)";
    FUZZ_CHECK(!HoldsData());
  }
  ~Fixture() { service_.DB->Close(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  const relay::Service& service() const { return service_; }

  tavrin::http::Response Serve(tavrin::http::Request& request) {
    tavrin::http::Response answer = handler_->Serve(request);
    // Most inputs write nothing, and one query costs less than emptying.
    if (HoldsData()) {
      auto tx = service_.DB->Begin(ctx_);
      FUZZ_CHECK(tx.has_value());
      FUZZ_CHECK((*tx)->Exec(ctx_, empty_).has_value());
      FUZZ_CHECK((*tx)->Commit().has_value());
    }
    return answer;
  }

 private:
  bool HoldsData() { return QueryHolds(*service_.DB, ctx_, any_); }

  const ScratchDir dir_;
  const tavrin::Context ctx_;
  const tavrin::FakeClock clock_;
  relay::Service service_;
  std::unique_ptr<tavrin::http::Router> handler_;
  std::string empty_;
  std::string any_ = "SELECT 0";
};

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<tavrin::http::Request> read = ReadRequest(input);
  if (!read) return 0;
  tavrin::http::Request& request = *read;
  const relay::Service& service = fixture.service();
  if (!request.headers.Has(tavrin::transport::kSignatureHeader)) {
    tavrin::httpclient::Request signing;
    const relay::Game& a = service.Config.Games[0];
    tavrin::transport::Signed(signing, a.Secret, a.MachineID, a.Type, "", input, *service.Clock);
    for (const auto& [name, value] : signing.headers) request.headers.Set(name, value);
  }
  request.SetBody(std::string(input));
  const tavrin::http::Response answer = fixture.Serve(request);

  const int s = answer.status;
  FUZZ_CHECK(s == 200 || s == 202 || s == 301 || s == 400 || s == 401 || s == 404 || s == 405 ||
             s == 409 || s == 429 || s == 503);
  if (answer.headers.Get("Content-Type") == "application/json") {
    FUZZ_CHECK(answer.body.ends_with('\n'));
    FUZZ_CHECK(tavrin::json::Check(answer.body).has_value());
  }
  return 0;
}
