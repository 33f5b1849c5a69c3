/*
 * Pools driver connections and scans columns into typed values. DB::Acquire hands out a ConnLease
 * holding a shared_ptr back to the pool; the lease's destructor returns its connection through
 * DB::Release, either to the idle list or closed, depending on whether an error marked it broken.
 * A Rows made by DB owns its lease until it finishes, while a transaction's Rows register in
 * Tx::open_rows_ and are closed when the transaction ends. A DB opened with `reads` sends queries
 * to that pool first and falls back to its own when the read pool refuses a writing statement.
 */
#include "internal/platform/sql/sql.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tavrin::sql {

const ErrorKind kScanError{"sql: scan error"};
const ErrorKind kClosed{"sql: database is closed"};
const ErrorKind kTxDone{"sql: transaction has already been committed or rolled back"};
const ErrorKind kBadConn{"sql: bad connection"};
const ErrorKind kConstraint{"sql: constraint failed"};
const ErrorKind kNotReadOnly{"sql: the statement writes"};

namespace {

using SteadyClock = std::chrono::steady_clock;

// For example, a text column at index 2 read into an integer gives the message "sql: scan column
// 2: not an integer" under kScanError.
Error ScanFailure(size_t i, std::string_view what) {
  return Error(kScanError, "sql: scan column " + std::to_string(i) + ": " + std::string(what));
}

// True when the connection must not go back to the pool after `err`.
bool Breaks(const Error& err) { return err.Is(kBadConn); }

}  // namespace

// ---- Row ----

Status Row::ScanOne(size_t i, int64_t* out) const {
  // A bool column reads as 1 or 0. NULL is reported apart from a wrong type, since NULL is handled
  // only by the optional overloads.
  const auto& v = columns_[i].variant();
  if (const auto* n = std::get_if<int64_t>(&v)) {
    *out = *n;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    *out = *b ? 1 : 0;
  } else if (columns_[i].is_null()) {
    return Fail(ScanFailure(i, "NULL into a non-optional integer"));
  } else {
    return Fail(ScanFailure(i, "not an integer"));
  }
  return OkStatus();
}

Status Row::ScanOne(size_t i, double* out) const {
  const auto& v = columns_[i].variant();
  // An integer column widens to double, so a stored 3 reads as 3.0.
  if (const auto* d = std::get_if<double>(&v)) {
    *out = *d;
  } else if (const auto* n = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*n);
  } else if (columns_[i].is_null()) {
    return Fail(ScanFailure(i, "NULL into a non-optional real"));
  } else {
    return Fail(ScanFailure(i, "not a real"));
  }
  return OkStatus();
}

Status Row::ScanOne(size_t i, bool* out) const {
  const auto& v = columns_[i].variant();
  // An integer reads as a boolean only when it is 0 or 1; a 2 fails with "not a boolean".
  if (const auto* b = std::get_if<bool>(&v)) {
    *out = *b;
  } else if (const auto* n = std::get_if<int64_t>(&v); n != nullptr && (*n == 0 || *n == 1)) {
    *out = *n == 1;
  } else if (columns_[i].is_null()) {
    return Fail(ScanFailure(i, "NULL into a non-optional boolean"));
  } else {
    return Fail(ScanFailure(i, "not a boolean"));
  }
  return OkStatus();
}

Status Row::ScanOne(size_t i, std::string* out) const {
  const auto& v = columns_[i].variant();
  if (const auto* s = std::get_if<std::string>(&v)) {
    *out = *s;
  } else if (columns_[i].is_null()) {
    return Fail(ScanFailure(i, "NULL into a non-optional text"));
  } else {
    return Fail(ScanFailure(i, "not a text"));
  }
  return OkStatus();
}

namespace {

// NULL clears the optional without calling `scan`; any other value goes through the plain overload
// with its rules and errors, and `*out` stays as it was when that fails.
template <typename T, typename ScanFn>
Status ScanOptional(const Value& v, std::optional<T>* out, ScanFn scan) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  T value{};
  TAVRIN_TRY(scan(&value));
  *out = std::move(value);
  return OkStatus();
}

}  // namespace

Status Row::ScanOne(size_t i, std::optional<int64_t>* out) const {
  return ScanOptional(columns_[i], out, [&](int64_t* v) { return ScanOne(i, v); });
}
Status Row::ScanOne(size_t i, std::optional<bool>* out) const {
  return ScanOptional(columns_[i], out, [&](bool* v) { return ScanOne(i, v); });
}
Status Row::ScanOne(size_t i, std::optional<double>* out) const {
  return ScanOptional(columns_[i], out, [&](double* v) { return ScanOne(i, v); });
}
Status Row::ScanOne(size_t i, std::optional<std::string>* out) const {
  return ScanOptional(columns_[i], out, [&](std::string* v) { return ScanOne(i, v); });
}

// ---- Pool internals ----

struct DB::Pooled {
  std::unique_ptr<Conn> conn;
  // The creation time, taken from DB::Now, is what max_lifetime is measured against.
  SteadyClock::time_point created;
};

class ConnLease {
 public:
  ConnLease(std::shared_ptr<DB> db, std::unique_ptr<DB::Pooled> pooled)
      : db_(std::move(db)), pooled_(std::move(pooled)) {}
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  // The connection goes back as reusable only when no error marked it broken and the driver still
  // reports it valid; otherwise Release closes it and lowers the open count.
  ~ConnLease() {
    bool reusable = !broken_ && pooled_->conn->IsValid();
    db_->Release(std::move(pooled_), reusable);
  }

  Conn& conn() { return *pooled_->conn; }
  void MarkBroken() { broken_ = true; }
  // Marks the lease broken when `err` says the connection is unusable.
  void Observe(const Error& err) {
    if (Breaks(err)) broken_ = true;
  }

 private:
  std::shared_ptr<DB> db_;  // keeps the pool alive while a connection is out
  std::unique_ptr<DB::Pooled> pooled_;
  bool broken_ = false;
};

// ---- Rows ----

struct Rows::Impl {
  std::unique_ptr<ConnLease> lease;  // null for a transaction's result set
  Tx* tx = nullptr;                  // the owning transaction, if any
  std::unique_ptr<DriverRows> rows;
  Context ctx;
  bool tx_ended = false;  // closed because its transaction ended first

  // Finishes the statement and gives the connection back (or unregisters
  // from the transaction). Idempotent.
  Status Finish() {
    Status st;
    if (rows) {
      st = rows->Close();
      rows.reset();
      // A failed close on a pooled lease can mark the connection broken before the lease is
      // released a few lines below.
      if (!st && lease) lease->Observe(st.error());
    }
    if (tx) {
      auto& open = tx->open_rows_;
      // Unregistering is what lets Tx::CloseOpenRows' loop end, since that loop runs until the
      // list is empty.
      open.erase(std::remove(open.begin(), open.end(), this), open.end());
      tx = nullptr;
    }
    // Dropping the lease here gives the connection back as soon as the rows end, not only when the
    // Rows object is destroyed.
    lease.reset();
    return st;
  }
  ~Impl() { (void)Finish(); }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

Result<bool> Rows::Next() {
  // A moved-from Rows has no impl and reads as exhausted.
  if (!impl_) return false;
  // This check comes before the one on `rows`, which Finish has already reset; it keeps a Rows cut
  // short by its transaction distinct from one that simply ended.
  if (impl_->tx_ended) return Fail(kTxDone);
  if (!impl_->rows) return false;
  auto next = impl_->rows->Next(impl_->ctx);
  if (!next) {
    // The error is observed before Finish, because Finish releases the lease.
    if (impl_->lease) impl_->lease->Observe(next.error());
    (void)impl_->Finish();
    return Fail(std::move(next).error());
  }
  if (!*next) {
    row_ = Row();
    // At the end of the rows the statement is finished, so a close error comes back as Next's
    // error instead of false.
    TAVRIN_TRY(impl_->Finish());
    return false;
  }
  row_ = Row(impl_->rows->Current());
  return true;
}

std::vector<std::string> Rows::Columns() const {
  if (!impl_ || !impl_->rows) return {};
  return impl_->rows->Columns();
}

Status Rows::Close() {
  if (!impl_) return OkStatus();
  return impl_->Finish();
}

// ---- Executor ----

Result<Rows> Executor::Query(const Context& ctx, std::string_view query,
                             std::initializer_list<Value> args) {
  return Query(ctx, query, Args(args.begin(), args.size()));
}

namespace {

// Reads the first row of `rows`, then finishes the statement: an unfinished
// statement (an upsert with RETURNING, say) would keep its write open.
Result<std::optional<Row>> FirstRow(DriverRows& rows, const Context& ctx) {
  auto next = rows.Next(ctx);
  if (!next) {
    (void)rows.Close();
    return Fail(std::move(next).error());
  }
  std::optional<Row> row;
  // No row gives an empty optional, not an error.
  if (*next) row.emplace(rows.Current());
  TAVRIN_TRY(rows.Close());
  return row;
}

}  // namespace

// ---- Batches ----

Result<int64_t> Conn::ExecBatch(const Context& ctx, std::string_view query, size_t width,
                                Args values) {
  int64_t changed = 0;
  // Runs one Exec for each whole row and sums the change counts; for example, width 2 with 6
  // values runs Exec on values [0,2), [2,4) and [4,6).
  for (size_t i = 0; i + width <= values.size(); i += width) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t n, Exec(ctx, query, values.subspan(i, width)));
    changed += n;
  }
  return changed;
}

// Runs the statements in order, collecting every row of each; it stops after the first failure, so
// only the last outcome can be an error and the statements after it get no outcome.
std::vector<Outcome> Conn::Pipeline(const Context& ctx, std::span<const Statement> statements) {
  std::vector<Outcome> outcomes;
  for (const Statement& s : statements) {
    outcomes.push_back([&]() -> Outcome {
      TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<DriverRows> cursor, Query(ctx, s.query, s.args));
      std::vector<Row> rows;
      for (;;) {
        auto next = cursor->Next(ctx);
        if (!next) {
          (void)cursor->Close();
          return Fail(std::move(next).error());
        }
        if (!*next) break;
        rows.emplace_back(cursor->Current());
      }
      TAVRIN_TRY(cursor->Close());
      return rows;
    }());
    if (!outcomes.back()) break;
  }
  return outcomes;
}

namespace {

Status CheckBatch(size_t width, Args values) {
  // A zero width is refused, since ExecBatch's loop would never advance; otherwise the count must
  // divide evenly, so 7 values of width 3 are refused.
  if (width == 0 || values.size() % width != 0) {
    return Fail(Error("sql: batch of " + std::to_string(values.size()) +
                      " values is not whole rows of " + std::to_string(width)));
  }
  return OkStatus();
}

}  // namespace

// ---- Tx ----

Tx::Tx(std::unique_ptr<ConnLease> lease, Context ctx, TxOptions opts)
    : lease_(std::move(lease)), ctx_(std::move(ctx)), opts_(opts) {}

Tx::~Tx() {
  // A transaction that was neither committed nor rolled back is rolled back when it is destroyed.
  if (!done_) (void)Finish(false);
}

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view query, Args args) {
  if (done_) return Fail(kTxDone);
  auto r = lease_->conn().Exec(ctx, query, args);
  if (!r) lease_->Observe(r.error());
  return r;
}

Result<std::optional<Row>> Tx::QueryRow(const Context& ctx, std::string_view query, Args args) {
  if (done_) return Fail(kTxDone);
  auto rows = lease_->conn().Query(ctx, query, args);
  if (!rows) {
    lease_->Observe(rows.error());
    return Fail(std::move(rows).error());
  }
  auto row = FirstRow(**rows, ctx);
  if (!row) lease_->Observe(row.error());
  return row;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view query, Args args) {
  if (done_) return Fail(kTxDone);
  auto rows = lease_->conn().Query(ctx, query, args);
  if (!rows) {
    lease_->Observe(rows.error());
    return Fail(std::move(rows).error());
  }
  auto impl = std::make_unique<Rows::Impl>();
  // The Rows points back to this Tx, and CloseOpenRows closes it before the transaction ends.
  impl->tx = this;
  impl->rows = std::move(*rows);
  impl->ctx = ctx;
  open_rows_.push_back(impl.get());
  return Rows(std::move(impl));
}

Result<int64_t> Tx::ExecBatch(const Context& ctx, std::string_view query, size_t width,
                              Args values) {
  if (done_) return Fail(kTxDone);
  TAVRIN_TRY(CheckBatch(width, values));
  auto r = lease_->conn().ExecBatch(ctx, query, width, values);
  if (!r) lease_->Observe(r.error());
  return r;
}

std::vector<Outcome> Tx::Pipeline(const Context& ctx, std::span<const Statement> statements) {
  std::vector<Outcome> outcomes;
  if (done_) {
    outcomes.push_back(Fail(kTxDone));
    return outcomes;
  }
  outcomes = lease_->conn().Pipeline(ctx, statements);
  // Only the last outcome can be a failure, so it is the only one checked for a broken connection.
  if (!outcomes.empty() && !outcomes.back()) lease_->Observe(outcomes.back().error());
  return outcomes;
}

void Tx::CloseOpenRows() {
  // Finish removes each entry from open_rows_, so taking back() each round empties the list.
  while (!open_rows_.empty()) {
    Rows::Impl* rows = open_rows_.back();
    // With tx_ended set, a later Next on these rows fails with kTxDone.
    rows->tx_ended = true;
    (void)rows->Finish();
  }
}

Status Tx::Commit() {
  if (done_) return Fail(kTxDone);
  return Finish(true);
}

Status Tx::Rollback() {
  if (done_) return Fail(kTxDone);
  return Finish(false);
}

// Ends the transaction without Commit or Rollback, for when the driver ran it through RunTx or
// Begin failed: it closes open rows, marks the connection broken when the outcome says so, and
// gives the connection back.
void Tx::Ended(const Status& outcome) {
  done_ = true;
  CloseOpenRows();
  if (!outcome) lease_->Observe(outcome.error());
  lease_.reset();
}

Status Tx::Finish(bool commit) {
  // done_ is set first, so every later call fails with kTxDone even when the commit or rollback
  // below fails.
  done_ = true;
  CloseOpenRows();
  Conn& conn = lease_->conn();
  Status st;
  if (commit) {
    // A transaction whose context has ended is not committed.
    st = ctx_.Err();
    if (st) st = conn.Commit(ctx_);
    if (!st) {
      lease_->Observe(st.error());
      // A failed COMMIT may leave the transaction open; end it before reuse.
      if (!conn.Rollback()) lease_->MarkBroken();
    }
  } else {
    st = conn.Rollback();
    // A connection whose rollback failed may still be inside the transaction, so it is closed
    // rather than pooled.
    if (!st) lease_->MarkBroken();
  }
  // Releasing the lease here gives the connection back now rather than when the Tx is destroyed.
  lease_.reset();
  return st;
}

// ---- DB ----

DB::DB(std::unique_ptr<Connector> connector, PoolOptions opts)
    : connector_(std::move(connector)), opts_(std::move(opts)) {}

std::shared_ptr<DB> DB::Open(std::unique_ptr<Connector> connector, PoolOptions opts) {
  // Every DB lives in a shared_ptr because each lease calls shared_from_this to keep its pool
  // alive.
  return std::shared_ptr<DB>(new DB(std::move(connector), std::move(opts)));
}

std::shared_ptr<DB> DB::Open(std::unique_ptr<Connector> connector, PoolOptions opts,
                             std::shared_ptr<DB> reads) {
  auto db = Open(std::move(connector), std::move(opts));
  db->reads_ = std::move(reads);
  return db;
}

DB::~DB() { Close(); }

// A clock set in opts_.now replaces the steady clock.
SteadyClock::time_point DB::Now() const { return opts_.now ? opts_.now() : SteadyClock::now(); }

bool DB::Expired(const Pooled& p, SteadyClock::time_point now) const {
  // A max_lifetime of zero or less means no expiry; with 30 minutes, a connection expires exactly
  // 30 minutes after it was created, since the test is >=.
  return opts_.max_lifetime > SteadyClock::duration::zero() &&
         now - p.created >= opts_.max_lifetime;
}

Result<std::unique_ptr<ConnLease>> DB::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(kClosed);
    if (auto st = ctx.Err(); !st) {
      // A release wakes one waiter; one that gives up hands the wake-up on.
      cv_.notify_one();
      // This thread is no longer counted in waiting_, so idle connections that were kept past
      // max_idle for it are trimmed.
      TrimIdle(lock);
      return Fail(std::move(st).error());
    }

    while (!idle_.empty()) {
      // Most recently used first: the others age out sooner.
      std::unique_ptr<Pooled> p = std::move(idle_.back());
      idle_.pop_back();
      // Expired or invalid idle connections are closed and counted out. The lock is dropped while
      // closing, so the pool may have been closed in the meantime.
      if (Expired(*p, Now()) || !p->conn->IsValid()) {
        --open_;
        lock.unlock();
        p.reset();
        lock.lock();
        if (closed_) return Fail(kClosed);
        continue;
      }
      // The connection is counted as in use before the lock is dropped, so stats show it during
      // the session reset.
      ++in_use_;
      lock.unlock();
      if (auto st = p->conn->ResetSession(ctx); !st) {
        p.reset();
        lock.lock();
        --open_;
        --in_use_;
        // A failed reset frees an open slot, which any waiter may take.
        cv_.notify_all();
        if (closed_) return Fail(kClosed);
        // A context that ended during the reset ends the acquisition.
        TAVRIN_TRY(ctx.Err());
        continue;
      }
      return std::make_unique<ConnLease>(shared_from_this(), std::move(p));
    }

    // A max_open of zero or less means no cap. The slot is reserved in open_ and in_use_ before
    // connecting without the lock, so acquirers racing here cannot pass max_open.
    if (opts_.max_open <= 0 || open_ < opts_.max_open) {
      ++open_;
      ++in_use_;
      lock.unlock();
      auto conn = connector_->Connect(ctx);
      if (!conn) {
        lock.lock();
        --open_;
        --in_use_;
        // A failed connect gives its reserved slot back to any waiter.
        cv_.notify_all();
        return Fail(std::move(conn).error());
      }
      auto p = std::make_unique<Pooled>();
      p->conn = std::move(*conn);
      p->created = Now();
      return std::make_unique<ConnLease>(shared_from_this(), std::move(p));
    }

    // However the wait ends, the checks at the top of the loop tell a closed
    // pool from an ended context.
    ++waiting_;
    (void)ctx.Wait(cv_, lock, [&] { return closed_ || !idle_.empty() || open_ < opts_.max_open; });
    --waiting_;
  }
}

void DB::Release(std::unique_ptr<Pooled> conn, bool reusable) {
  std::unique_lock lock(mu_);
  // Each release ends one use, whether the connection is kept or closed.
  --in_use_;
  // A waiter takes a reusable connection even past max_idle: connecting anew
  // costs far more than handing this one on.
  if (reusable && !closed_ && !Expired(*conn, Now()) &&
      static_cast<int>(idle_.size()) < opts_.max_idle + waiting_) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  // One connection came free: waking every waiter would only make them fight
  // for the lock (hundreds of request threads wait on a one-connection store).
  cv_.notify_one();
  lock.unlock();
  // `conn` is empty when it went to the idle list; otherwise destroying it here closes the
  // connection.
  conn.reset();  // closes outside the lock
}

void DB::TrimIdle(std::unique_lock<std::mutex>& lock) {
  // Keeps only max_idle connections once no waiter is left to take the ones
  // handed on past it.
  std::vector<std::unique_ptr<Pooled>> extra;
  // A negative max_idle counts as 0; for example, with max_idle 2, no waiters and 4 idle, the two
  // at the front are closed.
  while (static_cast<int>(idle_.size()) > std::max(opts_.max_idle, 0) + waiting_) {
    // The front holds the least recently used, since Acquire takes from the back.
    extra.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
  if (extra.empty()) return;
  lock.unlock();
  extra.clear();  // closes outside the lock
  lock.lock();
}

Result<int64_t> DB::Exec(const Context& ctx, std::string_view query, Args args) {
  TAVRIN_ASSIGN_OR_RETURN(auto lease, Acquire(ctx));
  auto r = lease->conn().Exec(ctx, query, args);
  if (!r) lease->Observe(r.error());
  return r;
}

Result<std::optional<Row>> DB::QueryRow(const Context& ctx, std::string_view query, Args args) {
  if (reads_) {
    auto row = reads_->QueryRow(ctx, query, args);
    // Any result other than a kNotReadOnly refusal comes from the read pool, other errors
    // included; only a writing statement falls through to this pool.
    if (row || !row.error().Is(kNotReadOnly)) return row;
  }
  TAVRIN_ASSIGN_OR_RETURN(auto lease, Acquire(ctx));
  auto rows = lease->conn().Query(ctx, query, args);
  if (!rows) {
    lease->Observe(rows.error());
    return Fail(std::move(rows).error());
  }
  auto row = FirstRow(**rows, ctx);
  rows->reset();
  if (!row) lease->Observe(row.error());
  return row;
}

Result<Rows> DB::Query(const Context& ctx, std::string_view query, Args args) {
  if (reads_) {
    auto rows = reads_->Query(ctx, query, args);
    if (rows || !rows.error().Is(kNotReadOnly)) return rows;
  }
  TAVRIN_ASSIGN_OR_RETURN(auto lease, Acquire(ctx));
  auto rows = lease->conn().Query(ctx, query, args);
  if (!rows) {
    lease->Observe(rows.error());
    return Fail(std::move(rows).error());
  }
  auto impl = std::make_unique<Rows::Impl>();
  impl->rows = std::move(*rows);
  // The Rows owns the lease, so the connection goes back when the rows end or are closed.
  impl->lease = std::move(lease);
  impl->ctx = ctx;
  return Rows(std::move(impl));
}

Result<int64_t> DB::ExecBatch(const Context& ctx, std::string_view query, size_t width,
                              Args values) {
  // The batch is checked before Acquire, so a malformed batch takes no connection.
  TAVRIN_TRY(CheckBatch(width, values));
  TAVRIN_ASSIGN_OR_RETURN(auto lease, Acquire(ctx));
  auto r = lease->conn().ExecBatch(ctx, query, width, values);
  if (!r) lease->Observe(r.error());
  return r;
}

Result<std::unique_ptr<Tx>> DB::Begin(const Context& ctx, TxOptions opts) {
  TAVRIN_ASSIGN_OR_RETURN(auto lease, Acquire(ctx));
  if (auto st = lease->conn().Begin(ctx, opts); !st) {
    lease->Observe(st.error());
    return Fail(std::move(st).error());
  }
  return std::unique_ptr<Tx>(new Tx(std::move(lease), ctx, opts));
}

Status DB::Transact(const Context& ctx, TxOptions opts, const std::function<Status(Tx&)>& body) {
  TAVRIN_ASSIGN_OR_RETURN(auto lease, Acquire(ctx));
  Conn& conn = lease->conn();
  Tx tx(std::move(lease), ctx, opts);
  // A driver may run the whole transaction itself through RunTx, calling the body; an empty result
  // means it did not, and the code below runs Begin, the body, and the commit or rollback here.
  std::optional<Status> driven = conn.RunTx(ctx, opts, [&]() -> Status {
    Status st = body(tx);
    tx.CloseOpenRows();  // none may outlive the transaction's end
    return st;
  });
  if (driven) {
    tx.Ended(*driven);
    return *driven;
  }
  if (auto st = conn.Begin(ctx, opts); !st) {
    // Begin failed, so no transaction is open: Ended records the end and gives the connection back
    // without a rollback.
    tx.Ended(st);
    return st;
  }
  if (auto st = body(tx); !st) {
    (void)tx.Rollback();
    return st;
  }
  return tx.Commit();
}

Status DB::Ping(const Context& ctx) {
  // The read pool is pinged first, and its failure ends the check before a main connection is
  // taken.
  if (reads_) TAVRIN_TRY(reads_->Ping(ctx));
  TAVRIN_ASSIGN_OR_RETURN(auto lease, Acquire(ctx));
  auto st = lease->conn().Ping(ctx);
  if (!st) lease->Observe(st.error());
  return st;
}

void DB::Close() {
  std::deque<std::unique_ptr<Pooled>> idle;
  {
    std::lock_guard lock(mu_);
    // With closed_ set, waiters and later Acquire calls fail with kClosed, and connections still
    // out are closed by Release when they come back.
    closed_ = true;
    idle.swap(idle_);
    // Only idle connections are counted out here; leased ones leave the count in Release.
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  // Readers first: the file's last connection removes the WAL only when it
  // is the writer, which a read-only connection cannot do.
  if (reads_) reads_->Close();
  idle.clear();  // closes outside the lock
}

DB::Stats DB::stats() const {
  std::lock_guard lock(mu_);
  // The counts are read together under the lock, so they agree with one another at one instant.
  return Stats{.open = open_,
               .idle = static_cast<int>(idle_.size()),
               .in_use = in_use_,
               .waiting = waiting_};
}

}  // namespace tavrin::sql
