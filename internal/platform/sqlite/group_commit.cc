#include "internal/platform/sqlite/group_commit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

// Fixed texts: nothing of a request ever enters them.
constexpr std::string_view kSavepoint = "SAVEPOINT g";
constexpr std::string_view kRelease = "RELEASE g";
constexpr std::string_view kRollbackTo = "ROLLBACK TO g";

Error Ended() { return Error(kSQLiteError, "sqlite: the database ended the group's transaction"); }

// How long the next waiter in line waits awake for the writer before it
// sleeps. A member holds the writer for tens of microseconds; a sleeping
// successor would add a wake-up and the scheduler's latency to every hand-over,
// and the writer is the one thing every write waits for.
constexpr auto kSpin = std::chrono::microseconds(200);

struct Group {
  Clock::time_point started;
  int members = 0;  // released savepoints that wait for the COMMIT; the holder's
  // The outcome has a lock of its own, so the members woken by the COMMIT do
  // not crowd the lock the next group's members take turns under.
  std::mutex mu;
  bool done = false;               // guarded by mu
  Status outcome;                  // guarded by mu
  std::condition_variable_any cv;  // members wait here for `done`
};

// Shared, so that a waiter can be woken after the lock is let go: a wake-up
// is a system call, and costly in a virtual machine, so none is made by the
// holder on its way to handing the writer over.
struct Waiter {
  explicit Waiter(bool j) : joinable(j) {}
  const bool joinable;
  std::atomic<bool> granted{false};  // set under Writer::mu_
  bool next = false;               // first in line: spins before it sleeps; guarded by Writer::mu_
  bool asleep = false;             // in cv's wait; guarded by Writer::mu_
  std::condition_variable_any cv;  // one per waiter: a hand-over wakes one thread
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Wakes the waiter that is now first in line, if it sleeps, so that it waits
// awake for its turn. Called with no lock held.
void Alert(const WaiterPtr& w) {
  if (w) w->cv.notify_one();
}

// The shared writer. Whoever was granted it (the holder) uses conn_ without
// the lock until it passes the writer on; everything else is under mu_.
class Writer {
 public:
  Writer(std::shared_ptr<sql::Connector> connector, GroupCommitOptions opts)
      : connector_(std::move(connector)), opts_(std::move(opts)) {}

  Status Acquire(const Context& ctx, bool joinable) {
    std::unique_lock lock(mu_);
    if (!busy_) {
      busy_ = true;
      return OkStatus();
    }
    auto w = std::make_shared<Waiter>(joinable);
    w->next = queue_.empty();
    queue_.push_back(w);
    if (opts_.on_wait) {
      lock.unlock();
      opts_.on_wait();
      lock.lock();
    }
    bool spun = false;
    while (!w->granted.load(std::memory_order_acquire)) {
      if (w->next && !spun) {
        spun = true;
        lock.unlock();
        auto until = Clock::now() + kSpin;
        for (unsigned i = 1; !w->granted.load(std::memory_order_acquire); ++i) {
          if (i % 64 == 0 && (Clock::now() >= until || !ctx.Err())) break;
          thread::CpuRelax();
        }
        // The granter dequeued us under the lock and may still hold it:
        // taking it now would cost a sleep and a wake-up on both sides.
        if (w->granted.load(std::memory_order_acquire)) return OkStatus();
        lock.lock();
        continue;
      }
      w->asleep = true;
      bool live = ctx.Wait(w->cv, lock, [&] {
        return w->granted.load(std::memory_order_relaxed) || (w->next && !spun);
      });
      w->asleep = false;
      if (!live) break;
    }
    // A grant that raced with the end of the context still makes us the holder.
    if (w->granted.load(std::memory_order_relaxed)) return OkStatus();
    auto it = std::find(queue_.begin(), queue_.end(), w);
    bool was_first = it == queue_.begin();
    queue_.erase(it);
    WaiterPtr alert = was_first ? NextLocked() : nullptr;
    lock.unlock();
    Alert(alert);
    return ctx.Err();
  }

  // Holder only, with no group open: makes sure a usable connection exists.
  Status EnsureConn(const Context& ctx) {
    if (conn_ && conn_->IsValid()) return OkStatus();
    conn_.reset();
    TAVRIN_ASSIGN_OR_RETURN(conn_, connector_->Connect(ctx));
    return OkStatus();
  }

  sql::Conn& conn() { return *conn_; }

  // Holder only, as are OpenGroup and AddMember: the open group changes only
  // in the holder's hands, and a grant passes it on with the writer.
  std::shared_ptr<Group> open_group() const { return open_; }

  std::shared_ptr<Group> OpenGroup() {
    auto g = std::make_shared<Group>();
    g->started = Now();
    open_ = g;
    return g;
  }

  void AddMember(Group& g) { ++g.members; }

  // Holder with no group open: the writer goes to the next waiter.
  void PassOn() {
    WaiterPtr alert;
    {
      std::lock_guard lock(mu_);
      alert = GrantNextLocked();
    }
    Alert(alert);
  }

  // Holder of group `g` after its own transaction ended either way: the open
  // transaction goes to the next waiter that may join, or the group ends.
  void EndMember(const std::shared_ptr<Group>& g) {
    int members;
    {
      std::unique_lock lock(mu_);
      if (!queue_.empty() && queue_.front()->joinable && g->members < opts_.max_members &&
          Now() - g->started < opts_.max_age) {
        WaiterPtr alert = GrantNextLocked();
        lock.unlock();
        Alert(alert);
        return;
      }
      members = g->members;
    }
    Status st;
    if (members == 0) {
      // Nothing to keep: every member rolled back.
      (void)conn_->Rollback();
    } else {
      // Not interruptible: a COMMIT stopped half-way would leave its outcome in doubt.
      st = conn_->Commit(Context::Background());
      if (!st && conn_->InTransaction()) (void)conn_->Rollback();
    }
    Finish(*g, std::move(st));
  }

  // Holder of group `g`: the group's transaction is lost (or must be);
  // nothing of it stays in the file.
  void FailGroup(Group& g, Error err) {
    if (conn_->InTransaction()) (void)conn_->Rollback();
    Finish(g, Fail(std::move(err)));
  }

  // A member's wait for the COMMIT that holds its changes.
  Status AwaitOutcome(const Context& ctx, Group& g) {
    std::unique_lock lock(g.mu);
    if (!ctx.Wait(g.cv, lock, [&] { return g.done; })) {
      // The COMMIT has not returned yet: the outcome is unknown, not a success.
      Status st = ctx.Err();
      return Fail(Error::Wrap("sqlite: waiting for the group commit", std::move(st).error()));
    }
    return g.outcome;
  }

 private:
  Clock::time_point Now() const { return opts_.now ? opts_.now() : Clock::now(); }

  void Finish(Group& g, Status outcome) {
    WaiterPtr alert;
    {
      // The next group first: its members need not wait for this one's wake-ups.
      std::lock_guard lock(mu_);
      open_.reset();
      alert = GrantNextLocked();
    }
    Alert(alert);
    std::lock_guard lock(g.mu);
    g.done = true;
    g.outcome = std::move(outcome);
    g.cv.notify_all();
  }

  // Hands the writer to the first waiter (woken only if it sleeps: the first
  // in line waits awake) and answers the new first in line, to be Alerted
  // once the lock is let go.
  WaiterPtr GrantNextLocked() {
    if (queue_.empty()) {
      busy_ = false;
      return nullptr;
    }
    WaiterPtr w = std::move(queue_.front());
    queue_.pop_front();
    w->granted.store(true, std::memory_order_release);
    if (w->asleep) w->cv.notify_one();
    return NextLocked();
  }

  // Marks the first in line as next; answers it if it sleeps and so needs an Alert.
  WaiterPtr NextLocked() {
    if (queue_.empty() || queue_.front()->next) return nullptr;
    queue_.front()->next = true;
    return queue_.front()->asleep ? queue_.front() : nullptr;
  }

  const std::shared_ptr<sql::Connector> connector_;
  const GroupCommitOptions opts_;
  std::unique_ptr<sql::Conn> conn_;  // the holder's

  std::mutex mu_;
  bool busy_ = false;  // someone holds the writer; false implies an empty queue
  std::deque<WaiterPtr> queue_;
  std::shared_ptr<Group> open_;  // the group whose transaction is open, if any; the holder's
};

// Passes the writer on when a statement outside any transaction finishes.
class ExclusiveRows final : public sql::DriverRows {
 public:
  ExclusiveRows(std::shared_ptr<Writer> w, std::unique_ptr<sql::DriverRows> rows)
      : w_(std::move(w)), rows_(std::move(rows)) {}
  ~ExclusiveRows() override { (void)Close(); }

  Result<bool> Next(const Context& ctx) override { return rows_->Next(ctx); }
  std::vector<sql::Value> Current() const override { return rows_->Current(); }
  Status Close() override {
    if (!rows_) return OkStatus();
    Status st = rows_->Close();
    rows_.reset();
    w_->PassOn();
    return st;
  }

 private:
  std::shared_ptr<Writer> w_;
  std::unique_ptr<sql::DriverRows> rows_;
};

class GroupConn final : public sql::Conn {
 public:
  explicit GroupConn(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  ~GroupConn() override { (void)Rollback(); }
  GroupConn(const GroupConn&) = delete;
  GroupConn& operator=(const GroupConn&) = delete;

  Result<int64_t> Exec(const Context& ctx, std::string_view query, sql::Args args) override {
    if (state_ == State::kIdle) {
      TAVRIN_TRY(AcquireAlone(ctx));
      auto r = w_->conn().Exec(ctx, query, args);
      w_->PassOn();
      return r;
    }
    TAVRIN_TRY(CheckOpen());
    auto r = w_->conn().Exec(ctx, query, args);
    if (!r) ObserveFailure();
    return r;
  }

  Result<std::unique_ptr<sql::DriverRows>> Query(const Context& ctx, std::string_view query,
                                                 sql::Args args) override {
    if (state_ == State::kIdle) {
      TAVRIN_TRY(AcquireAlone(ctx));
      auto rows = w_->conn().Query(ctx, query, args);
      if (!rows) {
        w_->PassOn();
        return rows;
      }
      return std::unique_ptr<sql::DriverRows>(new ExclusiveRows(w_, std::move(*rows)));
    }
    TAVRIN_TRY(CheckOpen());
    auto rows = w_->conn().Query(ctx, query, args);
    if (!rows) ObserveFailure();
    return rows;
  }

  Status Begin(const Context& ctx, sql::TxOptions opts) override {
    if (state_ != State::kIdle) return Fail(Error("sqlite: a transaction is already open"));
    if (opts.immediate) {
      TAVRIN_TRY(AcquireAlone(ctx));
      if (auto st = w_->conn().Begin(ctx, opts); !st) {
        (void)w_->conn().Rollback();
        w_->PassOn();
        return st;
      }
      state_ = State::kAlone;
      return OkStatus();
    }

    TAVRIN_TRY(w_->Acquire(ctx, /*joinable=*/true));
    std::shared_ptr<Group> g = w_->open_group();
    if (!g) {
      if (auto st = w_->EnsureConn(ctx); !st) {
        w_->PassOn();
        return st;
      }
      if (auto st = w_->conn().Begin(ctx, opts); !st) {
        (void)w_->conn().Rollback();
        w_->PassOn();
        return st;
      }
      g = w_->OpenGroup();
    }
    if (auto r = w_->conn().Exec(ctx, kSavepoint, {}); !r) {
      // No savepoint of ours exists; the members before us go on.
      if (w_->conn().InTransaction()) {
        w_->EndMember(g);
      } else {
        w_->FailGroup(*g, Ended());
      }
      return Fail(std::move(r).error());
    }
    group_ = std::move(g);
    state_ = State::kMember;
    return OkStatus();
  }

  Status Commit(const Context& ctx) override {
    switch (state_) {
      case State::kIdle:
        return Fail(Error("sqlite: no transaction is open"));
      case State::kEnded:
        state_ = State::kIdle;
        return Fail(Ended());
      case State::kAlone:
        return FinishAlone(ctx, /*commit=*/true);
      case State::kMember:
        break;
    }
    std::shared_ptr<Group> g = std::move(group_);
    state_ = State::kIdle;
    sql::Conn& conn = w_->conn();
    if (!conn.InTransaction()) {
      w_->FailGroup(*g, Ended());
      return Fail(Ended());
    }
    if (auto r = conn.Exec(Context::Background(), kRelease, {}); !r) {
      UndoMember(g);
      return Fail(std::move(r).error());
    }
    w_->AddMember(*g);
    w_->EndMember(g);
    return w_->AwaitOutcome(ctx, *g);
  }

  Status Rollback() override {
    switch (state_) {
      case State::kIdle:
        return OkStatus();
      case State::kEnded:
        state_ = State::kIdle;
        return OkStatus();
      case State::kAlone:
        return FinishAlone(Context::Background(), /*commit=*/false);
      case State::kMember:
        break;
    }
    std::shared_ptr<Group> g = std::move(group_);
    state_ = State::kIdle;
    UndoMember(g);
    return OkStatus();
  }

  Status Ping(const Context& ctx) override {
    if (state_ != State::kIdle) return w_->conn().Ping(ctx);
    TAVRIN_TRY(AcquireAlone(ctx));
    Status st = w_->conn().Ping(ctx);
    w_->PassOn();
    return st;
  }

  Status ResetSession(const Context& ctx) override {
    (void)ctx;
    return Rollback();
  }

  bool InTransaction() const override {
    return state_ == State::kMember || state_ == State::kAlone;
  }

 private:
  enum class State {
    kIdle,    // not holding the writer
    kAlone,   // holding it for a transaction of its own
    kMember,  // holding it inside group_'s transaction, savepoint open
    kEnded,   // was a member of a group the database ended; writer passed on
  };

  // Takes the writer for a statement or transaction that joins no group.
  Status AcquireAlone(const Context& ctx) {
    TAVRIN_TRY(w_->Acquire(ctx, /*joinable=*/false));
    if (auto st = w_->EnsureConn(ctx); !st) {
      w_->PassOn();
      return st;
    }
    return OkStatus();
  }

  // Ends a transaction of its own and passes the writer on.
  Status FinishAlone(const Context& ctx, bool commit) {
    Status st = commit ? w_->conn().Commit(ctx) : w_->conn().Rollback();
    if (!st && commit) (void)w_->conn().Rollback();
    state_ = State::kIdle;
    w_->PassOn();
    return st;
  }

  // A member's statement must not run once the group's transaction is gone:
  // it would commit on its own.
  Status CheckOpen() {
    if (state_ == State::kEnded) return Fail(Ended());
    if (state_ == State::kMember && !w_->conn().InTransaction()) {
      ObserveFailure();
      return Fail(Ended());
    }
    return OkStatus();
  }

  // After a member's statement failed: if SQLite rolled the whole
  // transaction back, the group is lost and the writer moves on now.
  void ObserveFailure() {
    if (state_ != State::kMember || w_->conn().InTransaction()) return;
    std::shared_ptr<Group> g = std::move(group_);
    state_ = State::kEnded;
    w_->FailGroup(*g, Ended());
  }

  // Undoes this member's savepoint; the others of the group go on.
  void UndoMember(const std::shared_ptr<Group>& g) {
    sql::Conn& conn = w_->conn();
    if (!conn.InTransaction()) {
      w_->FailGroup(*g, Ended());
      return;
    }
    auto undo = conn.Exec(Context::Background(), kRollbackTo, {});
    if (undo) undo = conn.Exec(Context::Background(), kRelease, {});
    if (!undo) {
      w_->FailGroup(*g, std::move(undo).error());
      return;
    }
    w_->EndMember(g);
  }

  const std::shared_ptr<Writer> w_;
  State state_ = State::kIdle;
  std::shared_ptr<Group> group_;
};

// The writer lives as long as some handle onto it: closing the pool's last
// handle closes the connection, as closing a plain pool would.
class GroupConnector final : public sql::Connector {
 public:
  GroupConnector(std::unique_ptr<sql::Connector> writer, GroupCommitOptions opts)
      : writer_(std::move(writer)), opts_(std::move(opts)) {}

  Result<std::unique_ptr<sql::Conn>> Connect(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    std::lock_guard lock(mu_);
    std::shared_ptr<Writer> w = current_.lock();
    if (!w) {
      w = std::make_shared<Writer>(writer_, opts_);
      current_ = w;
    }
    return std::unique_ptr<sql::Conn>(new GroupConn(std::move(w)));
  }

 private:
  const std::shared_ptr<sql::Connector> writer_;
  const GroupCommitOptions opts_;
  std::mutex mu_;
  std::weak_ptr<Writer> current_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<sql::Connector> NewGroupCommitConnector(std::unique_ptr<sql::Connector> writer,
                                                        GroupCommitOptions opts) {
  return std::make_unique<GroupConnector>(std::move(writer), std::move(opts));
}

}  // namespace tavrin::sqlite
