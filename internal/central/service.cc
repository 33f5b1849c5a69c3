/*
 * Registers the configured games in a shared Postgres registry, then serves each game's HTTP API
 * from one process. New opens the registry, creates its tables and registers every game in one
 * transaction under an advisory lock, then builds the Service with one tenant per game and starts
 * its workers. Front::Resolve screens a request early, so it is either refused or given a body
 * cap; ServeScreened or ServeHTTP then runs Serve. Serve holds the Lifecycle while Admit checks
 * the path, slots, token, rate window and registry row, then forwards the request to the game's
 * API, which is built on first use. Each tenant's mutex guards its rate window and that build, and
 * Close waits out requests in flight before cancelling, joining workers and closing every
 * database.
 */
#include "internal/central/service.h"

#include <boost/url/pct_string_view.hpp>
#include <exception>
#include <utility>

#include "internal/central/workers.h"
#include "internal/common/service.h"
#include "internal/gameplay/gameplay.h"
#include "internal/httpapi/server.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/time/time.h"
#include "internal/storage/postgres.h"
#include "internal/transport/transport.h"
#include "internal/users/bindings.h"
#include "internal/users/provider.h"
#include "internal/users/service.h"

namespace tavrin::central {
namespace {

using namespace std::chrono_literals;

// A transaction-scoped advisory lock: it is held until commit or rollback, so concurrent starts
// register one after another.
constexpr std::string_view kLockRegistry = "SELECT pg_advisory_xact_lock(698803422)";
constexpr std::string_view kCreateSchema = "CREATE SCHEMA IF NOT EXISTS tavrin_control";
// prefix and wechat_app_id are UNIQUE, so two games can never share either; an absent WeChat app
// is stored as NULL, which the constraint does not compare.
constexpr std::string_view kCreateGames =
    "CREATE TABLE IF NOT EXISTS games(game_id TEXT PRIMARY KEY,prefix TEXT NOT NULL UNIQUE,"
    "wechat_app_id TEXT UNIQUE,config_digest TEXT NOT NULL,enabled BOOLEAN NOT NULL,"
    "updated_at BIGINT NOT NULL)";
constexpr std::string_view kCreateCredentials =
    "CREATE TABLE IF NOT EXISTS runtime_credentials(token_hash TEXT PRIMARY KEY,"
    "game_id TEXT NOT NULL REFERENCES games(game_id))";
// Registration deletes each game's credentials by game; without an index
// every game's delete reads the whole table, and a start grows with the
// square of the games.
constexpr std::string_view kIndexCredentials =
    "CREATE INDEX IF NOT EXISTS runtime_credentials_game_idx ON runtime_credentials(game_id)";
constexpr std::string_view kCreateApplications =
    "CREATE TABLE IF NOT EXISTS authentication_applications(game_id TEXT NOT NULL REFERENCES "
    "games(game_id) ON DELETE CASCADE,login_method TEXT NOT NULL CHECK(login_method IN "
    "('wechat','taptap')),app_id TEXT NOT NULL,PRIMARY KEY(game_id,login_method),"
    "UNIQUE(login_method,app_id));";
constexpr std::string_view kSelectIdentity =
    "SELECT prefix,COALESCE(wechat_app_id,'') FROM games WHERE game_id=$1";
// On conflict the stored wechat_app_id wins over the configured one once set, and prefix is never
// updated. A prefix or app id already held by another game raises a unique violation, which
// kUpsert turns into a refusal.
constexpr std::string_view kUpsertGame =
    "INSERT INTO games(game_id,prefix,wechat_app_id,config_digest,enabled,updated_at) "
    "VALUES($1,$2,NULLIF($3::text,''),$4,$5,$6) ON CONFLICT(game_id) DO UPDATE SET "
    "wechat_app_id=COALESCE(games.wechat_app_id,excluded.wechat_app_id),"
    "config_digest=excluded.config_digest,enabled=excluded.enabled,"
    "updated_at=excluded.updated_at";
// The conflict target covers only (game_id,login_method), so a re-run keeps the first pinned app.
// An app id pinned by another game breaks UNIQUE(login_method,app_id) and fails the statement
// instead.
constexpr std::string_view kPinApplication =
    "INSERT INTO authentication_applications(game_id,login_method,app_id) VALUES($1,$2,$3) "
    "ON CONFLICT(game_id,login_method) DO NOTHING";
constexpr std::string_view kSelectApplication =
    "SELECT app_id FROM authentication_applications WHERE game_id=$1 AND login_method=$2";
constexpr std::string_view kDeleteCredentials = "DELETE FROM runtime_credentials WHERE game_id=$1";
// token_hash is the key, so a token whose hash another game holds fails the insert; only SHA-256
// hashes are stored, never tokens.
constexpr std::string_view kInsertCredential =
    "INSERT INTO runtime_credentials(token_hash,game_id) VALUES($1,$2)";
// Read on every admitted request to catch a disabled game or a registry written from another
// configuration.
constexpr std::string_view kSelectRegistration =
    "SELECT enabled,config_digest FROM games WHERE game_id=$1";

std::unexpected<Error> Refuse(std::string_view message) {
  return Fail(Error(std::string(message)));
}

// Everything secret the service holds, for its log lines: the database
// URL's password, as written and decoded (libpq never writes it, but a
// reason the service logs is the driver's text), and every game's secrets.
std::vector<std::string> Secrets(const config::Central& central) {
  // Includes both the raw and decoded forms of the password, so a filtered log line hides either.
  std::vector<std::string> out = postgres::Passwords(central.DatabaseURL);
  for (const config::CentralGame& entry : central.Games) {
    const config::Config& c = entry.Config;
    for (const std::string* s : {&c.Game.Token, &entry.PreviousToken, &c.Game.WechatSecret,
                                 &c.Game.TapTapSecret, &c.Sync.Token}) {
      out.push_back(*s);
    }
    if (c.Features.Ads) {
      out.push_back(c.Features.Ads->Token);
      out.push_back(c.Features.Ads->AESKey);
    }
  }
  return out;
}

// How the outcome of one registration statement is judged.
enum class Check {
  kAsReported,  // a failure is returned as the database reported it
  kIdentity,    // the stored identity must match the configured one
  kUpsert,
  kPin,
  kPinned,  // the pinned application must be the configured one
  kCredential,
};

// Statements sent together, each with how its outcome is judged. Sent as
// one pipeline, they cost one round trip instead of one each while the
// registry's lock is held; the server runs them in the same order. A
// statement that ran after a refusal found here only changed what the
// rollback undoes.
class Batch {
 public:
  // steps_ runs parallel to statements_. entry and app_id point into the configuration and must
  // outlive Run.
  void Add(std::string_view query, std::vector<sql::Value> args, Check check = Check::kAsReported,
           const config::CentralGame* entry = nullptr, const std::string* app_id = nullptr) {
    statements_.push_back({query, std::move(args)});
    steps_.push_back({check, entry, app_id});
  }

  // Runs the batch in `tx`; the first failure or refusal, in statement
  // order, is the answer, as if each statement had run and been judged in
  // turn.
  Status Run(sql::Tx& tx, const Context& ctx) const {
    // The pipeline may answer fewer statements than were sent. The answered ones are judged first,
    // so with five sent, three answered and the second failed, the second's error is returned
    // rather than the count error.
    std::vector<sql::Outcome> outcomes = tx.Pipeline(ctx, statements_);
    for (size_t i = 0; i < outcomes.size(); ++i) TAVRIN_TRY(Judge(outcomes[i], steps_[i]));
    if (outcomes.size() != statements_.size()) {
      return Fail(Error("registration: a statement was not answered"));
    }
    return OkStatus();
  }

 private:
  struct Step {
    Check check;
    const config::CentralGame* entry;
    const std::string* app_id;
  };

  // Every check that does not return early falls through to the last two lines, so a failed
  // statement is still returned as the database reported it.
  static Status Judge(const sql::Outcome& outcome, const Step& step) {
    switch (step.check) {
      case Check::kAsReported:
        break;
      case Check::kIdentity: {
        // No row means the game is not yet registered, so there is nothing to compare.
        if (!outcome || outcome->empty()) break;
        const config::Game& g = step.entry->Config.Game;
        std::string prefix;
        std::string wechat;
        TAVRIN_TRY(outcome->front().Scan(&prefix, &wechat));
        // A stored empty WeChat id accepts any configured one. Stored "wx1" against configured
        // "wx2" is refused, as is any prefix difference.
        if (prefix != g.Prefix || (!wechat.empty() && wechat != g.WechatAppID)) {
          return Refuse("registered game identity cannot be rebound");
        }
        break;
      }
      case Check::kUpsert:
        if (!outcome) return Refuse("game registration conflicts with existing identity");
        break;
      case Check::kPin:
        if (!outcome) return Refuse("method application already belongs to another game");
        break;
      case Check::kPinned: {
        if (!outcome) break;
        std::string stored;
        // Only non-empty app ids are queued, so no row leaves stored empty, which never equals the
        // configured id and is refused.
        if (!outcome->empty()) TAVRIN_TRY(outcome->front().Scan(&stored));
        if (stored != *step.app_id)
          return Refuse("registered method application cannot be rebound");
        break;
      }
      case Check::kCredential:
        if (!outcome) return Refuse("runtime credential already belongs to a game");
        break;
    }
    if (!outcome) return Fail(outcome.error());
    return OkStatus();
  }

  std::vector<sql::Statement> statements_;
  std::vector<Step> steps_;
};

// One game's rows.
void AddRegistration(Batch& batch, const config::CentralGame& entry) {
  const config::Game& g = entry.Config.Game;
  // An entry with no Enabled value is registered as enabled.
  const bool enabled = entry.Enabled.value_or(true);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock().Now().time_since_epoch())
          .count();
  // Queued before the upsert so the select sees the row as it stood before this start.
  batch.Add(kSelectIdentity, {g.ID}, Check::kIdentity, &entry);
  batch.Add(kUpsertGame, {g.ID, g.Prefix, g.WechatAppID, fingerprint(entry), enabled, now_ms},
            Check::kUpsert);
  const std::pair<std::string_view, const std::string*> methods[] = {{"wechat", &g.WechatAppID},
                                                                     {"taptap", &g.TapTapAppID}};
  for (const auto& [method, app_id] : methods) {
    // A method with no configured app is neither pinned nor checked.
    if (app_id->empty()) continue;
    batch.Add(kPinApplication, {g.ID, method, *app_id}, Check::kPin);
    batch.Add(kSelectApplication, {g.ID, method}, Check::kPinned, &entry, app_id);
  }
  // Deleted before the inserts, so after a restart only the current and previous tokens' hashes
  // remain.
  batch.Add(kDeleteCredentials, {g.ID});
  for (const std::string* token : {&g.Token, &entry.PreviousToken}) {
    if (token->empty()) continue;
    batch.Add(kInsertCredential, {crypto::Sha256Hex(*token), g.ID}, Check::kCredential);
  }
}

// Committed on its own, before RegisterAll's transaction begins.
Status CreateTables(sql::DB& db, const Context& ctx) {
  // IF NOT EXISTS races on the catalogue when two processes start on an
  // empty database, so these too run under the registry's lock.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  Batch batch;
  for (std::string_view statement :
       {kLockRegistry, kCreateSchema, kCreateGames, kCreateCredentials, kIndexCredentials}) {
    batch.Add(statement, {});
  }
  TAVRIN_TRY(batch.Run(*tx, ctx));
  return tx->Commit();
}

// Every game's rows go in one transaction, so one refusal leaves Commit unreached and no game's
// rows are committed.
Status RegisterAll(sql::DB& db, const Context& ctx, const config::Central& central) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  Batch batch;
  batch.Add(kLockRegistry, {});
  batch.Add(kCreateApplications, {});
  for (const config::CentralGame& entry : central.Games) AddRegistration(batch, entry);
  TAVRIN_TRY(batch.Run(*tx, ctx));
  return tx->Commit();
}

// Gives a slot back on every way out.
class SlotGuard {
 public:
  // The slot is taken at construction and given back only if it was taken, so a failed take never
  // raises the count.
  explicit SlotGuard(Slots& s) : s_(s), held_(s.TryTake()) {}
  ~SlotGuard() {
    if (held_) s_.Give();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  bool held() const { return held_; }

 private:
  Slots& s_;
  const bool held_;
};

// The path's "/"-separated parts, percent-decoded; empty when not decodable.
std::vector<std::string> PathParts(const std::string& raw, std::string* decoded) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return {};
  *decoded = pct->decode();
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = decoded->find('/', start);
    parts.push_back(decoded->substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// A path "/v1/games/{gameID}/" followed by anything.
bool GamePath(const std::vector<std::string>& parts) {
  // parts[3] is the game ID. "/v1/games/g1/" passes too, since its trailing slash leaves an empty
  // fifth part.
  return parts.size() >= 5 && parts[1] == "v1" && parts[2] == "games";
}

constexpr std::string_view kBearer = "Bearer ";

// The game is configured, "Authorization" begins with the scheme, and the
// rest is the game's current or previous token.
bool Credited(const http::Request& request, const tenant* t) {
  const std::optional<std::string_view> auth = request.headers.Get("Authorization");
  if (t == nullptr || !auth || !auth->starts_with(kBearer)) return false;
  const std::string_view presented = auth->substr(kBearer.size());
  return matches(presented, t->config.Config.Game.Token) ||
         matches(presented, t->config.PreviousToken);
}

}  // namespace

// ---- Small pieces ----

Stores PostgresStores() {
  // search_path puts the registry's unqualified tables in tavrin_control. statement_timeout is in
  // milliseconds, so each statement is cut off after 12 s.
  return Stores{
      .open_registry = [](std::string_view url) -> Result<std::shared_ptr<sql::DB>> {
        TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Connector> connector,
                                postgres::NewConnector(url, {{"search_path", "tavrin_control"},
                                                             {"statement_timeout", "12000"}}));
        return sql::DB::Open(std::move(connector), {.max_open = 4, .max_idle = 1});
      },
      .open_game =
          [](const Context& ctx, std::string_view url, std::string_view game_id) {
            return storage::OpenPostgres(ctx, url, game_id);
          },
  };
}

// A fixed window that opens at the first request after the last one expired. With limit 2,
// requests at 0 s and 10 s pass, one at 20 s is refused, and one at 61 s opens a new window and
// passes. A limit of 0 or less refuses everything.
bool RequestWindow::Admit(SteadyTime now, int64_t limit) {
  if (!started_ || now - *started_ >= 60s) {
    started_ = now;
    count_ = 0;
  }
  if (count_ >= limit) return false;
  ++count_;
  return true;
}

// A failed compare_exchange_weak reloads n, so the loop retries with the current count and stops
// once it reaches zero; the count never goes below zero.
bool Slots::TryTake() {
  int n = free_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
  }
  return false;
}

// Requests that arrive while Close runs wait here; they are then woken with closed_ set, get
// false, and never count as holders.
bool Lifecycle::Enter() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !closing_; });
  if (closed_) return false;
  ++holders_;
  return true;
}

void Lifecycle::Leave() {
  std::lock_guard lock(mu_);
  // The last holder out wakes Close, which waits for holders_ to reach zero.
  if (--holders_ == 0) cv_.notify_all();
}

// The callback runs without the mutex, while closing_ still blocks Enter. Clearing closing_ then
// releases the waiters, which find closed_ set.
void Lifecycle::Close(const std::function<void()>& while_held) {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.wait(lock, [this] { return holders_ == 0; });
  closed_ = true;
  seen_closed_.store(true, std::memory_order_release);
  lock.unlock();
  while_held();
  lock.lock();
  closing_ = false;
  cv_.notify_all();
}

// The digest changes when the encoded configuration or any secret changes. It is stored as
// config_digest, and ReadRegistry compares it against each running process's own.
std::string fingerprint(const config::CentralGame& game) {
  const config::Config& c = game.Config;
  // Built with explicit lengths: the AES key is raw bytes and may hold NUL.
  std::string bytes = config::EncodeJSON(c);
  auto secret = [&bytes](std::string_view s) {
    bytes.push_back('\0');
    bytes.append(s);
  };
  secret(c.Game.Token);
  secret(game.PreviousToken);
  secret(c.Game.WechatSecret);
  secret(c.Game.TapTapSecret);
  secret(c.Sync.Token);
  if (c.Features.Ads) {
    secret(c.Features.Ads->Token);
    bytes.append(c.Features.Ads->AESKey);
  }
  return crypto::Sha256Hex(bytes);
}

// Both sides are hashed so ConstantTimeEqual always gets two 32-byte inputs whatever the token
// lengths. An empty configured value never matches, so an unset previous token cannot be met by an
// empty bearer.
bool matches(std::string_view presented, std::string_view configured) {
  if (configured.empty()) return false;
  const auto a = crypto::Sha256(presented);
  const auto b = crypto::Sha256(configured);
  return crypto::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(a.data()), 32),
                                   std::string_view(reinterpret_cast<const char*>(b.data()), 32));
}

// Every front answer is a JSON object {"code": ...} ending in a line feed, and is never cached.
http::Response reply(int status, std::string_view code) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-store");
  r.body = "{\"code\":\"" + std::string(code) + "\"}\n";
  return r;
}

// ---- Registration ----

Result<std::unique_ptr<Service>> New(const Context& ctx, std::string version,
                                     config::Central central, Stores stores,
                                     const log::Logger* logger) {
  std::optional<log::Logger> filtered;
  // Without a logger, filtered stays empty and nothing below is logged.
  if (logger != nullptr) filtered = logger->WithSecrets(Secrets(central));
  auto opened = stores.open_registry(central.DatabaseURL);
  if (!opened) {
    // The fixed answer names no rule; the parser's reason does, without the
    // URL's pieces.
    if (filtered) {
      filtered->Error("central database configuration refused",
                      {{"reason", Explained(opened.error())}});
    }
    return Refuse("invalid central database configuration");
  }
  std::shared_ptr<sql::DB> db = std::move(*opened);
  // Once the registry is open, each failure path closes it before returning.
  auto fail = [&db](Error e) -> Result<std::unique_ptr<Service>> {
    db->Close();
    return Fail(std::move(e));
  };
  if (auto pinged = db->Ping(ctx); !pinged) {
    // The fixed answer names no cause; the operator needs the server's
    // (refused, wrong password, no such database).
    if (filtered) {
      filtered->Error("central database connection failed", {{"reason", pinged.error().message()}});
    }
    return fail(Error("central database unavailable"));
  }
  if (auto st = CreateTables(*db, ctx); !st) return fail(std::move(st).error());
  if (auto st = RegisterAll(*db, ctx, central); !st) return fail(std::move(st).error());

  // The tenants are made in the constructor, so startWorkers sees every configured game.
  std::unique_ptr<Service> svc(new Service(std::move(version), std::move(central), db,
                                           std::move(stores), std::move(filtered)));
  // If startWorkers throws part way, Close joins whatever threads it started and closes the
  // registry.
  try {
    svc->startWorkers();
  } catch (const std::exception& e) {
    svc->Close();
    return Fail(Error(std::string("start relay workers: ") + e.what()));
  }
  return svc;
}

Service::Service(std::string version, config::Central central, std::shared_ptr<sql::DB> registry,
                 Stores stores, std::optional<log::Logger> logger)
    : config_(std::move(central)),
      version_(std::move(version)),
      registry_(std::move(registry)),
      stores_(std::move(stores)),
      logger_(std::move(logger)) {
  // order_ keeps the configured order; tenants_ is looked up by game ID and owns the tenants.
  for (const config::CentralGame& entry : config_.Games) {
    auto t = std::make_unique<tenant>(entry);
    order_.push_back(t.get());
    tenants_.emplace(entry.Config.Game.ID, std::move(t));
  }
  // Close cancels this context to stop work derived from it.
  auto [ctx, cancel] = Context().WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Service::~Service() { Close(); }

// ---- The front ----

http::Response Service::ServeHTTP(http::Request& request) { return Serve(request, false); }

http::Response Service::ServeScreened(http::Request& request) { return Serve(request, true); }

http::Response Service::Serve(http::Request& request, bool screened) {
  if (!lifecycle_.Enter()) return reply(503, "NOT_READY");
  // The destructor runs Leave on every return path, but only after Enter succeeded; a refused
  // Enter never leaves.
  struct Leave {
    Lifecycle& l;
    ~Leave() { l.Leave(); }
  } leave{lifecycle_};
  return Admit(request, screened);
}

http::Response Service::Admit(http::Request& request, bool screened) {
  std::string path;
  const std::vector<std::string> parts = PathParts(request.path, &path);
  // Health checks come before the path check and the slots, so they are answered even when the
  // process is busy. /readyz is the only one that touches the registry, with a 1 s limit.
  if (request.method == "GET" && path == "/healthz") return reply(200, "READY");
  if (request.method == "GET" && path == "/readyz") {
    if (!registry_->Ping(request.context.WithTimeout(1s))) return reply(503, "NOT_READY");
    return reply(200, "READY");
  }
  if (!GamePath(parts)) return reply(404, "NOT_FOUND");

  // The process slot comes before the game lookup, matching Screen's order, so a busy process
  // answers 503 before checking any token.
  SlotGuard process_slot(active_);
  if (!process_slot.held()) return reply(503, "SERVICE_BUSY");

  auto found = tenants_.find(parts[3]);
  tenant* const game = found == tenants_.end() ? nullptr : found->second.get();
  // A screened request's token was compared on its head, and tokens never
  // change: the digests are not computed twice.
  if (screened ? game == nullptr : !Credited(request, game)) return reply(401, "UNAUTHORIZED");
  tenant& t = *game;
  // A game disabled in the configuration is refused before it spends any of its rate window.
  if (!t.config.Enabled.value_or(true)) return reply(403, "GAME_DISABLED");

  {
    // The window is shared by the tenant's requests, so it is read and counted under the tenant's
    // mutex.
    std::lock_guard lock(t.mu);
    if (!t.window.Admit(std::chrono::steady_clock::now(), t.config.RequestsPerMinute)) {
      http::Response r = reply(429, "GAME_RATE_LIMIT");
      r.headers.Set("Retry-After", "60");
      return r;
    }
  }

  // Taken after the window, so a request refused for concurrency has already used one of the
  // minute's requests.
  SlotGuard game_slot(t.active);
  if (!game_slot.held()) return reply(429, "GAME_CONCURRENCY_LIMIT");

  // Checked on every request, after both slots are held, so a registry write by another process
  // takes effect without a restart.
  switch (ReadRegistry(request.context, t)) {
    case RegistryView::kUnavailable:
      return reply(503, "REGISTRY_UNAVAILABLE");
    case RegistryView::kDisabled:
      return reply(403, "GAME_DISABLED");
    case RegistryView::kChanged:
      return reply(503, "CONFIGURATION_CHANGED");
    case RegistryView::kServe:
      break;
  }

  std::shared_ptr<const http::Router> handler;
  std::optional<std::string_view> refused;
  std::optional<std::string> store_failure;
  {
    std::lock_guard lock(t.mu);
    // Built under the mutex so concurrent first requests build once. A failed build leaves handler
    // null, and the next request tries again.
    if (!t.handler) refused = Build(request.context, t, &store_failure);
    handler = t.handler;
  }
  // Logged after the mutex is released, so the logger never runs while other requests wait on the
  // tenant.
  if (store_failure && logger_) {
    logger_->Warn("game storage unavailable",
                  {{"game", t.config.Config.Game.ID}, {"reason", *store_failure}});
  }
  if (refused) return reply(503, *refused);

  // Callers holding the previous token are served too: the game sees the
  // current one. Copies share the body, which the front never reads.
  http::Request forwarded = request;
  // Callers holding the previous token are forwarded with the current one, so the game sees a
  // single token.
  forwarded.headers.Set("Authorization", std::string(kBearer) + t.config.Config.Game.Token);
  return handler->Serve(forwarded);
}

// Runs before the body is read. A closed service, or a health path, gets an empty Screening with
// no refusal, so Front routes it to a serving handler and Serve gives the answer.
Service::Screening Service::Screen(const http::Request& request) const {
  // Closed for good: every request is answered NOT_READY, at once.
  if (lifecycle_.Closed()) return {};
  std::string path;
  const std::vector<std::string> parts = PathParts(request.path, &path);
  if (request.method == "GET" && (path == "/healthz" || path == "/readyz")) return {};
  if (!GamePath(parts)) return {.refusal = Refusal::kNotFound};
  // The slot is taken once the body has arrived; none free now is the
  // answer the steps' order gives before the token's.
  if (active_.Exhausted()) return {.refusal = Refusal::kBusy};
  auto found = tenants_.find(parts[3]);
  const tenant* t = found == tenants_.end() ? nullptr : found->second.get();
  if (!Credited(request, t)) return {.refusal = Refusal::kUnauthorized};
  if (!t->config.Enabled.value_or(true)) return {.refusal = Refusal::kDisabled};
  return {.body_cap = RouteCap(*t, request)};
}

// Before the game's API is built, the largest cap is used. After that, only method and path are
// matched, and an unmatched or inline route reads no body (cap 0).
size_t Service::RouteCap(const tenant& t, const http::Request& request) const {
  const http::Router* api = t.api.load(std::memory_order_acquire);
  if (!api) return httpapi::BodyCaps().back();
  http::Request probe;
  probe.method = request.method;
  probe.path = request.path;
  const http::Dispatch d = api->Resolve(probe);
  if (!d.handler || d.handler->execution == http::Execution::kInline) return 0;
  return d.handler->body_cap;
}

// A cap of 0 is added for routes that read no body. Every capped handler leads to ServeScreened,
// which trusts the screening's token check.
Front::Front(Service& service) : service_(service) {
  std::vector<size_t> caps = httpapi::BodyCaps();
  caps.insert(caps.begin(), 0);
  for (size_t cap : caps) {
    by_cap_.emplace(
        cap,
        http::Handler{.serve = [&service](http::Request& r) { return service.ServeScreened(r); },
                      .body_cap = cap});
  }
  using R = Service::Refusal;
  const std::pair<R, http::Response> refusals[] = {
      {R::kNotFound, reply(404, "NOT_FOUND")},
      {R::kBusy, reply(503, "SERVICE_BUSY")},
      {R::kUnauthorized, reply(401, "UNAUTHORIZED")},
      {R::kDisabled, reply(403, "GAME_DISABLED")},
  };
  for (const auto& [refusal, answer] : refusals) {
    // The server answers with the check's refusal; the inline handler is
    // there for a caller that runs handlers without their checks.
    refusals_.emplace(
        refusal,
        http::Handler{.serve = [answer](http::Request&) { return answer; },
                      .execution = http::Execution::kInline,
                      .admit = [answer](const http::Request&) { return std::optional(answer); }});
  }
}

http::Dispatch Front::Resolve(http::Request& request) const {
  const Service::Screening screened = service_.Screen(request);
  if (screened.refusal != Service::Refusal::kNone) {
    return http::Dispatch{&refusals_.at(screened.refusal), {}};
  }
  // A cap the table lacks takes the next larger one: reading more than a
  // route takes changes no answer.
  auto it = by_cap_.lower_bound(screened.body_cap);
  if (it == by_cap_.end()) it = std::prev(by_cap_.end());
  return http::Dispatch{&it->second, {}};
}

// A missing row, a failed query and a failed scan all read as unavailable, so they all get a 503.
Service::RegistryView Service::ReadRegistry(const Context& ctx, const tenant& t) const {
  auto row = registry_->QueryRow(ctx, kSelectRegistration, {t.config.Config.Game.ID});
  if (!row || !*row) return RegistryView::kUnavailable;
  bool enabled = false;
  std::string digest;
  if (!(*row)->Scan(&enabled, &digest)) return RegistryView::kUnavailable;
  if (!enabled) return RegistryView::kDisabled;
  if (digest != fingerprint(t.config)) return RegistryView::kChanged;
  return RegistryView::kServe;
}

// Each failure after the game's store opens closes it and returns a fixed code. A store that
// cannot be opened is reported through store_failure at most once a minute per tenant.
std::optional<std::string_view> Service::Build(const Context& ctx, tenant& t,
                                               std::optional<std::string>* store_failure) {
  const config::Config& cfg = t.config.Config;
  const config::Game& g = cfg.Game;
  auto opened = stores_.open_game(ctx, config_.DatabaseURL, g.ID);
  if (!opened) {
    // Every admitted request tries again: one line a minute is enough.
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!t.storageLogged || now - *t.storageLogged >= 60s) {
      t.storageLogged = now;
      *store_failure = Explained(opened.error());
    }
    return "GAME_STORAGE_UNAVAILABLE";
  }
  std::shared_ptr<sql::DB> db = std::move(*opened);

  const std::map<std::string, std::string> app_ids = {{"wechat", g.WechatAppID},
                                                      {"taptap", g.TapTapAppID}};
  if (!users::BindApplications(ctx, *db, app_ids)) {
    db->Close();
    return "PLATFORM_BINDING_MISMATCH";
  }
  auto features = common::New(ctx, db, g.ID, cfg.Features.Stamina, cfg.Features.Ads,
                              cfg.Features.Leaderboards, SystemClock());
  if (!features) {
    db->Close();
    return "GAME_INITIALIZATION_FAILED";
  }
  auto feature_service = std::make_shared<const common::Service>(std::move(*features));
  auto gifts =
      std::make_shared<const gameplay::Service>(gameplay::Service{.DB = db, .GameID = g.ID});
  auto relay = std::make_shared<const sync::Worker>(
      sync::Worker{.DB = db,
                   .GameID = g.ID,
                   .Config = cfg.Sync,
                   .Client = transport::Client(),
                   .Gameplay = *gifts,
                   .Reporter = logger_ ? std::make_shared<sync::PullReporter>(*logger_) : nullptr});
  const users::Providers providers =
      users::ConfiguredProviders(g.WechatAppID, g.WechatSecret, g.TapTapAppID, g.TapTapSecret);
  auto accounts = std::make_shared<const users::UserService>(users::NewAuthService(
      db, g.ID, g.Prefix, g.Platforms, providers, app_ids, std::chrono::hours(cfg.SessionHours)));
  auto api =
      httpapi::New(version_, accounts, cfg,
                   httpapi::Options{.Gameplay = gifts, .Worker = relay, .Common = feature_service});
  if (!api) {
    db->Close();
    return "GAME_INITIALIZATION_FAILED";
  }
  t.handler = std::move(*api);
  // Stored with release ordering, which pairs with RouteCap's acquire load, so a reader outside
  // the mutex sees a fully built router.
  t.api.store(t.handler.get(), std::memory_order_release);
  t.db = std::move(db);
  t.worker = std::move(relay);
  return std::nullopt;
}

Status Service::Close() {
  if (stopped_) return OkStatus();
  stopped_ = true;
  // The cancel runs while new requests are held back, after the ones in flight have left.
  lifecycle_.Close([this] { cancel_(); });
  // Workers are joined before any database closes, so none is left using a closed store.
  for (thread::Thread& th : threads_) {
    if (th.joinable()) th.join();
  }
  threads_.clear();
  for (auto& [id, t] : tenants_) {
    std::lock_guard lock(t->mu);
    if (t->db) t->db->Close();
  }
  // The registry closes last, after every game's store.
  registry_->Close();
  return OkStatus();
}

}  // namespace tavrin::central
