#include "internal/platform/sqlite/group_commit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sqlite/sqlite.h"

namespace tavrin::sqlite {
namespace {

using namespace std::chrono_literals;

// Statement texts the fault connector acts on.
constexpr char kInsert[] = "INSERT INTO t(id,who) VALUES(?,?)";
constexpr char kInsertFails[] = "INSERT INTO t(id,who) VALUES(?,'fails')";
constexpr char kInsertEnds[] = "INSERT INTO t(id,who) VALUES(?,'ends')";
// Waits, inside the connection, until a member before has closed its rows.
constexpr char kInsertAfterRows[] = "INSERT INTO t(id,who) VALUES(?,'after rows')";
// An insert that never ends by itself: only an interrupt stops it, and an
// interrupted write inside a transaction rolls the whole transaction back.
constexpr char kEndlessInsert[] =
    "INSERT INTO t(id,who) WITH RECURSIVE r(i) AS (SELECT 1000000 UNION ALL SELECT i+1 FROM r) "
    "SELECT i,'endless' FROM r";

// What the fault connector does, shared by every connection it makes.
struct Faults {
  std::atomic<bool> fail_commit{false};
  std::atomic<int> commits{0};  // COMMITs that returned success
  // The connection is opened without SQLite's mutex: two threads inside it
  // at once is a data race, whatever they do there.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // Lines up a member that closes its rows late with kInsertAfterRows.
  std::mutex mu;
  std::condition_variable cv;
  bool after_rows_started = false;  // guarded by mu
  bool rows_closed = false;         // guarded by mu

  void Reset() {
    fail_commit = false;
    commits = 0;
    overlapped = false;
    std::lock_guard lock(mu);
    after_rows_started = false;
    rows_closed = false;
  }
};

// Counts the threads inside the inner connection while it lives.
class Inside {
 public:
  explicit Inside(Faults& f) : f_(f) {
    if (f_.inside.fetch_add(1) != 0) f_.overlapped = true;
  }
  ~Inside() { f_.inside.fetch_sub(1); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  Faults& f_;
};

// A result set of the inner connection: stepping and closing it use the connection.
class FaultRows final : public sql::DriverRows {
 public:
  FaultRows(std::unique_ptr<sql::DriverRows> inner, Faults& f) : inner_(std::move(inner)), f_(f) {}
  ~FaultRows() override {
    Inside in(f_);
    inner_.reset();
  }
  Result<bool> Next(const Context& ctx) override {
    Inside in(f_);
    return inner_->Next(ctx);
  }
  std::vector<sql::Value> Current() const override {
    Inside in(f_);
    return inner_->Current();
  }
  std::vector<std::string> Columns() const override {
    Inside in(f_);
    return inner_->Columns();
  }
  Status Close() override {
    Inside in(f_);
    return inner_->Close();
  }

 private:
  std::unique_ptr<sql::DriverRows> inner_;
  Faults& f_;
};

// Fails kInsertFails without running it; runs kInsertEnds, then ends the
// transaction the way SQLite does on a full disk and fails; fails the COMMIT
// when asked. Notes any two threads inside the inner connection at once.
class FaultConn final : public sql::Conn {
 public:
  FaultConn(std::unique_ptr<sql::Conn> inner, Faults& f) : inner_(std::move(inner)), f_(f) {}
  ~FaultConn() override {
    Inside in(f_);
    inner_.reset();
  }
  Result<int64_t> Exec(const Context& ctx, std::string_view q, sql::Args args) override {
    Inside in(f_);
    if (q == kInsertFails) return Fail(Error(kSQLiteError, "injected statement failure"));
    if (q == kInsertAfterRows) {
      // Stays inside so that rows closed meanwhile by another thread are seen.
      std::unique_lock lock(f_.mu);
      f_.after_rows_started = true;
      f_.cv.notify_all();
      f_.cv.wait_for(lock, 30s, [&] { return f_.rows_closed; });
    }
    auto r = inner_->Exec(ctx, q, args);
    if (r && q == kInsertEnds) {
      (void)inner_->Exec(ctx, "ROLLBACK", {});
      return Fail(Error(kSQLiteError, "injected failure that ended the transaction"));
    }
    return r;
  }
  Result<std::unique_ptr<sql::DriverRows>> Query(const Context& ctx, std::string_view q,
                                                 sql::Args args) override {
    Inside in(f_);
    TAVRIN_ASSIGN_OR_RETURN(auto rows, inner_->Query(ctx, q, args));
    return std::unique_ptr<sql::DriverRows>(new FaultRows(std::move(rows), f_));
  }
  Status Begin(const Context& ctx, sql::TxOptions opts) override {
    Inside in(f_);
    return inner_->Begin(ctx, opts);
  }
  Status Commit(const Context& ctx) override {
    Inside in(f_);
    if (f_.fail_commit) return Fail(Error(kSQLiteError, "injected COMMIT failure"));
    Status st = inner_->Commit(ctx);
    if (st) ++f_.commits;
    return st;
  }
  Status Rollback() override {
    Inside in(f_);
    return inner_->Rollback();
  }
  Status Ping(const Context& ctx) override {
    Inside in(f_);
    return inner_->Ping(ctx);
  }
  bool IsValid() const override {
    Inside in(f_);
    return inner_->IsValid();
  }
  bool InTransaction() const override {
    Inside in(f_);
    return inner_->InTransaction();
  }

 private:
  std::unique_ptr<sql::Conn> inner_;
  Faults& f_;
};

class FaultConnector final : public sql::Connector {
 public:
  FaultConnector(std::unique_ptr<sql::Connector> inner, Faults& f)
      : inner_(std::move(inner)), f_(f) {}
  Result<std::unique_ptr<sql::Conn>> Connect(const Context& ctx) override {
    TAVRIN_ASSIGN_OR_RETURN(auto conn, inner_->Connect(ctx));
    return std::unique_ptr<sql::Conn>(new FaultConn(std::move(conn), f_));
  }

 private:
  std::unique_ptr<sql::Connector> inner_;
  Faults& f_;
};

const std::vector<std::string> kPragmas = {"PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL",
                                           "PRAGMA synchronous=FULL"};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "group_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string URI() const { return FileURI((dir_ / "g.db").string(), {}); }

  // A group ends at `max_members`, or when `aged` at its first hand-over.
  std::shared_ptr<sql::DB> OpenGrouped(int max_members = 64, bool aged = false) {
    GroupCommitOptions opts;
    opts.max_members = max_members;
    opts.max_age = aged ? 0s : 1h;
    opts.on_wait = [this] {
      std::lock_guard lock(mu_);
      ++waiting_;
      cv_.notify_all();
    };
    auto db = sql::DB::Open(NewGroupCommitConnector(std::make_unique<FaultConnector>(
                                                        NewConnector(URI(), kPragmas), faults_),
                                                    std::move(opts)),
                            {.max_open = 0, .max_idle = 8});
    EXPECT_TRUE(db->Exec(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT)"));
    return db;
  }

  // Waits until `n` callers in all have queued for the writer.
  void AwaitQueued(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; }));
  }

  // The ids in the file, read by a connection of its own.
  std::set<int64_t> IdsInFile() {
    auto db = sql::DB::Open(NewReadConnector(URI(), {}), {.max_open = 1});
    auto rows = db->Query(ctx_, "SELECT id FROM t");
    std::set<int64_t> out;
    EXPECT_TRUE(rows);
    if (!rows) return out;
    while (true) {
      auto next = rows->Next();
      EXPECT_TRUE(next);
      if (!next || !*next) break;
      int64_t id = 0;
      EXPECT_TRUE(rows->row().Scan(&id));
      out.insert(id);
    }
    return out;
  }

  std::filesystem::path dir_;
  Context ctx_;
  Faults faults_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;  // guarded by mu_
};

enum class Ending {
  kCommit,
  kRollback,
  kStatementFails,   // the second insert fails, the transaction stays; then rolls back
  kDuplicate,        // the second insert hits member 0's first row; then rolls back
  kEndsTransaction,  // the second insert ends SQLite's transaction; then rolls back
  kInterrupted,      // the second insert is interrupted by its context; then rolls back
  // As kInterrupted, with a result set open across the insert; closed once
  // the next member has started (or could have), then rolls back.
  kInterruptedWithRowsOpen,
};

struct Member {
  Ending ending = Ending::kCommit;
  bool immediate = false;
  bool after_rows = false;  // its first insert is kInsertAfterRows
};

// How long a member that closes its rows late gives the next member to
// start. Only a broken hand-over lets it start, so a correct one always
// waits this long.
constexpr auto kChanceToStart = 250ms;

// The endless insert with a result set open across it, closed only once
// the next member has had its chance to start.
Result<int64_t> InterruptWithRowsOpen(sql::Tx& tx, Faults& f) {
  Context ctx;
  TAVRIN_ASSIGN_OR_RETURN(sql::Rows rows, tx.Query(ctx, "SELECT id FROM t"));
  TAVRIN_ASSIGN_OR_RETURN(bool row, rows.Next());
  EXPECT_TRUE(row);  // the statement stays in the middle of its result
  Result<int64_t> ended = tx.Exec(ctx.WithTimeout(50ms), kEndlessInsert);
  EXPECT_FALSE(ended);
  {
    std::unique_lock lock(f.mu);
    f.cv.wait_for(lock, kChanceToStart, [&] { return f.after_rows_started; });
  }
  (void)rows.Close();
  {
    std::lock_guard lock(f.mu);
    f.rows_closed = true;
    f.cv.notify_all();
  }
  return ended;
}

// Member i writes rows 10*i+1 and, with its ending, 10*i+2; a failure (or
// the rollback ending) means the transaction is to be rolled back.
Status Work(int i, Member m, sql::Tx& tx, Faults& f) {
  Context ctx;
  TAVRIN_TRY(m.after_rows ? tx.Exec(ctx, kInsertAfterRows, {10 * i + 1})
                          : tx.Exec(ctx, kInsert, {10 * i + 1, "a"}));
  Result<int64_t> second = [&]() -> Result<int64_t> {
    switch (m.ending) {
      case Ending::kCommit:
      case Ending::kRollback:
        return tx.Exec(ctx, kInsert, {10 * i + 2, "b"});
      case Ending::kStatementFails:
        return tx.Exec(ctx, kInsertFails, {10 * i + 2});
      case Ending::kDuplicate:
        return tx.Exec(ctx, kInsert, {1, "dup"});
      case Ending::kEndsTransaction:
        return tx.Exec(ctx, kInsertEnds, {10 * i + 2});
      case Ending::kInterrupted:
        return tx.Exec(ctx.WithTimeout(50ms), kEndlessInsert);
      case Ending::kInterruptedWithRowsOpen:
        return InterruptWithRowsOpen(tx, f);
    }
    return 0;
  }();
  if (!second) return Fail(std::move(second).error());
  if (m.ending == Ending::kRollback) return Fail(Error("rolled back"));
  return OkStatus();
}

// Member i through Begin and Commit; true when Commit succeeded.
bool RunMember(int i, Member m, sql::Tx& tx, Faults& f) {
  if (!Work(i, m, tx, f)) {
    EXPECT_TRUE(tx.Rollback());
    return false;
  }
  return tx.Commit().has_value();
}

// How the queued members come: through Begin (the writer is handed to each
// in turn), or whole through Transact (the holder may run them itself).
enum class Way { kBegin, kTransact };

TEST_F(GroupCommitTest, MembersOfAGroupAndTheirOutcomes) {
  using E = Ending;
  struct Case {
    const char* name;
    std::vector<Member> members;  // member 0 holds the writer while the others queue
    bool fail_commit = false;
    int max_members = 64;
    std::vector<bool> want_ok;    // per member: Commit succeeded
    std::vector<bool> want_rows;  // per member: its rows are in the file
    int want_commits;
    bool aged = false;
  };
  const Case cases[] = {
      {"all commit with one COMMIT", {{}, {}, {}}, false, 64, {1, 1, 1}, {1, 1, 1}, 1},
      {"a lone transaction", {{}}, false, 64, {1}, {1}, 1},
      {"a member rolls back", {{}, {E::kRollback}, {}}, false, 64, {1, 0, 1}, {1, 0, 1}, 1},
      {"a failed statement undoes only its member",
       {{}, {E::kStatementFails}, {}},
       false,
       64,
       {1, 0, 1},
       {1, 0, 1},
       1},
      {"a later member sees an earlier one's row",
       {{}, {E::kDuplicate}, {}},
       false,
       64,
       {1, 0, 1},
       {1, 0, 1},
       1},
      {"the first member fails, the rest commit",
       {{E::kStatementFails}, {}, {}},
       false,
       64,
       {0, 1, 1},
       {0, 1, 1},
       1},
      {"every member rolls back", {{E::kRollback}, {E::kRollback}}, false, 64, {0, 0}, {0, 0}, 0},
      {"SQLite ends the transaction: the group fails, the next group commits",
       {{}, {}, {E::kEndsTransaction}, {}},
       false,
       64,
       {0, 0, 0, 1},
       {0, 0, 0, 1},
       1},
      {"an interrupt ends the transaction",
       {{}, {E::kInterrupted}, {}},
       false,
       64,
       {0, 0, 1},
       {0, 0, 1},
       1},
      {"a member's rows closed after SQLite ended its transaction: the writer waits for them",
       {{}, {E::kInterruptedWithRowsOpen}, {.after_rows = true}},
       false,
       64,
       {0, 0, 1},
       {0, 0, 1},
       1},
      {"a failed COMMIT fails every member", {{}, {}, {}}, true, 64, {0, 0, 0}, {0, 0, 0}, 0},
      {"groups are bounded", {{}, {}, {}, {}, {}}, false, 2, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, 3},
      {"groups are bounded in time", {{}, {}, {}}, false, 64, {1, 1, 1}, {1, 1, 1}, 3, true},
      {"an immediate transaction joins no group",
       {{}, {E::kCommit, true}, {}},
       false,
       64,
       {1, 1, 1},
       {1, 1, 1},
       3},
  };
  for (Way way : {Way::kBegin, Way::kTransact})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(way == Way::kBegin ? "through Begin" : "through Transact");
      TearDown();
      SetUp();
      waiting_ = 0;
      faults_.Reset();
      auto db = OpenGrouped(c.max_members, c.aged);
      faults_.fail_commit = c.fail_commit;

      const size_t n = c.members.size();
      std::vector<char> ok(n, 0);
      std::vector<int> commits_seen(n, -1);
      auto first = db->Begin(ctx_, {.immediate = c.members[0].immediate});
      ASSERT_TRUE(first);
      std::vector<std::thread> threads;
      for (size_t i = 1; i < n; ++i) {
        threads.emplace_back([&, i, way] {
          const int id = static_cast<int>(i);
          const Member m = c.members[i];
          if (way == Way::kTransact) {
            ok[i] = db->Transact(ctx_, {.immediate = m.immediate}, [&](sql::Tx& tx) {
                        return Work(id, m, tx, faults_);
                      }).has_value();
          } else {
            auto tx = db->Begin(ctx_, {.immediate = m.immediate});
            ASSERT_TRUE(tx) << tx.error().message();
            ok[i] = RunMember(id, m, **tx, faults_);
          }
          if (ok[i]) commits_seen[i] = faults_.commits;
        });
        AwaitQueued(static_cast<int>(i));  // queue order is member order
      }
      ok[0] = RunMember(0, c.members[0], **first, faults_);
      if (ok[0]) commits_seen[0] = faults_.commits;
      for (auto& t : threads) t.join();

      std::set<int64_t> ids = IdsInFile();
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("member " + std::to_string(i));
        EXPECT_EQ(ok[i] != 0, c.want_ok[i]);
        // No success before the COMMIT that holds it has returned.
        if (ok[i]) {
          EXPECT_GE(commits_seen[i], 1);
        }
        EXPECT_EQ(ids.contains(10 * i + 1), c.want_rows[i]);
        EXPECT_EQ(ids.contains(10 * i + 2), c.want_rows[i] && c.members[i].ending == E::kCommit);
      }
      EXPECT_EQ(ids.contains(1000000), false);
      EXPECT_EQ(faults_.commits, c.want_commits);
      EXPECT_FALSE(faults_.overlapped) << "two threads inside the writer connection at once";

      // The writer is usable afterwards.
      faults_.fail_commit = false;
      auto tx = db->Begin(ctx_);
      ASSERT_TRUE(tx);
      ASSERT_TRUE((*tx)->Exec(ctx_, kInsert, {999, "after"}));
      EXPECT_TRUE((*tx)->Commit());
      EXPECT_TRUE(IdsInFile().contains(999));
    }
}

TEST_F(GroupCommitTest, MembersSeeEarlierMembersAndReadersSeeOnlyTheCommit) {
  auto db = OpenGrouped();
  auto reader = sql::DB::Open(NewReadConnector(URI(), {}), {.max_open = 1});
  auto count = [&](sql::Executor& ex) {
    auto row = ex.QueryRow(ctx_, "SELECT count(*) FROM t");
    int64_t n = -1;
    EXPECT_TRUE(row && *row && (*row)->Scan(&n));
    return n;
  };
  auto first = db->Begin(ctx_);
  ASSERT_TRUE(first);
  int64_t seen_by_member = -1, seen_by_reader = -1;
  std::thread second([&] {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx);
    seen_by_member = count(**tx);
    seen_by_reader = count(*reader);
    EXPECT_TRUE((*tx)->Exec(ctx_, kInsert, {2, "b"}));
    EXPECT_TRUE((*tx)->Commit());
  });
  AwaitQueued(1);
  ASSERT_TRUE((*first)->Exec(ctx_, kInsert, {1, "a"}));
  ASSERT_TRUE((*first)->Commit());
  second.join();
  EXPECT_EQ(seen_by_member, 1);
  EXPECT_EQ(seen_by_reader, 0);
  EXPECT_EQ(count(*reader), 2);
  EXPECT_EQ(faults_.commits, 1);
}

// A caller whose context ends while it waits gives up, and a transaction
// handed over whole is then not run; one that waits on commits with the
// group, handed over whole on the holder's thread.
TEST_F(GroupCommitTest, AContextEndsOnlyItsOwnWait) {
  for (Way way : {Way::kBegin, Way::kTransact}) {
    SCOPED_TRACE(way == Way::kBegin ? "through Begin" : "through Transact");
    TearDown();
    SetUp();
    waiting_ = 0;
    faults_.commits = 0;
    auto db = OpenGrouped();
    // Inserts row `id` under `c`, the way `way` says.
    auto insert = [&, way](const Context& c, int id, std::thread::id* ran_on) -> Status {
      if (way == Way::kTransact) {
        return db->Transact(c, {}, [&](sql::Tx& tx) -> Status {
          if (ran_on != nullptr) *ran_on = std::this_thread::get_id();
          TAVRIN_TRY(tx.Exec(c, kInsert, {id, "x"}));
          return OkStatus();
        });
      }
      TAVRIN_ASSIGN_OR_RETURN(auto tx, db->Begin(c));
      TAVRIN_TRY(tx->Exec(c, kInsert, {id, "x"}));
      return tx->Commit();
    };
    auto first = db->Begin(ctx_);
    ASSERT_TRUE(first);
    auto [cancelled, cancel] = ctx_.WithCancel();
    Status gave_up;
    std::thread::id quitter_ran_on;
    std::thread quitter([&, c = cancelled] { gave_up = insert(c, 3, &quitter_ran_on); });
    AwaitQueued(1);
    std::thread::id ran_on;
    Status patient_outcome;
    std::thread patient([&] { patient_outcome = insert(ctx_, 2, &ran_on); });
    AwaitQueued(2);
    cancel();
    quitter.join();
    ASSERT_FALSE(gave_up);
    EXPECT_TRUE(gave_up.error().Is(kCanceled));
    EXPECT_EQ(quitter_ran_on, std::thread::id());  // its body never ran
    ASSERT_TRUE((*first)->Exec(ctx_, kInsert, {1, "a"}));
    ASSERT_TRUE((*first)->Commit());
    patient.join();
    EXPECT_TRUE(patient_outcome);
    if (way == Way::kTransact) {
      EXPECT_EQ(ran_on, std::this_thread::get_id());  // run by the holder, in its group
    }
    EXPECT_EQ(IdsInFile(), (std::set<int64_t>{1, 2}));
    EXPECT_EQ(faults_.commits, 1);
  }
}

TEST_F(GroupCommitTest, CloseLetsTheOpenGroupFinish) {
  auto db = OpenGrouped();
  auto first = db->Begin(ctx_);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Exec(ctx_, kInsert, {1, "a"}));
  std::thread second([&] {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx);
    EXPECT_TRUE((*tx)->Exec(ctx_, kInsert, {2, "b"}));
    EXPECT_TRUE((*tx)->Commit());
  });
  AwaitQueued(1);
  db->Close();
  EXPECT_TRUE((*first)->Commit());
  second.join();
  EXPECT_EQ(IdsInFile(), (std::set<int64_t>{1, 2}));
  EXPECT_EQ(faults_.commits, 1);
  EXPECT_FALSE(db->Begin(ctx_));
}

}  // namespace
}  // namespace tavrin::sqlite
