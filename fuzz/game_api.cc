// The game API with every module on a migrated SQLite store: the input is
// one request, "METHOD target" on its first line, header lines "Name: value"
// up to an empty line, then the body. Without an Authorization header the
// request carries the game token, and without a Content-Type it is JSON, so
// the routes behind the guard and their body readers are reached. Every
// answer is one the API gives: a JSON value and a line feed, or the
// router's own plain text; a store that works never answers 503
// STORAGE_UNAVAILABLE, and nothing passes the guard without the token.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "fuzz/request.h"
#include "fuzz/store.h"
#include "internal/common/config.h"
#include "internal/common/service.h"
#include "internal/config/config.h"
#include "internal/gameplay/gameplay.h"
#include "internal/httpapi/server.h"
#include "internal/platform/context/context.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/http/request.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/platform/time/time.h"
#include "internal/storage/sqlite_store.h"
#include "internal/sync/worker.h"
#include "internal/transport/transport.h"
#include "internal/users/bindings.h"
#include "internal/users/provider.h"
#include "internal/users/service.h"

namespace {

namespace common = tavrin::common;
namespace config = tavrin::config;
namespace http = tavrin::http;

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kToken = "game-token-0123456789abcdef0123456789";
constexpr std::string_view kSession =
    "5e55105e55105e55105e55105e55105e55105e55105e55105e55105e55105e55";

config::Config FuzzConfig() {
  config::Config c;
  c.Listen = "127.0.0.1:8088";
  c.SessionHours = 24;
  c.LoginPerMinute = 120;
  c.Game.ID = "g1";
  c.Game.Prefix = "ab";
  c.Game.Token = std::string(kToken);
  c.Game.Platforms = {{"app", {"password"}}};

  common::StaminaConfig s;
  s.Initial = 50;
  s.Maximum = 100;
  s.RecoverySeconds = 360;
  s.Products["small"] = common::Product{50, "gem", 10};
  c.Features.Stamina = s;

  common::AdsConfig a;
  a.Provider = std::string(common::kProviderWechat);
  a.CipherEncoding = "base64";
  a.ContextSeconds = 900;
  a.CallbackSkewSeconds = 300;
  a.Placements = {
      common::Placement{"rw1", "rewarded", "coin", 1, common::Reward{"external", "gem", 3}},
      common::Placement{"rw2", "rewarded", "", 0, common::Reward{"stamina", "", 5}},
      common::Placement{"sp1", "splash", "", 0, std::nullopt}};
  a.Token = "adcb-token-0123456789abcdef";
  for (int i = 0; i < 32; ++i) a.AESKey.push_back(static_cast<char>(i));
  c.Features.Ads = a;

  c.Features.Leaderboards = {{"score", "desc"}, {"time", "asc"}};
  return c;
}

// What every input finds in the store: two players, the first with a
// confirmed gift claim, a save and a session of kSession; gift codes to
// claim, one disabled.
std::string Baseline() {
  const std::string t = std::to_string(kNow * 1000);
  const std::string rows[] = {
      "players VALUES('ab10000000001','g1'," + t + ",'app')",
      "players VALUES('ab10000000002','g1'," + t + ",'app')",
      "gift_codes VALUES('GIFT-1',1," + t + "),('GIFT-2',1," + t + "),('GIFT-OFF',0," + t + ")",
      "gift_claims VALUES('claim-1','ab10000000001','GIFT-1','idem-1','confirmed'," + t + "," + t +
          ")",
      "archives VALUES('ab10000000001','0',1,'{\"level\":3}')",
      "sessions VALUES('" + tavrin::crypto::Sha256Hex(kSession) +
          "','ab10000000001','g1','password',4102444800000000000,NULL," + t + ")",
  };
  std::string script;
  for (const std::string& row : rows) script += "INSERT INTO " + row + ";";
  return script;
}

// One store and one router per process. After each input that wrote,
// every table is emptied and the baseline written again, so no input sees
// another's writes and none pays for a migration.
class Fixture {
 public:
  Fixture() : clock_(tavrin::FakeClock::AtUnixSeconds(kNow)) {
    const config::Config cfg = FuzzConfig();
    auto opened = tavrin::storage::Open(ctx_, (dir_.path() / "game.db").string(), cfg.Game.ID);
    FUZZ_CHECK(opened.has_value());
    db_ = *opened;
    const std::map<std::string, std::string> app_ids = {{"wechat", ""}, {"taptap", ""}};
    FUZZ_CHECK(tavrin::users::BindApplications(ctx_, *db_, app_ids).has_value());
    const tavrin::users::Providers providers = tavrin::users::ConfiguredProviders("", "", "", "");
    tavrin::users::Seams seams;
    seams.now = [this] { return clock_.NowTime(); };
    auto accounts =
        std::make_shared<const tavrin::users::UserService>(tavrin::users::NewAuthService(
            db_, cfg.Game.ID, cfg.Game.Prefix, cfg.Game.Platforms, providers, app_ids,
            std::chrono::hours(cfg.SessionHours), seams));
    auto gifts = std::make_shared<const tavrin::gameplay::Service>(
        tavrin::gameplay::Service{.DB = db_, .GameID = cfg.Game.ID, .clock = &clock_});
    auto features = common::New(ctx_, db_, cfg.Game.ID, cfg.Features.Stamina, cfg.Features.Ads,
                                cfg.Features.Leaderboards, clock_);
    FUZZ_CHECK(features.has_value());
    auto feature_service = std::make_shared<const common::Service>(std::move(*features));
    // No relay: the retry route and the capabilities still use the worker.
    auto worker = std::make_shared<const tavrin::sync::Worker>(
        tavrin::sync::Worker{.DB = db_,
                             .GameID = cfg.Game.ID,
                             .Config = cfg.Sync,
                             .Client = tavrin::transport::Client(),
                             .Gameplay = *gifts,
                             .clock = &clock_,
                             .Reporter = nullptr});
    auto router = tavrin::httpapi::New(
        "0.0.0-fuzz", accounts, cfg,
        tavrin::httpapi::Options{.Gameplay = gifts, .Worker = worker, .Common = feature_service});
    FUZZ_CHECK(router.has_value());
    router_ = std::move(*router);

    // Later tables refer to earlier ones, so they are emptied first. What
    // the set-up wrote (the bindings, the feature rules) no request writes,
    // and stays.
    std::vector<std::string> tables;
    for (const auto& t : tavrin::storage::GameTables()) tables.emplace_back(t.name);
    tables.emplace_back("sqlite_sequence");
    for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
      if (Holds("SELECT EXISTS(SELECT 1 FROM " + *t + ")")) continue;
      reset_ += "DELETE FROM " + *t + ";";
    }
    reset_ += Baseline();
    auto probe = tavrin::sqlite::NewReadConnector(
                     tavrin::sqlite::FileURI((dir_.path() / "game.db").string(), {}), {})
                     ->Connect(ctx_);
    FUZZ_CHECK(probe.has_value());
    probe_ = std::move(*probe);
    Reset();
  }
  ~Fixture() { db_->Close(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  http::Response Serve(http::Request& request) {
    http::Response answer = router_->Serve(request);
    // Most inputs write nothing, and asking costs less than resetting.
    if (DataVersion() != version_) Reset();
    return answer;
  }

 private:
  // Empties the tables and writes the baseline again.
  void Reset() {
    auto tx = db_->Begin(ctx_);
    FUZZ_CHECK(tx.has_value());
    FUZZ_CHECK((*tx)->Exec(ctx_, reset_).has_value());
    FUZZ_CHECK((*tx)->Commit().has_value());
    version_ = DataVersion();
  }

  // Changes whenever another connection committed a write: the probe is a
  // connection of its own that never writes.
  int64_t DataVersion() {
    auto rows = probe_->Query(ctx_, "PRAGMA data_version", {});
    FUZZ_CHECK(rows.has_value());
    auto next = (*rows)->Next(ctx_);
    FUZZ_CHECK(next.has_value() && *next);
    const std::vector<tavrin::sql::Value> row = (*rows)->Current();
    FUZZ_CHECK((*rows)->Close().has_value());
    FUZZ_CHECK(row.size() == 1);
    const auto* v = std::get_if<int64_t>(&row[0].variant());
    FUZZ_CHECK(v != nullptr);
    return *v;
  }

  bool Holds(const std::string& query) { return QueryHolds(*db_, ctx_, query); }

  const ScratchDir dir_;
  const tavrin::Context ctx_;
  const tavrin::FakeClock clock_;
  std::shared_ptr<tavrin::sql::DB> db_;
  std::unique_ptr<http::Router> router_;
  std::string reset_;
  std::unique_ptr<tavrin::sql::Conn> probe_;
  int64_t version_ = 0;
};

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<http::Request> read = ReadRequest(input);
  if (!read) return 0;
  http::Request& request = *read;
  if (!request.headers.Has("Authorization")) {
    request.headers.Add("Authorization", "Bearer " + std::string(kToken));
  }
  if (!request.headers.Has("Content-Type")) {
    request.headers.Add("Content-Type", "application/json");
  }
  request.SetBody(std::string(input));
  const std::optional<std::string_view> auth = request.headers.Get("Authorization");
  const bool holds_token = auth == "Bearer " + std::string(kToken);
  const http::Response answer = fixture.Serve(request);

  static const std::set<int> kStatuses = {200, 202, 301, 400, 401, 404, 405,
                                          409, 413, 415, 429, 501, 503};
  FUZZ_CHECK(kStatuses.contains(answer.status));
  const std::optional<std::string_view> type = answer.headers.Get("Content-Type");
  if (type == "application/json; charset=utf-8") {
    FUZZ_CHECK(answer.body.ends_with('\n'));
    auto value = tavrin::json::Parse(answer.body);
    FUZZ_CHECK(value.has_value());
    const tavrin::json::Value* code = value->Find("code");
    if (code != nullptr && code->is_string()) {
      FUZZ_CHECK(code->string() != "STORAGE_UNAVAILABLE");
      if (code->string() == "UNAUTHORIZED") FUZZ_CHECK(answer.status == 401);
    }
  } else {
    // Only the router answers in plain text: its 404, 405 and redirect.
    FUZZ_CHECK(answer.status == 301 || answer.status == 404 || answer.status == 405);
  }
  // Past the guard only with the token; the health routes have none.
  if (!holds_token && answer.status != 401 && answer.status != 301 && answer.status != 404 &&
      answer.status != 405) {
    const std::string_view path = request.path;
    FUZZ_CHECK(path == "/healthz" || path == "/readyz");
  }
  return 0;
}
