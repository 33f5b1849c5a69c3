#include "internal/platform/sqlite/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "internal/platform/sql/statement_cache.h"

namespace tavrin::sqlite {

const ErrorKind kSQLiteError{"sqlite error"};
const ErrorKind kConstraint{"sqlite: constraint failed"};

namespace {

// How many virtual-machine steps pass between two looks at the context.
constexpr int kProgressSteps = 1000;

Error SQLiteFailure(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error base(kSQLiteError, msg);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) {
    // Also the generic kind, which callers test whatever the driver.
    Error generic = Error::WithCause(sql::kConstraint, msg, std::move(base));
    return Error::WithCause(kConstraint, std::move(msg), std::move(generic));
  }
  return base;
}

// The failure of a step: an interruption by the progress handler is the
// context's ending, anything else SQLite's own error.
Error StepFailure(sqlite3* db, int rc, const Context& ctx) {
  if (rc == SQLITE_INTERRUPT) {
    if (auto st = ctx.Err(); !st) return Error::Wrap("sqlite: interrupted", std::move(st).error());
  }
  return SQLiteFailure(db, rc);
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Prepared single statements of one connection. A statement in use is taken
// out, so two open cursors never share one.
class StmtCache {
 public:
  Stmt Take(std::string_view text) {
    std::optional<Stmt> s = cache_.Take(text);
    return s ? std::move(*s) : nullptr;
  }

  // `s` must be reset already. Keeps it unless an equal text came back first.
  void Put(std::string_view text, Stmt s) {
    sqlite3_clear_bindings(s.get());
    cache_.Put(text, std::move(s));
  }

  void Clear() { cache_.Clear(); }

 private:
  sql::StatementCache<Stmt> cache_;
};

// True when [p, end) holds more than white space, ";" and comments, i.e.
// another statement.
bool HasStatement(const char* p, const char* end) {
  while (p < end) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++p;
    } else if (c == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (c == '/' && p + 1 < end && p[1] == '*') {
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p += 2;
    } else {
      return true;
    }
  }
  return false;
}

Status Bind(sqlite3* db, sqlite3_stmt* stmt, sql::Args args) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return Fail(Error("sqlite: statement takes " + std::to_string(want) + " arguments, got " +
                      std::to_string(args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int64(stmt, idx, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else {
            // Explicit length: NUL bytes are data.
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          }
        },
        args[i].variant());
    if (rc != SQLITE_OK) return Fail(SQLiteFailure(db, rc));
  }
  return OkStatus();
}

class SQLiteConn;

// Makes the progress handler see `ctx` while a statement steps.
class ActiveContext {
 public:
  ActiveContext(const Context*& slot, const Context& ctx) : slot_(slot) { slot_ = &ctx; }
  ~ActiveContext() { slot_ = nullptr; }
  ActiveContext(const ActiveContext&) = delete;
  ActiveContext& operator=(const ActiveContext&) = delete;

 private:
  const Context*& slot_;
};

class SQLiteRows final : public sql::DriverRows {
 public:
  // `cache` (may be null) takes the statement back under `text` when closed.
  SQLiteRows(sqlite3* db, const Context*& active, Stmt stmt, StmtCache* cache,
             std::string_view text)
      : db_(db), active_(active), stmt_(std::move(stmt)), cache_(cache), text_(text) {}
  ~SQLiteRows() override { (void)Close(); }

  Result<bool> Next(const Context& ctx) override {
    if (!stmt_ || done_) return false;
    TAVRIN_TRY(ctx.Err());
    int rc;
    {
      ActiveContext active(active_, ctx);
      rc = sqlite3_step(stmt_.get());
    }
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    return Fail(StepFailure(db_, rc, ctx));
  }

  std::vector<sql::Value> Current() const override {
    std::vector<sql::Value> out;
    int n = sqlite3_column_count(stmt_.get());
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt_.get(), i)) {
        case SQLITE_INTEGER:
          out.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt_.get(), i)));
          break;
        case SQLITE_FLOAT:
          out.emplace_back(sqlite3_column_double(stmt_.get(), i));
          break;
        case SQLITE_TEXT: {
          // column_text converts a UTF-16 file's text to UTF-8; column_blob
          // would hand back the file's own encoding. Pointer first: the
          // length after it is that of the converted text.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
          int len = sqlite3_column_bytes(stmt_.get(), i);
          out.emplace_back(std::string(p != nullptr ? p : "", static_cast<size_t>(len)));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), i));
          int len = sqlite3_column_bytes(stmt_.get(), i);
          out.emplace_back(std::string(p != nullptr ? p : "", static_cast<size_t>(len)));
          break;
        }
        default:
          out.emplace_back();
      }
    }
    return out;
  }

  std::vector<std::string> Columns() const override {
    std::vector<std::string> names;
    if (!stmt_) return names;
    int n = sqlite3_column_count(stmt_.get());
    names.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_.get(), i);
      names.emplace_back(name != nullptr ? name : "");
    }
    return names;
  }

  Status Close() override {
    if (!stmt_) return OkStatus();
    // Resetting ends the statement (and, outside a transaction, its implicit
    // one); an error it reports is the statement's last failure.
    int rc = sqlite3_reset(stmt_.get());
    Status st;
    if (rc != SQLITE_OK) st = Fail(SQLiteFailure(db_, rc));
    if (cache_ != nullptr) {
      cache_->Put(text_, std::move(stmt_));
    }
    stmt_.reset();
    return st;
  }

 private:
  sqlite3* db_;
  const Context*& active_;
  Stmt stmt_;
  StmtCache* cache_;
  std::string text_;
  bool done_ = false;
};

class SQLiteConn final : public sql::Conn {
 public:
  SQLiteConn(sqlite3* db, bool read_only) : db_(db), read_only_(read_only) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_progress_handler(db_, kProgressSteps, &SQLiteConn::OnProgress, this);
  }
  ~SQLiteConn() override {
    cache_.Clear();  // persistent statements end before their connection
    sqlite3_close_v2(db_);
  }
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  Result<int64_t> Exec(const Context& ctx, std::string_view query, sql::Args args) override {
    if (Stmt cached = cache_.Take(query)) {
      TAVRIN_TRY(ctx.Err());
      TAVRIN_TRY(CheckWrites(cached.get()));
      return Run(ctx, query, std::move(cached), args);
    }
    const char* p = query.data();
    const char* end = p + query.size();
    bool first = true;
    int64_t changes = 0;
    while (p < end) {
      TAVRIN_TRY(ctx.Err());
      const char* tail = nullptr;
      TAVRIN_ASSIGN_OR_RETURN(Stmt stmt, Prepare(std::string_view(p, end - p), &tail));
      if (!stmt) break;  // only white space or comments were left
      bool more = HasStatement(tail, end);
      // Arguments belong to a single statement; check before anything runs.
      if (first && !args.empty() && more) {
        return Fail(Error("sqlite: arguments given to a query of several statements"));
      }
      TAVRIN_TRY(CheckWrites(stmt.get()));
      if (first && !more) return Run(ctx, query, std::move(stmt), args);
      // A statement of a script is not cached: its text is not the query's.
      TAVRIN_TRY(Bind(db_, stmt.get(), args));
      TAVRIN_ASSIGN_OR_RETURN(changes, Step(ctx, stmt.get()));
      first = false;
      p = tail;
    }
    return changes;
  }

  Result<std::unique_ptr<sql::DriverRows>> Query(const Context& ctx, std::string_view query,
                                                 sql::Args args) override {
    TAVRIN_TRY(ctx.Err());
    if (query.empty()) return Fail(Error("sqlite: empty query"));
    Stmt stmt = cache_.Take(query);
    if (!stmt) {
      const char* tail = nullptr;
      const char* end = query.data() + query.size();
      TAVRIN_ASSIGN_OR_RETURN(stmt, Prepare(query, &tail));
      if (!stmt) return Fail(Error("sqlite: empty query"));
      if (HasStatement(tail, end)) return Fail(Error("sqlite: a query takes one statement"));
    }
    TAVRIN_TRY(CheckWrites(stmt.get()));
    if (auto st = Bind(db_, stmt.get(), args); !st) {
      Recycle(query, std::move(stmt));
      return Fail(std::move(st).error());
    }
    return std::make_unique<SQLiteRows>(db_, active_, std::move(stmt), &cache_, query);
  }

  Result<int64_t> ExecBatch(const Context& ctx, std::string_view query, size_t width,
                            sql::Args values) override {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const char* end = query.data() + query.size();
    int rc = sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return Fail(SQLiteFailure(db_, rc));
    if (!stmt) return Fail(Error("sqlite: empty query"));
    if (HasStatement(tail, end)) return Fail(Error("sqlite: a batch takes one statement"));
    int64_t changes = 0;
    for (size_t i = 0; i + width <= values.size(); i += width) {
      TAVRIN_TRY(ctx.Err());
      sqlite3_reset(stmt.get());
      TAVRIN_TRY(Bind(db_, stmt.get(), values.subspan(i, width)));
      {
        ActiveContext active(active_, ctx);
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        }
      }
      if (rc != SQLITE_DONE) return Fail(StepFailure(db_, rc, ctx));
      changes += sqlite3_changes64(db_);
    }
    return changes;
  }

  Status Begin(const Context& ctx, sql::TxOptions opts) override {
    // SQLite has no read-only transactions; a read-only one is a plain BEGIN.
    // The isolation is ignored: a WAL read transaction is one snapshot.
    TAVRIN_TRY(Exec(ctx, opts.immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}));
    return OkStatus();
  }

  Status Commit(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    // Not interruptible: a COMMIT stopped half-way would leave its outcome
    // in doubt.
    TAVRIN_TRY(Exec(Context::Background(), "COMMIT", {}));
    return OkStatus();
  }

  Status Rollback() override {
    // An interrupted or failed statement may have rolled the transaction
    // back already.
    if (sqlite3_get_autocommit(db_) != 0) return OkStatus();
    auto r = Exec(Context::Background(), "ROLLBACK", {});
    if (!r || sqlite3_get_autocommit(db_) == 0) {
      broken_ = true;
      if (!r) return Fail(std::move(r).error());
      return Fail(Error(kSQLiteError, "sqlite: still in a transaction after ROLLBACK"));
    }
    return OkStatus();
  }

  Status Ping(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    if (broken_) return Fail(sql::kBadConn);
    return OkStatus();
  }

  Status ResetSession(const Context& ctx) override {
    (void)ctx;
    return Rollback();
  }

  bool IsValid() const override { return !broken_; }

  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // A persistent statement: it is kept for reuse.
  Result<Stmt> Prepare(std::string_view text, const char** tail) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return Fail(SQLiteFailure(db_, rc));
    return stmt;
  }

  // A reader refuses a writing statement before it runs, so the handle can
  // send it to the writer instead.
  Status CheckWrites(sqlite3_stmt* stmt) {
    if (read_only_ && sqlite3_stmt_readonly(stmt) == 0) {
      return Fail(Error(sql::kNotReadOnly, "sqlite: the statement writes"));
    }
    return OkStatus();
  }

  Result<int64_t> Step(const Context& ctx, sqlite3_stmt* stmt) {
    int rc;
    {
      ActiveContext active(active_, ctx);
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE) return Fail(StepFailure(db_, rc, ctx));
    return sqlite3_changes64(db_);
  }

  // Runs the single statement `stmt` of text `query`, then caches it.
  Result<int64_t> Run(const Context& ctx, std::string_view query, Stmt stmt, sql::Args args) {
    Result<int64_t> r = [&]() -> Result<int64_t> {
      TAVRIN_TRY(Bind(db_, stmt.get(), args));
      return Step(ctx, stmt.get());
    }();
    Recycle(query, std::move(stmt));
    return r;
  }

  void Recycle(std::string_view query, Stmt stmt) {
    sqlite3_reset(stmt.get());
    cache_.Put(query, std::move(stmt));
  }

  static int OnProgress(void* arg) {
    const Context* ctx = static_cast<SQLiteConn*>(arg)->active_;
    return ctx != nullptr && ctx->Done() ? 1 : 0;
  }

  sqlite3* db_;
  const bool read_only_;
  const Context* active_ = nullptr;  // the context of the statement stepping now
  bool broken_ = false;
  StmtCache cache_;
};

// A reader's page cache is emptied whenever another connection has written;
// SQLite then frees the cache's bulk allocation and makes a fresh one on the
// next read, which the C library hands back to the system and takes again
// (a madvise and a page fault per page, on every read after a write). Pages
// allocated one by one stay in the allocator's free lists instead. Must run
// before SQLite initialises itself; later it is refused and changes nothing.
void ConfigurePageCache() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

class SQLiteConnector final : public sql::Connector {
 public:
  SQLiteConnector(std::string uri, std::vector<std::string> init, bool read_only)
      : uri_(std::move(uri)), init_(std::move(init)), read_only_(read_only) {
    ConfigurePageCache();
  }

  Result<std::unique_ptr<sql::Conn>> Connect(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    sqlite3* db = nullptr;
    int mode = read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc =
        sqlite3_open_v2(uri_.c_str(), &db, SQLITE_OPEN_URI | mode | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error err = Error::Wrap("sqlite: open " + uri_, SQLiteFailure(db, rc));
      sqlite3_close_v2(db);  // a handle is made even when the open fails
      return Fail(std::move(err));
    }
    auto conn = std::make_unique<SQLiteConn>(db, read_only_);
    // Before any BEGIN: some pragmas (foreign_keys) do nothing inside a transaction.
    for (const std::string& stmt : init_) {
      if (auto r = conn->Exec(ctx, stmt, {}); !r) {
        return Fail(Error::Wrap("sqlite: " + stmt, std::move(r).error()));
      }
    }
    return std::unique_ptr<sql::Conn>(std::move(conn));
  }

 private:
  const std::string uri_;
  const std::vector<std::string> init_;
  const bool read_only_;
};

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A path character that needs no escape: unreserved, sub-delims, ":", "@", "/".
bool IsPathChar(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Query encoding; a space becomes "%20", since SQLite does not read "+" as one.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
}

}  // namespace

std::unique_ptr<sql::Connector> NewConnector(std::string uri,
                                             std::vector<std::string> init_statements) {
  return std::make_unique<SQLiteConnector>(std::move(uri), std::move(init_statements), false);
}

std::unique_ptr<sql::Connector> NewReadConnector(std::string uri,
                                                 std::vector<std::string> init_statements) {
  return std::make_unique<SQLiteConnector>(std::move(uri), std::move(init_statements), true);
}

std::string FileURI(std::string_view absolute_path,
                    const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    if (IsPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  for (size_t i = 0; i < query.size(); ++i) {
    out += i == 0 ? '?' : '&';
    AppendQueryEscaped(out, query[i].first);
    out += '=';
    AppendQueryEscaped(out, query[i].second);
  }
  return out;
}

}  // namespace tavrin::sqlite
