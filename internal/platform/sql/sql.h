// A generic SQL interface: values, rows, the driver side (connector and
// connection, both interfaces a wrapper can decorate) and the pooled handle.
//
// The handle (DB) is safe for concurrent use. It keeps at most `max_open`
// connections; a caller that finds none free waits, bounded only by its
// context. A Tx or a Rows holds its connection until it is destroyed (or
// committed/closed), so a task holding one must not use the DB for a second
// statement when max_open is 1: it would wait for itself. Tx, Rows and Row are
// for one caller at a time.
//
// Statements use positional "?" parameters; the number of arguments must
// equal the number of parameters. Text is bound with its explicit length
// (NUL bytes are data). Booleans are given to the driver as booleans; the
// SQLite driver stores 1/0.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace tavrin::sql {

extern const ErrorKind kScanError;  // a NULL into a non-optional target, or a type mismatch
extern const ErrorKind kClosed;     // "sql: database is closed"
extern const ErrorKind kTxDone;     // "sql: transaction has already been committed or rolled back"
extern const ErrorKind kBadConn;    // the connection is unusable; the pool discards it
// A unique, key, check or foreign-key rule refused a write.
extern const ErrorKind kConstraint;
// A read-only connection refused a statement that writes, before running it.
extern const ErrorKind kNotReadOnly;

class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullopt_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const std::variant<std::monostate, bool, int64_t, double, std::string>& variant() const {
    return v_;
  }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string> v_;
};

using Args = std::span<const Value>;

// One result row. Scan conversions: int64 from an integer (or a boolean);
// double from a real or an integer; bool from a boolean or an integer 0/1;
// std::string from text; std::optional<T> takes NULL as absent. Anything
// else, a NULL into a non-optional target included, is kScanError.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> columns) : columns_(std::move(columns)) {}

  size_t size() const { return columns_.size(); }
  const Value& operator[](size_t i) const { return columns_[i]; }

  template <typename... T>
  Status Scan(T*... out) const {
    if (sizeof...(T) != columns_.size())
      return Fail(Error(kScanError, "sql: wrong number of scan targets"));
    size_t i = 0;
    Status st;
    ((st.has_value() ? (st = ScanOne(i++, out), 0) : 0), ...);
    return st;
  }

 private:
  Status ScanOne(size_t i, int64_t* out) const;
  Status ScanOne(size_t i, double* out) const;
  Status ScanOne(size_t i, bool* out) const;
  Status ScanOne(size_t i, std::string* out) const;
  Status ScanOne(size_t i, std::optional<int64_t>* out) const;
  Status ScanOne(size_t i, std::optional<bool>* out) const;
  Status ScanOne(size_t i, std::optional<double>* out) const;
  Status ScanOne(size_t i, std::optional<std::string>* out) const;

  std::vector<Value> columns_;
};

// One statement of a pipeline (Conn::Pipeline).
struct Statement {
  std::string_view query;  // must outlive the call
  std::vector<Value> args;
};

// What one statement of a pipeline answered: every row of its result.
using Outcome = Result<std::vector<Row>>;

// ---- Driver side ----

// A cursor over a statement's result, owned by the connection that made it.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  // Moves to the next row: true when there is one, false at the end.
  virtual Result<bool> Next(const Context& ctx) = 0;
  virtual std::vector<Value> Current() const = 0;
  // The result's column names, in order; known before the first row and for
  // an empty result too. Empty from a driver that cannot tell.
  virtual std::vector<std::string> Columns() const { return {}; }
  // Finishes the statement; a failure found while finishing is returned.
  virtual Status Close() = 0;
};

enum class Isolation {
  kDefault,
  // One snapshot for the whole transaction. SQLite ignores it: a WAL read
  // transaction already sees one snapshot.
  kRepeatableRead,
};

struct TxOptions {
  bool read_only = false;
  Isolation isolation = Isolation::kDefault;
  // SQLite: "BEGIN IMMEDIATE" (takes the write lock at once, waiting out the
  // busy time-out); other drivers ignore it.
  bool immediate = false;
};

// One database connection, used by one caller at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs every statement of `query` in turn (a multi-statement script when
  // `args` is empty); answers the rows changed by the last one.
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view query, Args args) = 0;
  virtual Result<std::unique_ptr<DriverRows>> Query(const Context& ctx, std::string_view query,
                                                    Args args) = 0;
  // Runs the one statement `query` once per argument row: `values` holds the
  // rows one after another, `width` values each. Answers the rows changed in
  // all. The first failing row ends the batch with its failure. The default
  // runs Exec per row; drivers reuse one prepared statement.
  virtual Result<int64_t> ExecBatch(const Context& ctx, std::string_view query, size_t width,
                                    Args values);
  // Runs `statements` in order; answers one outcome per statement up to and
  // including the first failure, which ends the list (the statements after
  // it do not run). The default runs them one by one; PostgreSQL sends them
  // all before reading the first answer.
  virtual std::vector<Outcome> Pipeline(const Context& ctx, std::span<const Statement> statements);
  virtual Status Begin(const Context& ctx, TxOptions opts) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  // Must leave the connection outside any transaction, also when the server
  // already ended it (an interrupted statement may have rolled it back).
  virtual Status Rollback() = 0;
  virtual Status Ping(const Context& ctx) = 0;
  // Called before a pooled connection is reused; a failure discards it.
  virtual Status ResetSession(const Context& ctx) {
    (void)ctx;
    return OkStatus();
  }
  // False once the connection is broken; the pool then discards it.
  virtual bool IsValid() const { return true; }
  // True while a transaction is open on the connection. A layer that keeps a
  // transaction across callers asks it after a failure: false then means the
  // server ended the transaction on its own. The default answers false, the
  // safe reading for such a layer.
  virtual bool InTransaction() const { return false; }
  // Runs `body` as one transaction and commits it if the body succeeds, else
  // rolls it back; answers the outcome. A driver whose callers share one
  // writer may run the body on another caller's thread, beside that caller's
  // own transaction, while this one waits. nullopt: the driver has no such
  // way; the caller then runs Begin, the body and Commit itself.
  virtual std::optional<Status> RunTx(const Context& ctx, TxOptions opts,
                                      const std::function<Status()>& body) {
    (void)ctx;
    (void)opts;
    (void)body;
    return std::nullopt;
  }
};

// Makes new connections. Safe for concurrent use.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Conn>> Connect(const Context& ctx) = 0;
};

// ---- The pooled handle ----

struct PoolOptions {
  int max_open = 0;  // 0: unlimited
  // Connections kept open while unused; 0 closes each on release. A
  // reusable connection released while a caller waits goes to that caller.
  int max_idle = 2;
  std::chrono::steady_clock::duration max_lifetime{0};  // 0: unlimited
  // Where connection ages are measured; empty: steady_clock::now. Tests inject one.
  std::function<std::chrono::steady_clock::time_point()> now = nullptr;
};

class DB;
class Tx;
class Rows;

// What single statements run through: the DB itself or an open Tx.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view query, Args args = {}) = 0;
  // The first row, or nullopt when the result is empty ("no row" is no failure).
  virtual Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view query,
                                              Args args = {}) = 0;
  virtual Result<Rows> Query(const Context& ctx, std::string_view query, Args args = {}) = 0;

  Result<int64_t> Exec(const Context& ctx, std::string_view query,
                       std::initializer_list<Value> args) {
    return Exec(ctx, query, Args(args.begin(), args.size()));
  }
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view query,
                                      std::initializer_list<Value> args) {
    return QueryRow(ctx, query, Args(args.begin(), args.size()));
  }
  Result<Rows> Query(const Context& ctx, std::string_view query, std::initializer_list<Value> args);
  // See Conn::ExecBatch; `values.size()` must be a multiple of `width` (> 0).
  virtual Result<int64_t> ExecBatch(const Context& ctx, std::string_view query, size_t width,
                                    Args values) = 0;
};

// A lease of one pooled connection; returned to the pool when destroyed.
class ConnLease;

// An open result set; holds its connection until destroyed or Close()d. One
// made by a Tx is closed when the Tx ends; its Next then fails with kTxDone.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();
  // True with a row in row(); false at the end (the connection is then released).
  Result<bool> Next();
  const Row& row() const { return row_; }
  // The result's column names; empty once the result set is closed.
  std::vector<std::string> Columns() const;
  Status Close();

 private:
  friend class DB;
  friend class Tx;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Row row_;
};

// A transaction on one leased connection. Rolled back when destroyed unless
// committed. Statements through it use the transaction's connection only.
class Tx final : public Executor {
 public:
  ~Tx() override;
  using Executor::Exec;
  using Executor::Query;
  using Executor::QueryRow;
  Result<int64_t> Exec(const Context& ctx, std::string_view query, Args args = {}) override;
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view query,
                                      Args args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view query, Args args = {}) override;
  Result<int64_t> ExecBatch(const Context& ctx, std::string_view query, size_t width,
                            Args values) override;
  // See Conn::Pipeline.
  std::vector<Outcome> Pipeline(const Context& ctx, std::span<const Statement> statements);
  // A failed commit still rolls back and releases the connection.
  Status Commit();
  Status Rollback();
  bool read_only() const { return opts_.read_only; }

 private:
  friend class DB;
  friend struct Rows::Impl;
  Tx(std::unique_ptr<ConnLease> lease, Context ctx, TxOptions opts);
  Status Finish(bool commit);
  // After a driver ran the transaction (Conn::RunTx): nothing is left to end.
  void Ended(const Status& outcome);
  void CloseOpenRows();
  std::unique_ptr<ConnLease> lease_;
  Context ctx_;
  TxOptions opts_;
  bool done_ = false;
  // Result sets still open on the transaction's connection; closed before
  // COMMIT or ROLLBACK so none outlives the transaction.
  std::vector<Rows::Impl*> open_rows_;
};

class DB final : public Executor, public std::enable_shared_from_this<DB> {
 public:
  static std::shared_ptr<DB> Open(std::unique_ptr<Connector> connector, PoolOptions opts = {});
  // A handle whose QueryRow and Query outside a transaction go to `reads`
  // (read-only connections on the same database); a statement that `reads`
  // refuses with kNotReadOnly runs here instead. Exec, Begin and everything
  // else use this handle's own connections. Ping and Close cover both.
  static std::shared_ptr<DB> Open(std::unique_ptr<Connector> connector, PoolOptions opts,
                                  std::shared_ptr<DB> reads);
  ~DB() override;

  using Executor::Exec;
  using Executor::Query;
  using Executor::QueryRow;
  Result<int64_t> Exec(const Context& ctx, std::string_view query, Args args = {}) override;
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view query,
                                      Args args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view query, Args args = {}) override;
  Result<int64_t> ExecBatch(const Context& ctx, std::string_view query, size_t width,
                            Args values) override;
  // `ctx` bounds the wait for a connection and the BEGIN, and stays attached
  // to the transaction's statements that are given no other context.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxOptions opts = {});
  // A transaction around `body`: committed when the body succeeds, rolled
  // back when it fails; answers the body's failure or the commit's outcome.
  // The body runs its statements through the Tx it is given and neither
  // commits nor rolls back. It may run on another thread while this one
  // waits (see Conn::RunTx), so it must not depend on the thread it runs on.
  Status Transact(const Context& ctx, TxOptions opts, const std::function<Status(Tx&)>& body);
  Status Ping(const Context& ctx);
  // Closes idle connections now and the others when released; later calls
  // fail with kClosed. Waiters are woken with kClosed.
  void Close();

  struct Stats {
    int open = 0;  // connections made and not yet closed (idle + in use)
    int idle = 0;
    int in_use = 0;
    int waiting = 0;  // callers blocked waiting for a connection
  };
  Stats stats() const;

 private:
  friend class ConnLease;
  DB(std::unique_ptr<Connector> connector, PoolOptions opts);
  struct Pooled;
  Result<std::unique_ptr<ConnLease>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Pooled> conn, bool reusable);
  void TrimIdle(std::unique_lock<std::mutex>& lock);
  std::chrono::steady_clock::time_point Now() const;
  bool Expired(const Pooled& p, std::chrono::steady_clock::time_point now) const;

  std::unique_ptr<Connector> connector_;
  const PoolOptions opts_;
  std::shared_ptr<DB> reads_;  // may be null; set before the handle is shared

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<std::unique_ptr<Pooled>> idle_;
  int open_ = 0;  // idle + in use + being connected
  int in_use_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace tavrin::sql
