#include "internal/platform/sqlite/group_commit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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
// The first in line spins only while the running mean of its waits is
// inside kSpin: when the writer is held for whole COMMITs (an fsync each, a
// few lone transactions in turn), the spin would burn its 200 µs and sleep
// anyway. Samples are capped so that the mean recovers within a few fast
// hand-overs once the writer is busy with short members again.
constexpr int64_t kSpinNanos = std::chrono::nanoseconds(kSpin).count();
constexpr int64_t kWaitSampleCap = 2 * kSpinNanos;

struct Waiter;

struct Group {
  Clock::time_point started;
  int members = 0;  // released savepoints that wait for the COMMIT; the holder's
  // Callers whose transactions the holder ran; woken when the group ends.
  // The holder's.
  std::vector<std::shared_ptr<Waiter>> ran;
  // The outcome has a lock of its own, so the members woken by the COMMIT do
  // not crowd the lock the next group's members take turns under.
  std::mutex mu;
  bool done = false;               // guarded by mu
  Status outcome;                  // guarded by mu
  std::condition_variable_any cv;  // members wait here for `done`
};

// A transaction handed over whole (GroupConn::RunTx): whoever holds the
// writer may run it as a member of its group, on its own thread, which
// saves the hand-over to the caller's thread and keeps the connection's data
// in one processor's cache.
struct Job {
  // Runs the transaction in `g`; false when the group ended inside it (the
  // writer has then been passed on).
  std::function<bool(const std::shared_ptr<Group>& g)> run;
};

// Shared, so that a waiter can be woken after the lock is let go: a wake-up
// is a system call, and costly in a virtual machine, so none is made by the
// holder on its way to handing the writer over.
struct Waiter {
  explicit Waiter(bool j, Job* jb = nullptr) : joinable(j), job(jb) {}
  const bool joinable;
  Job* const job;                // set: the holder may run it instead of granting the writer
  bool taken = false;            // a holder runs the job; guarded by Writer::mu_
  std::atomic<bool> ran{false};  // the job has run; set under Writer::mu_
  bool hurry = false;  // its context ended while taken: wake it once run; guarded by Writer::mu_
  std::atomic<bool> granted{false};  // set under Writer::mu_
  bool next = false;               // first in line: spins before it sleeps; guarded by Writer::mu_
  Clock::time_point first_since{};  // when `next` was set; guarded by Writer::mu_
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
    TAVRIN_ASSIGN_OR_RETURN(bool holder, Await(ctx, joinable, nullptr));
    (void)holder;  // without a job, only the writer ends the wait
    return OkStatus();
  }

  // Waits until this caller holds the writer (true), or a holder has run
  // `job` (false; the caller then waits for its group's outcome).
  Result<bool> AcquireOrRun(const Context& ctx, Job& job) { return Await(ctx, true, &job); }

  // Holder only, with no group open: makes sure a usable connection exists.
  Status EnsureConn(const Context& ctx) {
    if (conn_ && conn_->IsValid()) return OkStatus();
    conn_.reset();
    TAVRIN_ASSIGN_OR_RETURN(conn_, connector_->Connect(ctx));
    return OkStatus();
  }

 private:
  Result<bool> Await(const Context& ctx, bool joinable, Job* job) {
    std::unique_lock lock(mu_);
    if (!busy_) {
      busy_ = true;
      return true;
    }
    auto w = std::make_shared<Waiter>(joinable, job);
    w->next = queue_.empty();
    if (w->next) w->first_since = Clock::now();
    queue_.push_back(w);
    if (opts_.on_wait) {
      lock.unlock();
      opts_.on_wait();
      lock.lock();
    }
    auto over = [&] {
      return w->granted.load(std::memory_order_acquire) || w->ran.load(std::memory_order_acquire);
    };
    bool spun = false;
    auto granted = [&](Clock::time_point first_since) {
      Sample(Clock::now() - first_since);
      return true;
    };
    while (!over()) {
      if (w->next && !spun) {
        spun = true;
        if (!SpinPays()) continue;
        const Clock::time_point first_since = w->first_since;
        lock.unlock();
        auto until = Clock::now() + kSpin;
        for (unsigned i = 1; !over(); ++i) {
          if (i % 64 == 0 && (Clock::now() >= until || !ctx.Err())) break;
          thread::CpuRelax();
        }
        // The granter dequeued us under the lock and may still hold it:
        // taking it now would cost a sleep and a wake-up on both sides.
        if (w->granted.load(std::memory_order_acquire)) return granted(first_since);
        lock.lock();
        continue;
      }
      w->asleep = true;
      bool live = ctx.Wait(w->cv, lock, [&] { return over() || (w->next && !spun); });
      w->asleep = false;
      if (!live) break;
    }
    // A grant that raced with the end of the context still makes us the holder.
    if (w->granted.load(std::memory_order_relaxed)) {
      return w->next ? granted(w->first_since) : true;
    }
    if (w->taken) {
      // The job runs on the holder's thread with what this caller holds: wait
      // for it whatever the context says (its statements see the context).
      w->hurry = true;
      w->asleep = true;
      w->cv.wait(lock, [&] { return w->ran.load(std::memory_order_relaxed); });
      w->asleep = false;
      return false;
    }
    auto it = std::find(queue_.begin(), queue_.end(), w);
    bool was_first = it == queue_.begin();
    queue_.erase(it);
    WaiterPtr alert = was_first ? NextLocked() : nullptr;
    lock.unlock();
    Alert(alert);
    TAVRIN_TRY(ctx.Err());
    return Fail(Error("sqlite: writer wait ended"));  // not reached: only the context ends it
  }

 public:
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
    for (;;) {
      std::unique_lock lock(mu_);
      if (!queue_.empty() && queue_.front()->joinable && g->members < opts_.max_members &&
          Now() - g->started < opts_.max_age) {
        if (queue_.front()->job == nullptr) {
          WaiterPtr alert = GrantNextLocked();
          lock.unlock();
          Alert(alert);
          return;
        }
        // Run the next caller's transaction here instead of handing over.
        WaiterPtr w = std::move(queue_.front());
        queue_.pop_front();
        w->taken = true;
        WaiterPtr alert = NextLocked();
        lock.unlock();
        Alert(alert);
        g->ran.push_back(w);
        bool held = w->job->run(g);
        bool wake;
        {
          std::lock_guard relock(mu_);
          w->ran.store(true, std::memory_order_release);
          // Else the group's end wakes it (if the group ended inside the job,
          // that has happened already).
          wake = w->asleep && (w->hurry || !held);
        }
        if (wake) w->cv.notify_one();
        if (!held) return;
        continue;
      }
      members = g->members;
      break;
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

  // As FailGroup for a group whose transaction SQLite has already ended, but
  // the holder keeps the writer until LeaveLost: the member whose statement
  // lost the group may still have result sets open on the connection, and
  // the connection is not safe for two threads. The members waiting for the
  // outcome fail now.
  void LoseGroup(Group& g, Error err) { Publish(g, Fail(std::move(err))); }

  // Holder of a group lost by LoseGroup, once its own transaction has ended.
  void LeaveLost() {
    open_.reset();
    PassOn();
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

  bool SpinPays() const { return mean_wait_ns_.load(std::memory_order_relaxed) <= kSpinNanos; }

  // One first-in-line wait into the running mean (an eighth per sample).
  void Sample(Clock::duration waited) {
    const int64_t x = std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(), kWaitSampleCap);
    int64_t m = mean_wait_ns_.load(std::memory_order_relaxed);
    // Racing samples may lose one another's update; the mean is only a hint.
    mean_wait_ns_.store(m + (x - m) / 8, std::memory_order_relaxed);
  }

  void Finish(Group& g, Status outcome) {
    WaiterPtr alert;
    {
      // The next group first: its members need not wait for this one's wake-ups.
      std::lock_guard lock(mu_);
      open_.reset();
      alert = GrantNextLocked();
    }
    Alert(alert);
    Publish(g, std::move(outcome));
  }

  // Gives the members of `g` its outcome.
  void Publish(Group& g, Status outcome) {
    {
      std::lock_guard lock(g.mu);
      g.done = true;
      g.outcome = std::move(outcome);
      g.cv.notify_all();
    }
    // Callers whose transactions ran here sleep on their own: each is woken.
    std::lock_guard lock(mu_);
    for (const WaiterPtr& w : g.ran) {
      if (w->asleep) w->cv.notify_one();
    }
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
  // When the spin does not pay the new first sleeps on until its grant: an
  // early wake-up would only put it back to sleep.
  WaiterPtr NextLocked() {
    if (queue_.empty() || queue_.front()->next) return nullptr;
    queue_.front()->next = true;
    queue_.front()->first_since = Clock::now();
    return queue_.front()->asleep && SpinPays() ? queue_.front() : nullptr;
  }

  const std::shared_ptr<sql::Connector> connector_;
  const GroupCommitOptions opts_;
  std::unique_ptr<sql::Conn> conn_;  // the holder's

  std::mutex mu_;
  bool busy_ = false;  // someone holds the writer; false implies an empty queue
  std::deque<WaiterPtr> queue_;
  std::shared_ptr<Group> open_;  // the group whose transaction is open, if any; the holder's
  std::atomic<int64_t> mean_wait_ns_{0};  // of the first in line, until granted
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
    return JoinAsHolder(ctx, opts);
  }

  std::optional<Status> RunTx(const Context& ctx, sql::TxOptions opts,
                              const std::function<Status()>& body) override {
    if (opts.immediate || state_ != State::kIdle) return std::nullopt;
    Status result;                  // when a holder ran it: the body's outcome
    std::shared_ptr<Group> ran_in;  // the group it was released into
    Job job{[&](const std::shared_ptr<Group>& g) -> bool {
      bool held = true;
      result = EnterGroup(ctx, g, &held);
      if (!result) return held;
      result = body();
      if (result) result = ctx.Err();  // a transaction whose context has ended is not committed
      Status left = LeaveGroup(result.has_value(), &held);
      if (result) {
        result = std::move(left);
        if (result) ran_in = g;
      }
      return held;
    }};
    TAVRIN_ASSIGN_OR_RETURN(bool holder, w_->AcquireOrRun(ctx, job));
    if (!holder) {
      if (!result) return result;
      return w_->AwaitOutcome(ctx, *ran_in);
    }
    TAVRIN_TRY(JoinAsHolder(ctx, opts));
    Status st = body();
    if (st) st = ctx.Err();
    if (!st) {
      (void)Rollback();
      return st;
    }
    return Commit(ctx);
  }

 private:
  // Holder of the writer: opens the group's transaction unless one is open,
  // then the caller's savepoint in it.
  Status JoinAsHolder(const Context& ctx, sql::TxOptions opts) {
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
    bool held = true;
    Status st = EnterGroup(ctx, g, &held);
    // Without a savepoint of ours, the members before us go on.
    if (!st && held) w_->EndMember(g);
    return st;
  }

  // Opens this caller's savepoint in `g`'s transaction. On failure `held`
  // says whether this caller still holds the writer (false: the group ended).
  Status EnterGroup(const Context& ctx, const std::shared_ptr<Group>& g, bool* held) {
    if (auto r = w_->conn().Exec(ctx, kSavepoint, {}); !r) {
      *held = w_->conn().InTransaction();
      if (!*held) w_->FailGroup(*g, Ended());
      return Fail(std::move(r).error());
    }
    group_ = g;
    state_ = State::kMember;
    *held = true;
    return OkStatus();
  }

  // Ends this member's part of its group, released when `commit`, else
  // undone, without passing the writer on. `held` then says whether this
  // caller still holds the writer (false: the group ended, and the writer
  // has been passed on).
  Status LeaveGroup(bool commit, bool* held) {
    std::shared_ptr<Group> g = std::move(group_);
    bool ended = state_ == State::kEnded;
    state_ = State::kIdle;
    if (ended) {
      w_->LeaveLost();
      *held = false;
      return commit ? Fail(Ended()) : OkStatus();
    }
    *held = true;
    if (!commit) {
      *held = UndoSavepoint(g);
      return OkStatus();
    }
    sql::Conn& conn = w_->conn();
    if (!conn.InTransaction()) {
      w_->FailGroup(*g, Ended());
      *held = false;
      return Fail(Ended());
    }
    if (auto r = conn.Exec(Context::Background(), kRelease, {}); !r) {
      *held = UndoSavepoint(g);
      return Fail(std::move(r).error());
    }
    w_->AddMember(*g);
    return OkStatus();
  }

 public:
  Status Commit(const Context& ctx) override {
    switch (state_) {
      case State::kIdle:
        return Fail(Error("sqlite: no transaction is open"));
      case State::kEnded:
        state_ = State::kIdle;
        w_->LeaveLost();
        return Fail(Ended());
      case State::kAlone:
        return FinishAlone(ctx, /*commit=*/true);
      case State::kMember:
        break;
    }
    std::shared_ptr<Group> g = group_;
    bool held = true;
    Status st = LeaveGroup(/*commit=*/true, &held);
    if (held) w_->EndMember(g);
    if (!st) return st;
    return w_->AwaitOutcome(ctx, *g);
  }

  Status Rollback() override {
    switch (state_) {
      case State::kIdle:
        return OkStatus();
      case State::kEnded:
        state_ = State::kIdle;
        w_->LeaveLost();
        return OkStatus();
      case State::kAlone:
        return FinishAlone(Context::Background(), /*commit=*/false);
      case State::kMember:
        break;
    }
    std::shared_ptr<Group> g = group_;
    bool held = true;
    (void)LeaveGroup(/*commit=*/false, &held);
    if (held) w_->EndMember(g);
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
    kEnded,   // was a member of a group the database ended; holds the writer until it ends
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
  // transaction back, the group is lost. The writer moves on when this
  // member's transaction ends, after its result sets are closed.
  void ObserveFailure() {
    if (state_ != State::kMember || w_->conn().InTransaction()) return;
    std::shared_ptr<Group> g = std::move(group_);
    state_ = State::kEnded;
    w_->LoseGroup(*g, Ended());
  }

  // Undoes this member's savepoint; the others of the group go on. False
  // when that ended the group (the writer has then been passed on).
  bool UndoSavepoint(const std::shared_ptr<Group>& g) {
    sql::Conn& conn = w_->conn();
    if (!conn.InTransaction()) {
      w_->FailGroup(*g, Ended());
      return false;
    }
    auto undo = conn.Exec(Context::Background(), kRollbackTo, {});
    if (undo) undo = conn.Exec(Context::Background(), kRelease, {});
    if (!undo) {
      w_->FailGroup(*g, std::move(undo).error());
      return false;
    }
    return true;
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
