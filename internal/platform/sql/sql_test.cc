/*
 * Tests the pooled SQL handle against an in-memory fake driver that logs every statement it
 * receives, so each test can check both the pool's counters and the exact order of calls the
 * driver saw. FakeConnector hands out FakeConn objects numbered from 1, all sharing one FakeServer
 * that holds the log, the connect and close counts and the configured failures, while FakeRows
 * yields counted rows. A ManualClock sets connection ages, and RewritingConn with
 * RewritingConnector shows a decorating wrapper placed between the pool and the fake. Separate
 * tests cover the statement cache's eviction order and Row::Scan's conversions. Tests that start a
 * waiter thread spin on stats().waiting first, so the waiter is blocked before the state it waits
 * on changes.
 */
#include "internal/platform/sql/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/statement_cache.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::sql {
namespace {

using ::testing::ElementsAre;

// ---- A fake driver that records what reaches it ----

// Shared by the connector and its connections; every statement is logged as
// "c<N> <text>", N counting connections from 1.
struct FakeServer {
  // Guards every field below; tests read the counters through Connects() and Closes(), which take
  // it too.
  std::mutex mu;
  // Also hands out connection ids: the value after increment becomes the id, so the first
  // connection made logs as "c1".
  int connects = 0;
  // Bumped in FakeConn's destructor, so it counts connections the pool has actually destroyed.
  int closes = 0;
  std::vector<std::string> log;
  // Statements whose execution fails with the given error text.
  std::map<std::string, std::string> failing;
  // Once set, every later ResetSession fails with kBadConn, which makes the pool drop the
  // connection before reuse.
  bool fail_reset = false;

  void Record(int id, std::string_view text) {
    std::lock_guard lock(mu);
    log.push_back("c" + std::to_string(id) + " " + std::string(text));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  void ClearLog() {
    std::lock_guard lock(mu);
    log.clear();
  }
  // Matches the exact statement text as it reaches the fake, so after a wrapper rewrites it the
  // key must be the rewritten text.
  std::optional<std::string> Failure(std::string_view text) {
    std::lock_guard lock(mu);
    auto it = failing.find(std::string(text));
    if (it == failing.end()) return std::nullopt;
    return it->second;
  }
};

// Yields the rows 1..n for "COUNT <n>", nothing for anything else.
class FakeRows final : public DriverRows {
 public:
  // `n` is how many rows to yield; `i_` is the current row's 1-based number, 0 before the first
  // Next.
  FakeRows(FakeServer& server, int id, int n) : server_(server), id_(id), n_(n) {}
  // The context is checked first, so a cancelled caller sees the context's error; after `n` calls
  // that answer true, every further call answers false without advancing.
  Result<bool> Next(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    if (i_ >= n_) return false;
    ++i_;
    return true;
  }
  // The single column is the row's position: "COUNT 3" scans as 1, 2, 3.
  std::vector<Value> Current() const override { return {Value(i_)}; }
  // Logs "close rows" only the first time, so a second Close adds nothing to the log.
  Status Close() override {
    if (!closed_) server_.Record(id_, "close rows");
    closed_ = true;
    return OkStatus();
  }

 private:
  FakeServer& server_;
  int id_;
  int n_;
  int i_ = 0;
  bool closed_ = false;
};

class FakeConn final : public Conn {
 public:
  FakeConn(FakeServer& server, int id) : server_(server), id_(id) {}
  // Counting in the destructor makes a connection count as closed exactly when the pool destroys
  // it.
  ~FakeConn() override {
    std::lock_guard lock(server_.mu);
    ++server_.closes;
  }

  // Integer arguments are appended as " [n]" and other types leave no trace: "INSERT" with 1 and 2
  // logs "c1 INSERT [1] [2]".
  Result<int64_t> Exec(const Context& ctx, std::string_view query, Args args) override {
    TAVRIN_TRY(ctx.Err());
    std::string text(query);
    for (const Value& v : args) {
      if (const auto* n = std::get_if<int64_t>(&v.variant()))
        text += " [" + std::to_string(*n) + "]";
    }
    server_.Record(id_, text);
    // Logged first, then fails with kBadConn while IsValid stays true, so only the error kind
    // tells the pool the connection is broken.
    if (query == "BREAK") return Fail(Error(kBadConn, "connection reset"));
    // Succeeds but marks the connection invalid, so the pool has to notice through IsValid, not
    // through an error.
    if (query == "INVALIDATE") valid_ = false;
    // A configured failure is a plain error with no kind, unlike the kBadConn cases above.
    if (auto f = server_.Failure(query)) return Fail(Error(*f));
    // Each successful Exec reports one changed row, which is why a three-row batch answers 3.
    return 1;
  }
  Result<std::unique_ptr<DriverRows>> Query(const Context& ctx, std::string_view query,
                                            Args) override {
    TAVRIN_TRY(ctx.Err());
    server_.Record(id_, query);
    if (auto f = server_.Failure(query)) return Fail(Error(*f));
    int n = 0;
    // The count is parsed from the text after the six-character "COUNT " prefix; any other query
    // yields an empty result.
    if (query.starts_with("COUNT ")) n = std::stoi(std::string(query.substr(6)));
    return std::make_unique<FakeRows>(server_, id_, n);
  }
  Status Begin(const Context& ctx, TxOptions opts) override {
    TAVRIN_TRY(ctx.Err());
    // A read-only begin logs its own text, so tests can see the option reached the driver and can
    // key a failure on either form.
    std::string text = opts.read_only ? "BEGIN READ ONLY" : "BEGIN";
    server_.Record(id_, text);
    if (auto f = server_.Failure(text)) return Fail(Error(*f));
    return OkStatus();
  }
  // Always logs, so a test log without "COMMIT" shows the pool never called Commit at all.
  Status Commit(const Context&) override {
    server_.Record(id_, "COMMIT");
    if (auto f = server_.Failure("COMMIT")) return Fail(Error(*f));
    return OkStatus();
  }
  // Never fails; a rollback shows up only in the log.
  Status Rollback() override {
    server_.Record(id_, "ROLLBACK");
    return OkStatus();
  }
  Status Ping(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    server_.Record(id_, "PING");
    return OkStatus();
  }
  // "RESET" is logged before the check, so a failing reset still appears in the log.
  Status ResetSession(const Context&) override {
    server_.Record(id_, "RESET");
    bool fail;
    {
      std::lock_guard lock(server_.mu);
      // Read under the lock because tests set the flag from their own thread.
      fail = server_.fail_reset;
    }
    if (fail) return Fail(Error(kBadConn, "reset failed"));
    return OkStatus();
  }
  bool IsValid() const override { return valid_; }

 private:
  FakeServer& server_;
  int id_;
  bool valid_ = true;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(FakeServer& server) : server_(server) {}
  // The id is taken under the lock, so connects from different threads get distinct ids.
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    int id;
    {
      std::lock_guard lock(server_.mu);
      id = ++server_.connects;
    }
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(server_, id));
  }

 private:
  FakeServer& server_;
};

// A steady clock that moves only when told.
struct ManualClock {
  std::mutex mu;
  // Starts at the clock's epoch and moves only through Advance.
  std::chrono::steady_clock::time_point now{};
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    // Captures `this`, so the clock must outlive every DB given this function.
    return [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
};

class PoolTest : public ::testing::Test {
 protected:
  // Connections made here keep a reference to server_, so the DB must not outlive the fixture.
  std::shared_ptr<DB> Open(PoolOptions opts) {
    return DB::Open(std::make_unique<FakeConnector>(server_), std::move(opts));
  }
  int Connects() {
    std::lock_guard lock(server_.mu);
    return server_.connects;
  }
  int Closes() {
    std::lock_guard lock(server_.mu);
    return server_.closes;
  }
  // Spins (without sleeping for time) until `n` callers wait for a connection.
  static void AwaitWaiters(DB& db, int n) {
    while (db.stats().waiting != n) std::this_thread::yield();
  }

  FakeServer server_;
  // A default context; tests derive their deadlines and cancellations from it.
  Context ctx_;
};

// With max_open 1, the second Begin blocks until the first transaction's commit frees the single
// connection; the log shows one connection, c1, with a RESET between the two transactions marking
// its reuse.
TEST_F(PoolTest, SecondBeginWaitsUntilTheFirstTransactionCommits) {
  auto db = Open({.max_open = 1});
  auto tx1 = db->Begin(ctx_);
  ASSERT_TRUE(tx1.has_value());
  ASSERT_TRUE((*tx1)->Exec(ctx_, "UPDATE a").has_value());

  // Preset to an error so a waiter that never assigned it fails the assertion rather than passing.
  Result<std::unique_ptr<Tx>> tx2 = Fail(Error("not run"));
  thread::Thread waiter([&] { tx2 = db->Begin(ctx_); });
  AwaitWaiters(*db, 1);
  // Still 1 while the waiter blocks: the waiter did not get a second connection.
  EXPECT_EQ(db->stats().open, 1);
  ASSERT_TRUE((*tx1)->Commit().has_value());
  waiter.join();

  ASSERT_TRUE(tx2.has_value()) << tx2.error().message();
  ASSERT_TRUE((*tx2)->Exec(ctx_, "UPDATE b").has_value());
  ASSERT_TRUE((*tx2)->Commit().has_value());
  EXPECT_EQ(Connects(), 1);
  EXPECT_THAT(server_.Log(), ElementsAre("c1 BEGIN", "c1 UPDATE a", "c1 COMMIT", "c1 RESET",
                                         "c1 BEGIN", "c1 UPDATE b", "c1 COMMIT"));
}

// A caller waiting for the only connection gets its own context's error, kDeadlineExceeded after a
// 20 ms timeout or kCanceled on cancel; afterwards no one is counted as waiting and no extra
// connection was made.
TEST_F(PoolTest, WaitForAConnectionEndsWithTheContext) {
  auto db = Open({.max_open = 1});
  auto held = db->Begin(ctx_);
  ASSERT_TRUE(held.has_value());

  auto short_ctx = ctx_.WithTimeout(std::chrono::milliseconds(20));
  auto r = db->Exec(short_ctx, "UPDATE a");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));

  auto [cancel_ctx, cancel] = ctx_.WithCancel();
  Result<std::unique_ptr<Tx>> waited = Fail(Error("not run"));
  thread::Thread waiter([&, c = cancel_ctx] { waited = db->Begin(c); });
  AwaitWaiters(*db, 1);
  cancel();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kCanceled));

  EXPECT_EQ(db->stats().waiting, 0);
  EXPECT_EQ(Connects(), 1);
}

// Close wakes a blocked waiter with kClosed and refuses later calls, while the connection held by
// an open transaction stays alive until that transaction ends.
TEST_F(PoolTest, CloseWakesWaitersAndRefusesLaterCalls) {
  auto db = Open({.max_open = 1});
  auto held = db->Begin(ctx_);
  ASSERT_TRUE(held.has_value());

  Result<int64_t> waited = 0;
  thread::Thread waiter([&] { waited = db->Exec(ctx_, "UPDATE a"); });
  AwaitWaiters(*db, 1);
  db->Close();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kClosed));

  // The held connection is closed when released, not returned to the pool.
  EXPECT_EQ(Closes(), 0);
  // The commit releases the held connection after Close, and it is destroyed instead of kept, so
  // closes goes from 0 to 1.
  ASSERT_TRUE((*held)->Commit().has_value());
  EXPECT_EQ(Closes(), 1);
  auto later = db->Ping(ctx_);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(kClosed));
}

// Three transactions held together force three connections; on release max_idle decides how many
// stay open: 0 keeps none, 1 keeps one, 5 keeps all three since only three exist.
TEST_F(PoolTest, IdleLimitClosesSurplusConnectionsOnRelease) {
  struct Case {
    const char* name;
    int max_idle;
    int want_idle;
  };
  for (const Case& c : {Case{"none kept", 0, 0}, Case{"one kept", 1, 1}, Case{"all kept", 5, 3}}) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps connect and close counts from leaking between cases.
    FakeServer server;
    auto db = DB::Open(std::make_unique<FakeConnector>(server), {.max_idle = c.max_idle});
    {
      auto a = db->Begin(ctx_);
      auto b = db->Begin(ctx_);
      auto d = db->Begin(ctx_);
      ASSERT_TRUE(a && b && d);
      EXPECT_EQ(db->stats().in_use, 3);
    }
    EXPECT_EQ(db->stats().idle, c.want_idle);
    EXPECT_EQ(db->stats().open, c.want_idle);
    {
      std::lock_guard lock(server.mu);
      EXPECT_EQ(server.connects, 3);
      // The closed ones are the surplus: with max_idle 1, 3 - 1 = 2 are closed.
      EXPECT_EQ(server.closes, 3 - c.want_idle);
    }
    // A single statement reuses an idle connection when there is one.
    ASSERT_TRUE(db->Exec(ctx_, "UPDATE a").has_value());
    std::lock_guard lock(server.mu);
    // With none kept, the Exec has to make a fourth connection.
    EXPECT_EQ(server.connects, c.want_idle > 0 ? 3 : 4);
  }
}

// With max_idle 0 a released connection can still go to a blocked waiter: at age 0 it is handed
// on, so the case makes one connection; at 600 s it has reached max_lifetime, so the waiter gets a
// new one and the case makes two. Either way it is closed afterwards, as nothing may stay idle.
TEST_F(PoolTest, ReleasedConnectionGoesToAWaiterEvenWithNoneIdle) {
  ManualClock clock;
  auto db = Open(
      {.max_open = 1, .max_idle = 0, .max_lifetime = std::chrono::seconds(600), .now = clock.Fn()});
  struct Case {
    const char* name;
    std::chrono::seconds age;  // of the connection when it is released
    int connects;              // made during the case
  };
  for (const Case& c : {Case{"handed on", std::chrono::seconds(0), 1},
                        Case{"too old to hand on", std::chrono::seconds(600), 2}}) {
    SCOPED_TRACE(c.name);
    int before = Connects();
    auto held = db->Begin(ctx_);
    ASSERT_TRUE(held.has_value());
    Result<int64_t> waited = Fail(Error("not run"));
    thread::Thread waiter([&] { waited = db->Exec(ctx_, "UPDATE a"); });
    AwaitWaiters(*db, 1);
    // The clock moves only after the waiter blocks, so the age applies to the connection the held
    // transaction is using when it is released.
    clock.Advance(c.age);
    ASSERT_TRUE((*held)->Commit().has_value());
    waiter.join();
    ASSERT_TRUE(waited.has_value()) << waited.error().message();
    EXPECT_EQ(Connects() - before, c.connects);
    // Nothing stays idle once the waiter is served.
    EXPECT_EQ(db->stats().open, 0);
    EXPECT_EQ(db->stats().idle, 0);
  }
}

// The waiter is cancelled just before the connection comes back; the test expects kCanceled for
// the waiter, no idle connection and exactly one close, so the connection handed toward the waiter
// is not left open.
TEST_F(PoolTest, HandedOnConnectionIsClosedWhenItsWaiterGivesUp) {
  auto db = Open({.max_open = 1, .max_idle = 0});
  auto held = db->Begin(ctx_);
  ASSERT_TRUE(held.has_value());
  auto [wait_ctx, cancel] = ctx_.WithCancel();
  Result<int64_t> waited = 0;
  thread::Thread waiter([&, c = wait_ctx] { waited = db->Exec(c, "UPDATE a"); });
  AwaitWaiters(*db, 1);
  // The waiter's context ends as the connection comes back: whichever comes
  // first, the connection must not stay idle past the limit.
  cancel();
  ASSERT_TRUE((*held)->Commit().has_value());
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kCanceled));
  EXPECT_EQ(db->stats().idle, 0);
  EXPECT_EQ(db->stats().open, 0);
  EXPECT_EQ(Closes(), 1);
}

// At 599 s the connection is reused; one more second makes it 600 s old, and on being taken it is
// closed and replaced by c2. The log shows no RESET for c1 before "c2 C", so an expired connection
// is dropped without a session reset.
TEST_F(PoolTest, LifetimeLimitRetiresOldConnections) {
  ManualClock clock;
  auto db = Open({.max_idle = 2, .max_lifetime = std::chrono::seconds(600), .now = clock.Fn()});

  ASSERT_TRUE(db->Exec(ctx_, "A").has_value());
  clock.Advance(std::chrono::seconds(599));
  ASSERT_TRUE(db->Exec(ctx_, "B").has_value());  // still young: reused
  EXPECT_EQ(Connects(), 1);

  // Aged out while idle: skipped when taken.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(db->Exec(ctx_, "C").has_value());
  EXPECT_EQ(Connects(), 2);
  EXPECT_EQ(Closes(), 1);

  // Aged out while in use: closed on release.
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  clock.Advance(std::chrono::seconds(600));
  ASSERT_TRUE((*tx)->Commit().has_value());
  EXPECT_EQ(Closes(), 2);
  EXPECT_EQ(db->stats().open, 0);

  EXPECT_THAT(server_.Log(),
              ElementsAre("c1 A", "c1 RESET", "c1 B", "c2 C", "c2 RESET", "c2 BEGIN", "c2 COMMIT"));
}

// Four ways a connection is discarded: kBadConn from a statement, IsValid false after a statement,
// kBadConn inside a transaction (dropped when the Tx ends), and a failed ResetSession before
// reuse; connections c1 to c4 are closed and c5 is made for "B".
TEST_F(PoolTest, BrokenConnectionsAreDiscarded) {
  auto db = Open({.max_idle = 2});

  // A kBadConn error.
  auto r = db->Exec(ctx_, "BREAK");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kBadConn));
  EXPECT_EQ(Closes(), 1);
  // A connection that reports itself invalid.
  ASSERT_TRUE(db->Exec(ctx_, "INVALIDATE").has_value());
  EXPECT_EQ(Closes(), 2);
  // A kBadConn inside a transaction discards the connection at its end.
  {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    // The failed statement does not end the transaction: the ROLLBACK in the log comes when the Tx
    // is destroyed at the closing brace.
    ASSERT_FALSE((*tx)->Exec(ctx_, "BREAK").has_value());
  }
  EXPECT_EQ(Closes(), 3);
  EXPECT_EQ(db->stats().open, 0);

  // A failed session reset before reuse discards it and takes another.
  ASSERT_TRUE(db->Exec(ctx_, "A").has_value());
  {
    std::lock_guard lock(server_.mu);
    server_.fail_reset = true;
  }
  // c4's reset fails, so c4 is closed and c5 is made to run "B".
  ASSERT_TRUE(db->Exec(ctx_, "B").has_value());
  EXPECT_EQ(Closes(), 4);
  EXPECT_EQ(Connects(), 5);
  EXPECT_THAT(server_.Log(), ElementsAre("c1 BREAK", "c2 INVALIDATE", "c3 BEGIN", "c3 BREAK",
                                         "c3 ROLLBACK", "c4 A", "c4 RESET", "c5 B"));
}

// A Tx destroyed uncommitted rolls back; after a commit every call on the same Tx fails with
// kTxDone without reaching the driver, and destroying it logs nothing more.
TEST_F(PoolTest, TransactionEndsOnceAndRollsBackUnlessCommitted) {
  auto db = Open({.max_open = 1});
  {
    auto tx = db->Begin(ctx_, {.read_only = true});
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE((*tx)->read_only());
    // The pool does not refuse this statement in a read-only transaction; it reaches the fake,
    // which accepts it.
    ASSERT_TRUE((*tx)->Exec(ctx_, "SELECT a").has_value());
  }  // destroyed without commit
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());

  auto again = (*tx)->Commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kTxDone));
  EXPECT_TRUE((*tx)->Rollback().error().Is(kTxDone));
  EXPECT_TRUE((*tx)->Exec(ctx_, "UPDATE a").error().Is(kTxDone));
  EXPECT_TRUE((*tx)->QueryRow(ctx_, "COUNT 1").error().Is(kTxDone));
  EXPECT_TRUE((*tx)->Query(ctx_, "COUNT 1").error().Is(kTxDone));
  tx->reset();

  EXPECT_THAT(server_.Log(), ElementsAre("c1 BEGIN READ ONLY", "c1 SELECT a", "c1 ROLLBACK",
                                         "c1 RESET", "c1 BEGIN", "c1 COMMIT"));
  EXPECT_EQ(db->stats().in_use, 0);
}

TEST_F(PoolTest, FailedCommitRollsBackAndReleasesTheConnection) {
  // Keyed on "COMMIT", the text the fake's Commit looks up.
  server_.failing["COMMIT"] = "disk I/O error";
  auto db = Open({.max_open = 1});
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto st = (*tx)->Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "disk I/O error");
  EXPECT_EQ(db->stats().in_use, 0);
  tx->reset();  // no second rollback from the destructor
  EXPECT_THAT(server_.Log(), ElementsAre("c1 BEGIN", "c1 COMMIT", "c1 ROLLBACK"));
  // The connection is usable again at once.
  EXPECT_TRUE(db->Exec(ctx_, "UPDATE a").has_value());
}

// The transaction's context is cancelled after BEGIN; Commit then answers kCanceled and the log
// shows ROLLBACK with no COMMIT, so the commit never reached the driver.
TEST_F(PoolTest, CommitAfterTheTransactionContextEndedRollsBack) {
  auto db = Open({});
  auto [ctx, cancel] = ctx_.WithCancel();
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  cancel();
  auto st = (*tx)->Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled));
  EXPECT_THAT(server_.Log(), ElementsAre("c1 BEGIN", "c1 ROLLBACK"));
}

// A result set holds the connection while it is read; the Next that answers false releases it, so
// in_use drops to 0 before any explicit close.
TEST_F(PoolTest, RowsHoldTheConnectionUntilTheEnd) {
  auto db = Open({.max_open = 1});
  auto rows = db->Query(ctx_, "COUNT 3");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(db->stats().in_use, 1);
  std::vector<int64_t> got;
  for (;;) {
    auto next = rows->Next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    int64_t v = 0;
    ASSERT_TRUE(rows->row().Scan(&v).has_value());
    got.push_back(v);
  }
  EXPECT_THAT(got, ElementsAre(1, 2, 3));
  EXPECT_EQ(db->stats().in_use, 0);

  // Closed early, or just destroyed, the result set releases it too.
  {
    auto early = db->Query(ctx_, "COUNT 3");
    ASSERT_TRUE(early.has_value());
    // After one Next the result set is still open; leaving the scope destroys it and frees the
    // connection, which is then reused, so only one connect happens in the whole test.
    ASSERT_TRUE(early->Next().has_value());
    EXPECT_EQ(db->stats().in_use, 1);
  }
  EXPECT_EQ(db->stats().in_use, 0);
  EXPECT_EQ(Connects(), 1);
}

// QueryRow keeps only the first row and closes the statement before the connection goes back:
// "close rows" follows each query in the log, and an empty result gives nullopt rather than an
// error.
TEST_F(PoolTest, QueryRowFinishesTheStatement) {
  auto db = Open({.max_open = 1});
  auto row = db->QueryRow(ctx_, "COUNT 5");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->has_value());
  int64_t v = 0;
  ASSERT_TRUE((*row)->Scan(&v).has_value());
  // The first row of "COUNT 5" holds 1.
  EXPECT_EQ(v, 1);

  auto none = db->QueryRow(ctx_, "COUNT 0");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(db->stats().in_use, 0);
  EXPECT_THAT(server_.Log(), ElementsAre("c1 COUNT 5", "c1 close rows", "c1 RESET", "c1 COUNT 0",
                                         "c1 close rows"));
}

// Committing closes the transaction's open result set before COMMIT, as the log order shows; a
// later Next on that set fails with kTxDone.
TEST_F(PoolTest, TransactionEndClosesItsOpenRows) {
  auto db = Open({.max_open = 1});
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto rows = (*tx)->Query(ctx_, "COUNT 2");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next().has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  auto next = rows->Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(kTxDone));
  EXPECT_THAT(server_.Log(), ElementsAre("c1 BEGIN", "c1 COUNT 2", "c1 close rows", "c1 COMMIT"));
}

// ---- A decorating wrapper, as a server-specific backend builds one ----

// Rewrites each statement's text and makes every read-write transaction run
// its own statement right after BEGIN.
class RewritingConn final : public Conn {
 public:
  // Owns the inner connection, so destroying the wrapper destroys the fake and its close still
  // counts.
  explicit RewritingConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Result<int64_t> Exec(const Context& ctx, std::string_view query, Args args) override {
    return inner_->Exec(ctx, Rewrite(query), args);
  }
  Result<std::unique_ptr<DriverRows>> Query(const Context& ctx, std::string_view query,
                                            Args args) override {
    return inner_->Query(ctx, Rewrite(query), args);
  }
  // A read-write Begin runs one more statement through this wrapper's own Exec, so its text is
  // rewritten too; if that fails, the inner transaction is rolled back so the failure reaches the
  // pool with the connection outside any transaction.
  Status Begin(const Context& ctx, TxOptions opts) override {
    TAVRIN_TRY(inner_->Begin(ctx, opts));
    if (opts.read_only) return OkStatus();
    if (auto r = Exec(ctx, "SELECT take_lock(?)", {Value(42)}); !r) {
      (void)inner_->Rollback();
      return Fail(std::move(r).error());
    }
    return OkStatus();
  }
  Status Commit(const Context& ctx) override { return inner_->Commit(ctx); }
  Status Rollback() override { return inner_->Rollback(); }
  Status Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Status ResetSession(const Context& ctx) override { return inner_->ResetSession(ctx); }
  bool IsValid() const override { return inner_->IsValid(); }

 private:
  // Replaces each '?' with '$' and its 1-based position: "a=? WHERE b=?" becomes "a=$1 WHERE
  // b=$2". Every '?' counts, whatever surrounds it.
  static std::string Rewrite(std::string_view query) {
    std::string out;
    int n = 0;
    for (char c : query) {
      if (c == '?') {
        out += "$" + std::to_string(++n);
      } else {
        out += c;
      }
    }
    return out;
  }
  // Lets Begin pass its argument as a braced list; the span points into the list while the call
  // runs.
  Result<int64_t> Exec(const Context& ctx, std::string_view query, std::initializer_list<Value> a) {
    return Exec(ctx, query, Args(a.begin(), a.size()));
  }

  std::unique_ptr<Conn> inner_;
};

class RewritingConnector final : public Connector {
 public:
  explicit RewritingConnector(std::unique_ptr<Connector> inner) : inner_(std::move(inner)) {}
  // An inner connect failure is returned as is; each success is wrapped once.
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    TAVRIN_ASSIGN_OR_RETURN(auto conn, inner_->Connect(ctx));
    return std::unique_ptr<Conn>(std::make_unique<RewritingConn>(std::move(conn)));
  }

 private:
  std::unique_ptr<Connector> inner_;
};

// The log shows the extra statement only for the read-write transaction, every text rewritten with
// its arguments, and the read-only Tx destroyed uncommitted closing its rows before its ROLLBACK.
TEST_F(PoolTest, WrapperRewritesStatementsAndRunsItsOwnAfterBegin) {
  auto db = DB::Open(std::make_unique<RewritingConnector>(std::make_unique<FakeConnector>(server_)),
                     {.max_open = 1});
  {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(ctx_, "UPDATE t SET a=? WHERE b=?", {Value(1), Value(2)}).has_value());
    ASSERT_TRUE((*tx)->Commit().has_value());
  }
  {
    auto tx = db->Begin(ctx_, {.read_only = true});
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->QueryRow(ctx_, "COUNT 1").has_value());
  }
  ASSERT_TRUE(db->Exec(ctx_, "DELETE FROM t WHERE a=?", {Value(7)}).has_value());
  EXPECT_THAT(server_.Log(),
              ElementsAre("c1 BEGIN", "c1 SELECT take_lock($1) [42]",
                          "c1 UPDATE t SET a=$1 WHERE b=$2 [1] [2]", "c1 COMMIT", "c1 RESET",
                          "c1 BEGIN READ ONLY", "c1 COUNT 1", "c1 close rows", "c1 ROLLBACK",
                          "c1 RESET", "c1 DELETE FROM t WHERE a=$1 [7]"));
}

// When the wrapper's Begin fails, DB::Begin answers that error, hands out no Tx and frees the
// connection; the single ROLLBACK in the log is the wrapper's own.
TEST_F(PoolTest, WrapperFailureAfterBeginRollsBackAndHandsOutNoTransaction) {
  // Keyed on the rewritten text, since that is what the fake receives.
  server_.failing["SELECT take_lock($1)"] = "lock timeout";
  auto db = DB::Open(std::make_unique<RewritingConnector>(std::make_unique<FakeConnector>(server_)),
                     {.max_open = 1});
  auto tx = db->Begin(ctx_);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().message(), "lock timeout");
  EXPECT_EQ(db->stats().in_use, 0);
  EXPECT_THAT(server_.Log(),
              ElementsAre("c1 BEGIN", "c1 SELECT take_lock($1) [42]", "c1 ROLLBACK"));
}

// ---- Row::Scan ----

TEST_F(PoolTest, BatchRunsTheStatementPerRowAndRefusesPartialRows) {
  // Six values with width 2 are three argument rows; each Exec reports one change, so the batch
  // answers 3.
  auto db = Open({.max_open = 1});
  const Value rows[] = {1, 2, 3, 4, 5, 6};
  ASSERT_OK_AND_ASSIGN(int64_t changed, db->ExecBatch(ctx_, "INSERT", 2, rows));
  EXPECT_EQ(changed, 3);
  EXPECT_THAT(server_.Log(),
              ElementsAre("c1 INSERT [1] [2]", "c1 INSERT [3] [4]", "c1 INSERT [5] [6]"));

  // A partial row is refused before anything reaches the driver.
  server_.ClearLog();
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  // Width 4 leaves 6 % 4 = 2 values over and width 0 is refused too; neither call logs anything at
  // the driver.
  EXPECT_FALSE((*tx)->ExecBatch(ctx_, "INSERT", 4, rows).has_value());
  EXPECT_FALSE((*tx)->ExecBatch(ctx_, "INSERT", 0, rows).has_value());
  // The RESET and BEGIN come from Begin taking back the connection the batch released.
  EXPECT_THAT(server_.Log(), ElementsAre("c1 RESET", "c1 BEGIN"));
  ASSERT_TRUE((*tx)->Commit().has_value());
  EXPECT_TRUE((*tx)->ExecBatch(ctx_, "INSERT", 2, rows).error().Is(kTxDone));
}

// By default a pipeline reads "COUNT 2" fully and closes it, then "FAIL" fails and ends the list,
// so "COUNT 1" never runs and two outcomes come back; on an ended Tx the list holds one kTxDone
// outcome.
TEST_F(PoolTest, PipelineByDefaultRunsStatementsInTurnUpToTheFirstFailure) {
  auto db = Open({.max_open = 1});
  server_.failing["FAIL"] = "refused";
  ASSERT_OK_AND_ASSIGN(auto tx, db->Begin(ctx_));
  server_.ClearLog();
  const Statement statements[] = {{"COUNT 2", {}}, {"FAIL", {}}, {"COUNT 1", {}}};
  std::vector<Outcome> outcomes = tx->Pipeline(ctx_, statements);
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0].has_value());
  ASSERT_EQ(outcomes[0]->size(), 2u);
  // The second row's only column holds 2; Value has no equality, so the variants are compared.
  EXPECT_EQ((*outcomes[0])[1][0].variant(), Value(2).variant());
  ASSERT_FALSE(outcomes[1].has_value());
  EXPECT_EQ(outcomes[1].error().message(), "refused");
  EXPECT_THAT(server_.Log(), ElementsAre("c1 COUNT 2", "c1 close rows", "c1 FAIL"));

  ASSERT_OK(tx->Commit());
  outcomes = tx->Pipeline(ctx_, statements);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].error().Is(kTxDone));
}

TEST(StatementCacheTest, PushesOutTheLeastRecentlyUsed) {
  // Capacity 2: a Put answers the value it displaced or refused, nullopt when nothing was.
  StatementCache<int> cache(2);
  EXPECT_EQ(cache.Put("a", 1), std::nullopt);
  EXPECT_EQ(cache.Put("b", 2), std::nullopt);
  // A text already cached keeps its entry; the newcomer is handed back.
  EXPECT_EQ(cache.Put("a", 9), 9);
  // Using "a" makes "b" the oldest.
  ASSERT_NE(cache.Find("a"), nullptr);
  // Adding "c" pushes out "b", the least recently used, and hands back its value 2.
  EXPECT_EQ(cache.Put("c", 3), 2);
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_EQ(*cache.Find("a"), 1);
  // Take removes the entry and answers its value; a second Take finds nothing.
  EXPECT_EQ(cache.Take("c"), 3);
  EXPECT_EQ(cache.Take("c"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
  // Keys are exact texts: no trimming, no case folding.
  EXPECT_EQ(cache.Find("a "), nullptr);
  EXPECT_EQ(cache.Find("A"), nullptr);
}

// Each target takes one column in order: 7 into int, true into int as 1, 1.5 into double, text
// into string, NULL into an optional as absent, integer 1 into bool as true, integer 3 into double
// as 3.0.
TEST(RowScanTest, ConvertsWhatTheContractAllows) {
  Row row({Value(7), Value(true), Value(1.5), Value("text"), Value(), Value(1), Value(3)});
  int64_t i = 0, from_bool = 0;
  bool from_int = false;
  double d = 0, from_int_d = 0;
  std::string s;
  // Starts holding "x" so the test shows a NULL clears an optional that already has a value.
  std::optional<std::string> absent = "x";
  ASSERT_TRUE(row.Scan(&i, &from_bool, &d, &s, &absent, &from_int, &from_int_d).has_value());
  EXPECT_EQ(i, 7);
  EXPECT_EQ(from_bool, 1);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_TRUE(from_int);
  EXPECT_EQ(from_int_d, 3.0);

  std::optional<int64_t> present;
  ASSERT_TRUE(Row({Value(-4)}).Scan(&present).has_value());
  EXPECT_EQ(present, -4);
}

// Each case scans a one-column row into a target the contract does not allow, and each must fail
// with kScanError; integer 2 is refused for bool because only 0 and 1 convert.
TEST(RowScanTest, RefusesNullAndMismatches) {
  struct Case {
    const char* name;
    Value value;
    std::function<Status(const Row&)> scan;
  };
  auto into_int = [](const Row& r) {
    int64_t v;
    return r.Scan(&v);
  };
  auto into_bool = [](const Row& r) {
    bool v;
    return r.Scan(&v);
  };
  auto into_string = [](const Row& r) {
    std::string v;
    return r.Scan(&v);
  };
  auto into_double = [](const Row& r) {
    double v;
    return r.Scan(&v);
  };
  auto into_opt_int = [](const Row& r) {
    std::optional<int64_t> v;
    return r.Scan(&v);
  };
  const Case cases[] = {
      {"NULL into int", Value(), into_int},
      {"NULL into bool", Value(), into_bool},
      {"NULL into string", Value(), into_string},
      {"NULL into double", Value(), into_double},
      {"text into int", Value("1"), into_int},
      {"real into int", Value(1.0), into_int},
      {"2 into bool", Value(2), into_bool},
      {"int into string", Value(1), into_string},
      {"text into optional int", Value("1"), into_opt_int},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.scan(Row({c.value}));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kScanError));
  }
  // Two targets for one column fail on the count before any value is converted.
  int64_t a, b;
  auto st = Row({Value(1)}).Scan(&a, &b);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kScanError));
}

}  // namespace
}  // namespace tavrin::sql
