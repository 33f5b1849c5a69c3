// The public service's front: the input is one request, "METHOD target" on
// its first line, header lines "Name: value" up to an empty line, then the
// body. Five games stand behind it, one for each way admission ends past
// the token check, so the answer's code names the game that admitted the
// request: the request must then carry that game's current or previous
// token. The Front, which the server goes through, must answer the same. The registry is an
// in-memory stand-in that answers each game's row, and a game's store never opens, so no admitted
// request goes further than the front.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/request.h"
#include "internal/central/service.h"
#include "internal/config/central.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/request.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"

namespace {

namespace central = tavrin::central;
namespace config = tavrin::config;
namespace sql = tavrin::sql;
using tavrin::Context;
using tavrin::Result;
using tavrin::Status;

struct Registration {
  bool enabled;
  std::string digest;
};
using Registry = std::map<std::string, Registration, std::less<>>;

class OneRow final : public sql::DriverRows {
 public:
  explicit OneRow(std::optional<std::vector<sql::Value>> row) : row_(std::move(row)) {}
  Result<bool> Next(const Context&) override {
    if (!row_ || read_) return false;
    read_ = true;
    return true;
  }
  std::vector<sql::Value> Current() const override { return *row_; }
  Status Close() override { return tavrin::OkStatus(); }

 private:
  std::optional<std::vector<sql::Value>> row_;
  bool read_ = false;
};

// Every statement succeeds; the registration read answers the game's row.
class RegistryConn final : public sql::Conn {
 public:
  explicit RegistryConn(const Registry& registry) : registry_(registry) {}
  Result<int64_t> Exec(const Context&, std::string_view, sql::Args) override { return 0; }
  Result<std::unique_ptr<sql::DriverRows>> Query(const Context&, std::string_view query,
                                                 sql::Args args) override {
    std::optional<std::vector<sql::Value>> row;
    if (query.starts_with("SELECT enabled,config_digest FROM games") && args.size() == 1) {
      const auto* id = std::get_if<std::string>(&args[0].variant());
      if (id != nullptr) {
        if (auto found = registry_.find(*id); found != registry_.end()) {
          row = std::vector<sql::Value>{found->second.enabled, found->second.digest};
        }
      }
    }
    return std::make_unique<OneRow>(std::move(row));
  }
  Status Begin(const Context&, sql::TxOptions) override { return tavrin::OkStatus(); }
  Status Commit(const Context&) override { return tavrin::OkStatus(); }
  Status Rollback() override { return tavrin::OkStatus(); }
  Status Ping(const Context&) override { return tavrin::OkStatus(); }

 private:
  const Registry& registry_;
};

class RegistryConnector final : public sql::Connector {
 public:
  explicit RegistryConnector(const Registry& registry) : registry_(registry) {}
  Result<std::unique_ptr<sql::Conn>> Connect(const Context&) override {
    return std::make_unique<RegistryConn>(registry_);
  }

 private:
  const Registry& registry_;
};

// One game and the code its admitted requests get.
struct Game {
  std::string id;
  std::string code;
  std::string token;
  std::string previous;
};

const Game kGames[] = {
    {"g1", "GAME_STORAGE_UNAVAILABLE", "token-g1-0123456789abcdef0123456789", "previous-g1-01234"},
    {"g2", "GAME_DISABLED", "token-g2-0123456789abcdef0123456789", ""},
    {"g3", "GAME_RATE_LIMIT", "token-g3-0123456789abcdef0123456789", ""},
    {"g4", "CONFIGURATION_CHANGED", "token-g4-0123456789abcdef0123456789", ""},
    {"g%5", "REGISTRY_UNAVAILABLE", "token-g5-0123456789abcdef0123456789", ""},
};

config::CentralGame Entry(const Game& g) {
  config::CentralGame e;
  e.ConfigFile = g.id + ".json";
  e.RequestsPerMinute = g.code == "GAME_RATE_LIMIT" ? 0 : int64_t{1} << 62;
  if (g.code == "GAME_DISABLED") e.Enabled = false;
  e.PreviousToken = g.previous;
  config::Config& c = e.Config;
  c.Listen = "127.0.0.1:8088";
  c.SessionHours = 24;
  c.LoginPerMinute = 120;
  c.Game.ID = g.id;
  c.Game.Prefix = "pf";
  c.Game.Token = g.token;
  c.Game.Platforms = {{"app", {"password"}}};
  return e;
}

class Fixture {
 public:
  Fixture() {
    config::Central c;
    c.Listen = "127.0.0.1:8080";
    c.DatabaseURL = "postgres://unused";
    for (const Game& g : kGames) {
      c.Games.push_back(Entry(g));
      const std::string digest = central::fingerprint(c.Games.back());
      if (g.code == "CONFIGURATION_CHANGED") {
        registry_[g.id] = {true, "another"};
      } else if (g.code != "REGISTRY_UNAVAILABLE") {
        registry_[g.id] = {true, digest};
      }
    }
    central::Stores stores{
        .open_registry = [this](std::string_view) -> Result<std::shared_ptr<sql::DB>> {
          return sql::DB::Open(std::make_unique<RegistryConnector>(registry_), {.max_open = 4});
        },
        .open_game = [](const Context&, std::string_view, std::string_view)
            -> Result<std::shared_ptr<sql::DB>> { return tavrin::Fail(tavrin::Error("no store")); },
    };
    auto service = central::New(Context(), "0.0.0-fuzz", std::move(c), std::move(stores));
    FUZZ_CHECK(service.has_value());
    service_ = std::move(*service);
  }
  ~Fixture() { service_->Close(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  central::Service& service() { return *service_; }

 private:
  Registry registry_;
  std::unique_ptr<central::Service> service_;
};

// The status each code of the front is answered with; 0 for none.
int StatusOf(std::string_view code) {
  static const std::map<std::string_view, int> kStatus = {
      {"READY", 200},
      {"NOT_FOUND", 404},
      {"UNAUTHORIZED", 401},
      {"GAME_DISABLED", 403},
      {"GAME_RATE_LIMIT", 429},
      {"CONFIGURATION_CHANGED", 503},
      {"REGISTRY_UNAVAILABLE", 503},
      {"GAME_STORAGE_UNAVAILABLE", 503},
  };
  const auto found = kStatus.find(code);
  return found == kStatus.end() ? 0 : found->second;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<tavrin::http::Request> read = ReadRequest(input);
  if (!read) return 0;
  tavrin::http::Request& request = *read;
  request.SetBody(std::string(input));
  tavrin::http::Request through = request;
  const tavrin::http::Response answer = fixture.service().ServeHTTP(request);

  // The server's way through the Front, a check on the head and then the
  // rest of the steps, answers alike.
  static const central::Front front(fixture.service());
  const tavrin::http::Dispatch d = front.Resolve(through);
  FUZZ_CHECK(d.handler != nullptr);
  std::optional<tavrin::http::Response> refused;
  if (d.handler->admit) refused = d.handler->admit(through);
  const tavrin::http::Response via = refused ? *refused : d.handler->serve(through);
  FUZZ_CHECK(via.status == answer.status && via.body == answer.body);

  FUZZ_CHECK(answer.headers.Get("Content-Type") == "application/json");
  FUZZ_CHECK(answer.body.ends_with('\n'));
  auto parsed = tavrin::json::Parse(answer.body);
  FUZZ_CHECK(parsed.has_value());
  const tavrin::json::Value* code_value = parsed->Find("code");
  FUZZ_CHECK(code_value != nullptr && code_value->is_string());
  const std::string& code = code_value->string();
  FUZZ_CHECK(StatusOf(code) == answer.status);
  FUZZ_CHECK(answer.body == "{\"code\":\"" + code + "\"}\n");
  FUZZ_CHECK(answer.headers.Has("Retry-After") == (code == "GAME_RATE_LIMIT"));
  if (code == "READY") FUZZ_CHECK(request.method == "GET");

  // Past the token check only with a token of the game that answered.
  if (code != "READY" && code != "NOT_FOUND" && code != "UNAUTHORIZED") {
    const std::optional<std::string_view> auth = request.headers.Get("Authorization");
    FUZZ_CHECK(auth.has_value());
    bool held = false;
    for (const Game& g : kGames) {
      if (g.code != code) continue;
      held =
          *auth == "Bearer " + g.token || (!g.previous.empty() && *auth == "Bearer " + g.previous);
    }
    FUZZ_CHECK(held);
  }
  return 0;
}
