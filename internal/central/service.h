// The public service: one HTTP handler in front of many games that share one
// PostgreSQL database, with the registry of those games and the relay
// scheduling of their events.
//
// New opens the registry pool, creates the control schema, registers every
// configured game in one transaction under the registry's advisory lock, and
// starts the relay scheduler and its eight workers. ServeHTTP admits each
// request in a fixed order (health, path form, process slot, token, the
// game's switch, its request window, its slot, the registry's view) and hands
// it to the game's API, built on the game's first admitted request. Close
// waits for the requests in flight, stops the workers and closes every pool.
//
// The Service owns the registry pool, every game's pool and services, and
// its threads. ServeHTTP is safe for concurrent use; Close is called once,
// after the HTTP server has stopped. The service keeps every game's secrets:
// no answer holds one, and neither does what it logs: a database's own
// reason for refusing it (the registry at start, a game's store when it is
// built) and a game's failed gift-code pulls, all through a logger that
// redacts the URL's password and every game's secrets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/central.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/router.h"
#include "internal/platform/log/log.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/thread/thread.h"
#include "internal/sync/worker.h"

namespace tavrin::central {

using SteadyTime = std::chrono::steady_clock::time_point;

// How the service reaches its database. The program keeps PostgresStores();
// both functions must be safe for concurrent use.
struct Stores {
  // The registry pool for the URL: search_path "tavrin_control",
  // statement_timeout 12000, no rewrite; 4 open, 1 idle, no lifetime limit.
  // Fails only when the URL does not parse.
  std::function<Result<std::shared_ptr<sql::DB>>(std::string_view url)> open_registry;
  // A game's migrated pool on its own schema.
  std::function<Result<std::shared_ptr<sql::DB>>(const Context& ctx, std::string_view url,
                                                 std::string_view game_id)>
      open_game;
};

// The real stores: the libpq driver for the registry, storage::OpenPostgres
// for the games.
Stores PostgresStores();

// A game's request budget per fixed window of 60 seconds; the window starts
// with the first request after 60 seconds or more without a restart. One
// caller at a time (the tenant's mu).
class RequestWindow {
 public:
  // Counts the request and answers whether it fits within `limit`.
  bool Admit(SteadyTime now, int64_t limit);

 private:
  // Absent until the first request: a zero steady_clock point is boot time,
  // which may lie less than 60 s back.
  std::optional<SteadyTime> started_;
  int64_t count_ = 0;
};

// Request slots, taken without waiting and given back on every way out.
// Unlike a semaphore's, their exhaustion can be seen without taking one and
// without a lock (the front's check on an I/O thread). Safe for concurrent
// use.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  bool TryTake();
  void Give() { free_.fetch_add(1, std::memory_order_release); }
  bool Exhausted() const { return free_.load(std::memory_order_acquire) <= 0; }

 private:
  std::atomic<int> free_;
};

// One configured game.
struct tenant {
  explicit tenant(config::CentralGame c) : config(std::move(c)) {}

  const config::CentralGame config;

  std::mutex mu;
  std::shared_ptr<const http::Router> handler;  // guarded by mu; absent until built
  std::shared_ptr<sql::DB> db;                  // guarded by mu
  RequestWindow window;                         // guarded by mu
  std::shared_ptr<const sync::Worker> worker;   // guarded by mu; built with handler
  bool working = false;                         // guarded by mu; queued for or in a cycle
  SteadyTime nextSync{};                        // guarded by mu; zero: due at once
  std::optional<SteadyTime> storageLogged;      // guarded by mu; the last store failure logged

  Slots active{16};  // the game's request slots
  // The built handler's router, published once for the I/O threads, which
  // must not wait on mu; it lives as long as `handler`.
  std::atomic<const http::Router*> api{nullptr};
};

// Requests hold the read side for their whole run; Close takes the write
// side and is preferred: arrivals while it waits wait too, then see closed.
// (std::shared_mutex may starve the writer.)
class Lifecycle {
 public:
  // False once closed; otherwise the caller holds the read side until Leave.
  bool Enter();
  void Leave();
  // Waits for every holder to leave, marks closed, runs `while_held`, then
  // lets the waiting arrivals see closed.
  void Close(const std::function<void()>& while_held);
  // Whether Close has marked it closed; never waits.
  bool Closed() const { return seen_closed_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t holders_ = 0;                   // guarded by mu_
  bool closing_ = false;                  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  std::atomic<bool> seen_closed_{false};  // closed_, for readers that must not wait
};

class GameQueue;

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The front, every step in order. Blocking. The program's server reaches
  // it through Front, which makes the first steps on the head.
  http::Response ServeHTTP(http::Request& request);

  // Ends the service (see the file comment). The registry pool's close cannot
  // fail, so the result is always OK; call once.
  Status Close();

 private:
  friend Result<std::unique_ptr<Service>> New(const Context&, std::string, config::Central, Stores,
                                              const log::Logger*);
  friend class Front;
  Service(std::string version, config::Central central, std::shared_ptr<sql::DB> registry,
          Stores stores, std::optional<log::Logger> logger);

  // Registry step shared by the front and the workers: the game is enabled
  // there and registered under this process's digest. Answers the front's
  // code on refusal.
  enum class RegistryView { kServe, kUnavailable, kDisabled, kChanged };
  RegistryView ReadRegistry(const Context& ctx, const tenant& t) const;
  // The game's services, built once under t.mu; the front's code on failure.
  // A failed store's reason goes to `store_failure`, at most once a minute
  // per game, for the caller to log once t.mu is released.
  std::optional<std::string_view> Build(const Context& ctx, tenant& t,
                                        std::optional<std::string>* store_failure);
  // The front's steps that need neither a lock, the store nor the body, in
  // ServeHTTP's order: the path form, a free process slot (seen, not
  // taken), the token, the game's switch. Either the refusal, or how much
  // of the body to read before ServeScreened runs: the cap of the game's
  // route that will serve it (before the game is built, the most any route
  // reads), 0 for health, readiness and a closed service. Lock-free and
  // without I/O, for an I/O thread.
  enum class Refusal { kNone, kNotFound, kBusy, kUnauthorized, kDisabled };
  struct Screening {
    Refusal refusal = Refusal::kNone;
    size_t body_cap = 0;
  };
  Screening Screen(const http::Request& request) const;
  // ServeHTTP for a request that Screen admitted: the token is not compared
  // again.
  http::Response ServeScreened(http::Request& request);
  http::Response Serve(http::Request& request, bool screened);
  http::Response Admit(http::Request& request, bool screened);
  // The cap of the game's route that will serve `request`.
  size_t RouteCap(const tenant& t, const http::Request& request) const;

  // Scheduling (workers.cc).
  void startWorkers();
  void RunScheduler();
  void RunWorker();
  void RunCycle(tenant& t);

  const config::Central config_;
  const std::string version_;
  const std::shared_ptr<sql::DB> registry_;
  const Stores stores_;
  const std::optional<log::Logger> logger_;                              // absent: logs nothing
  std::map<std::string, std::unique_ptr<tenant>, std::less<>> tenants_;  // fixed after New
  std::vector<tenant*> order_;  // the scheduler's fixed list
  Context ctx_;
  std::function<void()> cancel_;
  Lifecycle lifecycle_;
  Slots active_{64};
  std::unique_ptr<GameQueue> queue_;
  std::vector<thread::Thread> threads_;  // the scheduler and the workers
  bool stopped_ = false;                 // Close has run
};

// The public server's Dispatcher. On the I/O thread, on the head alone, it
// makes the front's first steps up to the game's switch (a free process
// slot is seen, not taken): a refusal there is answered at once, before a
// byte of the body is read and without "100 Continue". An admitted request
// goes on to the service once the server has read its body up to the cap
// of the game route that will serve it, so the front's slots are taken only
// when the body has arrived; the steps from the request budget on, and the
// game's own refusals of the content, come after the body.
class Front : public http::Dispatcher {
 public:
  // `service` must outlive the Front.
  explicit Front(Service& service);
  http::Dispatch Resolve(http::Request& request) const override;

 private:
  const Service& service_;
  std::map<size_t, http::Handler> by_cap_;              // one handler per cap; fixed
  std::map<Service::Refusal, http::Handler> refusals_;  // one per refusal on the head; fixed
};

// Opens the registry under `ctx` (the start-up deadline), creates the control
// schema, registers every game and starts the workers. On failure nothing is
// running and the registry pool is closed; the error is one of the fixed
// registration texts or the database's own. When the registry cannot be
// reached, the database's reason is logged first on a line of its own; each
// game's failed gift-code pulls are reported too (`logger` absent: nothing
// is logged).
Result<std::unique_ptr<Service>> New(const Context& ctx, std::string version,
                                     config::Central central, Stores stores,
                                     const log::Logger* logger = nullptr);

// The game's configuration digest: 64 lower-case hexadecimal characters over
// its written form and its secrets.
std::string fingerprint(const config::CentralGame& game);

// True when the SHA-256 digests of the two texts are equal, compared in
// constant time; always false when `configured` is empty.
bool matches(std::string_view presented, std::string_view configured);

// An answer of the front: {"code":"X"} and a line feed, as JSON, not cached.
http::Response reply(int status, std::string_view code);

}  // namespace tavrin::central
