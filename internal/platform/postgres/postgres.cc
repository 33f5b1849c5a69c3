#include "internal/platform/postgres/postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "internal/platform/sql/statement_cache.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::postgres {

const ErrorKind kPostgresError{"postgres error"};
const ErrorKind kInvalidURL{"postgres: invalid connection URL"};

namespace {

using Clock = std::chrono::steady_clock;

// Type oids of pg_type.h; libpq does not export them.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

// libpq's blocking connect never waits less than this per address.
constexpr auto kMinConnectTimeout = std::chrono::seconds(2);

struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

struct PGconnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, PGconnDeleter>;

void IgnoreNotice(void*, const PGresult*) {}

Error BadConn(std::string message) {
  return Error::WithCause(sql::kBadConn, message, Error(kPostgresError, message));
}

// libpq's message ends in a newline; keep one line.
std::string ConnMessage(PGconn* conn) {
  std::string msg = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

bool BreaksConnection(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

Error ServerFailure(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string code = state != nullptr ? state : "XX000";
  std::string msg = "postgres: " + code + " " + (primary != nullptr ? primary : "unknown error");
  Error base(kPostgresError, msg);
  if (code.starts_with("23")) return Error::WithCause(sql::kConstraint, std::move(msg), base);
  if (BreaksConnection(code)) return Error::WithCause(sql::kBadConn, std::move(msg), base);
  return base;
}

// What a statement sends: text values, a null pointer for NULL.
class Params {
 public:
  static Result<Params> From(sql::Args args) {
    Params p;
    p.text_.reserve(args.size());
    for (const sql::Value& arg : args) {
      std::optional<std::string> text = std::visit(
          [](const auto& v) -> std::optional<std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return std::nullopt;
            } else if constexpr (std::is_same_v<T, bool>) {
              return std::string(v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
              char buf[32];
              auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
              return std::string(buf, end);
            } else {
              return v;
            }
          },
          arg.variant());
      // libpq reads text parameters as C strings: a NUL would silently cut
      // the value short, so refuse it as the server refuses NUL in text.
      if (text && text->find('\0') != std::string::npos) {
        return Fail(Error(kPostgresError,
                          "postgres: 22021 invalid byte sequence for encoding \"UTF8\": 0x00"));
      }
      p.text_.push_back(std::move(text));
    }
    for (const auto& t : p.text_) p.ptrs_.push_back(t ? t->c_str() : nullptr);
    return p;
  }

  int size() const { return static_cast<int>(ptrs_.size()); }
  const char* const* values() const { return ptrs_.empty() ? nullptr : ptrs_.data(); }

 private:
  std::vector<std::optional<std::string>> text_;
  std::vector<const char*> ptrs_;
};

// Wakes a poll() when a context is cancelled; deadlines are handled by the
// poll time-out.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t n;
    (void)!::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

// Why a wait ended.
enum class WaitEnd { kReady, kContext, kTimeout };

// Waits until `sock` is ready for `events`, the context ends or `limit`
// passes. An error is a failure of poll itself.
Result<WaitEnd> WaitSocket(const Context& ctx, const Waker& waker, int sock, short events,
                           std::optional<Clock::time_point> limit) {
  std::stop_callback wake(ctx.StopToken(), [&waker] { waker.Wake(); });
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  for (;;) {
    if (ctx.Done()) return WaitEnd::kContext;
    Clock::time_point now = Clock::now();
    if (limit && now >= *limit) return WaitEnd::kTimeout;
    int timeout_ms = -1;
    for (auto until : {deadline, limit}) {
      if (!until) continue;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      ms = std::clamp<int64_t>(ms, 0, 1 << 30);
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(ms);
    }
    pollfd fds[2] = {{.fd = sock, .events = events, .revents = 0},
                     {.fd = waker.fd(), .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(BadConn(std::string("postgres: poll: ") + std::strerror(errno)));
    }
    if (fds[1].revents != 0) waker.Drain();
    if (fds[0].revents != 0) return WaitEnd::kReady;
  }
}

// PQcancel connects to the server blocking: send it from a thread of its own
// so the caller returns at once.
void CancelInBackground(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  thread::Thread([cancel] {
    char err[256];
    (void)PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
  }).Detach();
}

bool ParseDouble(const char* s, size_t len, double* out) {
  // std::from_chars does not take the special values the server writes.
  std::string_view text(s, len);
  if (text == "NaN") {
    *out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "Infinity") {
    *out = std::numeric_limits<double>::infinity();
  } else if (text == "-Infinity") {
    *out = -std::numeric_limits<double>::infinity();
  } else {
    auto [end, ec] = std::from_chars(s, s + len, *out);
    return ec == std::errc() && end == s + len;
  }
  return true;
}

std::vector<sql::Value> ReadRow(const PGresult* res, int row) {
  int n = PQnfields(res);
  std::vector<sql::Value> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    if (PQgetisnull(res, row, i)) {
      out.emplace_back();
      continue;
    }
    const char* text = PQgetvalue(res, row, i);
    size_t len = static_cast<size_t>(PQgetlength(res, row, i));
    switch (PQftype(res, i)) {
      case kBoolOid:
        out.emplace_back(len > 0 && text[0] == 't');
        continue;
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid: {
        long long v = 0;
        auto [end, ec] = std::from_chars(text, text + len, v);
        if (ec == std::errc() && end == text + len) {
          out.emplace_back(v);
          continue;
        }
        break;
      }
      case kFloat4Oid:
      case kFloat8Oid: {
        double d = 0;
        if (ParseDouble(text, len, &d)) {
          out.emplace_back(d);
          continue;
        }
        break;
      }
      default:
        break;
    }
    out.emplace_back(std::string(text, len));
  }
  return out;
}

std::vector<std::string> ColumnNames(const PGresult* res) {
  std::vector<std::string> names;
  const int n = PQnfields(res);
  names.reserve(n);
  for (int i = 0; i < n; ++i) names.emplace_back(PQfname(res, i));
  return names;
}

// A whole result read at once; the connection is free again when Query
// returns.
class PGRows final : public sql::DriverRows {
 public:
  explicit PGRows(ResultPtr res) : res_(std::move(res)), rows_(PQntuples(res_.get())) {}
  std::vector<std::string> Columns() const override { return ColumnNames(res_.get()); }

  Result<bool> Next(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    if (next_ >= rows_) return false;
    current_ = next_++;
    return true;
  }
  std::vector<sql::Value> Current() const override { return ReadRow(res_.get(), current_); }
  Status Close() override {
    next_ = rows_;
    return OkStatus();
  }

 private:
  ResultPtr res_;
  int rows_;
  int next_ = 0;
  int current_ = 0;
};

int64_t RowsChanged(const PGresult* res) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(res));
  return tuples[0] == '\0' ? int64_t{0} : std::strtoll(tuples, nullptr, 10);
}

bool HasState(const PGresult* res, std::string_view state) {
  const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return s != nullptr && state == s;
}

// One statement to send: its text and its parameters, owned by the caller.
struct Outgoing {
  const std::string* text;
  const Params* params;
};

class PGConn final : public sql::Conn {
 public:
  PGConn(ConnPtr conn, bool cache_statements)
      : conn_(std::move(conn)), cache_statements_(cache_statements) {}

  Result<int64_t> Exec(const Context& ctx, std::string_view query, sql::Args args) override {
    TAVRIN_ASSIGN_OR_RETURN(ResultPtr res, Run(ctx, query, args));
    return RowsChanged(res.get());
  }

  Result<std::unique_ptr<sql::DriverRows>> Query(const Context& ctx, std::string_view query,
                                                 sql::Args args) override {
    // Outside a transaction nothing else can run on the connection while the
    // rows are open (the pool holds it for them), so the result streams row
    // by row instead of being held whole in memory. Inside one, a caller may
    // run other statements between rows, which needs the result read first.
    if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return Stream(ctx, query, args);
    TAVRIN_ASSIGN_OR_RETURN(ResultPtr res, Run(ctx, query, args));
    return std::unique_ptr<sql::DriverRows>(std::make_unique<PGRows>(std::move(res)));
  }

  // Every row's statement is sent before the first answer is read. The
  // first failure ends the batch; the server skips the statements after it,
  // which are not reported.
  Result<int64_t> ExecBatch(const Context& ctx, std::string_view query, size_t width,
                            sql::Args values) override {
    TAVRIN_TRY(Usable(ctx));
    if (values.empty()) return int64_t{0};
    const std::string text(query);
    // Every row's parameters first: a refused value sends nothing.
    std::vector<Params> rows;
    rows.reserve(values.size() / width);
    for (size_t i = 0; i + width <= values.size(); i += width) {
      TAVRIN_ASSIGN_OR_RETURN(Params params, Params::From(values.subspan(i, width)));
      rows.push_back(std::move(params));
    }
    std::vector<Outgoing> out;
    out.reserve(rows.size());
    for (const Params& p : rows) out.push_back({&text, &p});
    TAVRIN_TRY(Send(ctx, out));
    int64_t changed = 0;
    std::optional<Error> failure;
    for (size_t i = 0; i < out.size(); ++i) {
      auto res = Collect(ctx);
      if (!res) {
        if (broken_) return Fail(std::move(res).error());
        if (!failure) failure = std::move(res).error();
      } else if (*res) {
        changed += RowsChanged(res->get());
      }
    }
    if (failure) return Fail(std::move(*failure));
    return changed;
  }

  // All in one round trip; the server skips what follows a failure.
  std::vector<sql::Outcome> Pipeline(const Context& ctx,
                                     std::span<const sql::Statement> statements) override {
    std::vector<sql::Outcome> outcomes;
    if (auto st = Usable(ctx); !st) {
      outcomes.push_back(Fail(std::move(st).error()));
      return outcomes;
    }
    // A statement whose parameters cannot be sent ends the pipeline before it.
    std::vector<std::string> texts;
    std::vector<Params> params;
    texts.reserve(statements.size());
    params.reserve(statements.size());
    std::optional<Error> refused;
    for (const sql::Statement& s : statements) {
      auto p = Params::From(s.args);
      if (!p) {
        refused = std::move(p).error();
        break;
      }
      texts.emplace_back(s.query);
      params.push_back(std::move(*p));
    }
    if (!texts.empty()) {
      std::vector<Outgoing> out;
      out.reserve(texts.size());
      for (size_t i = 0; i < texts.size(); ++i) out.push_back({&texts[i], &params[i]});
      if (auto st = Send(ctx, out); !st) {
        outcomes.push_back(Fail(std::move(st).error()));
        return outcomes;
      }
      bool failed = false;
      for (size_t i = 0; i < out.size(); ++i) {
        auto res = Collect(ctx);
        if (failed) {
          if (broken_) break;
          continue;
        }
        if (!res) {
          failed = true;
          outcomes.push_back(Fail(std::move(res).error()));
          if (broken_) break;
          continue;
        }
        if (!*res) {  // skipped with no failure before it: never expected
          failed = true;
          outcomes.push_back(Fail(Error(kPostgresError, "postgres: statement skipped")));
          continue;
        }
        std::vector<sql::Row> rows;
        const int n = PQntuples(res->get());
        rows.reserve(n);
        for (int r = 0; r < n; ++r) rows.emplace_back(ReadRow(res->get(), r));
        outcomes.push_back(std::move(rows));
      }
      if (failed) return outcomes;
    }
    if (refused) outcomes.push_back(Fail(std::move(*refused)));
    return outcomes;
  }

  Status Begin(const Context& ctx, sql::TxOptions opts) override {
    std::string begin = "BEGIN";
    if (opts.isolation == sql::Isolation::kRepeatableRead)
      begin += " ISOLATION LEVEL REPEATABLE READ";
    if (opts.read_only) begin += " READ ONLY";
    TAVRIN_TRY(Run(ctx, begin, {}));
    return OkStatus();
  }

  Status Commit(const Context& ctx) override {
    TAVRIN_ASSIGN_OR_RETURN(ResultPtr res, Run(ctx, "COMMIT", {}));
    // After a failed statement the server ends the transaction and answers
    // COMMIT with the tag ROLLBACK, without an error.
    if (std::string_view(PQcmdStatus(res.get())) != "COMMIT") {
      return Fail(Error(kPostgresError, "postgres: transaction was rolled back, not committed"));
    }
    return OkStatus();
  }

  Status Rollback() override {
    if (broken_) return Fail(BadConn("postgres: connection discarded"));
    if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return OkStatus();
    // Bounded: a server that stopped answering must not hold the caller.
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    TAVRIN_TRY(Run(ctx, "ROLLBACK", {}));
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      broken_ = true;
      return Fail(BadConn("postgres: still in a transaction after ROLLBACK"));
    }
    return OkStatus();
  }

  Status Ping(const Context& ctx) override {
    TAVRIN_TRY(Run(ctx, "SELECT 1", {}));
    return OkStatus();
  }

  Status ResetSession(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    if (broken_) return Fail(BadConn("postgres: connection discarded"));
    // An idle connection has nothing to read unless the server ended it (a
    // terminated backend sends its error, then closes): give it up.
    pollfd fd{.fd = PQsocket(conn_.get()), .events = POLLIN, .revents = 0};
    if (fd.fd < 0 || ::poll(&fd, 1, 0) != 0) broken_ = true;
    if (!IsValid()) return Fail(BadConn("postgres: connection not reusable"));
    return OkStatus();
  }

  bool IsValid() const override {
    return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK &&
           PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
  }

 private:
  friend class StreamRows;

  // What a message sent in the pipeline in flight stands for, oldest first,
  // so that its results are read for what they are.
  enum class Sent { kDeallocate, kPrepare, kExecute };
  struct Pending {
    Sent kind;
    std::string text;  // kPrepare, and kExecute of a cached statement
    std::string name;  // the server's name of the statement, if any
    bool cached = false;
  };

  Status Usable(const Context& ctx) {
    if (broken_) return Fail(BadConn("postgres: connection discarded"));
    return ctx.Err();
  }

  // Sends `statements` as one pipeline ending in one sync, after the
  // DEALLOCATEs owed, and without waiting for an answer. Each statement goes
  // under the name the cache holds for its text, else it is prepared under a
  // new name first, in the same pipeline: a statement never costs a round
  // trip of its own for its Parse.
  Status Send(const Context& ctx, std::span<const Outgoing> statements) {
    PGconn* c = conn_.get();
    stale_ = false;
    prelude_failure_.reset();
    // An aborted transaction refuses DEALLOCATE too: keep them for later.
    const bool can_deallocate = PQtransactionStatus(c) != PQTRANS_INERROR;
    if (PQenterPipelineMode(c) == 0) return Fail(Broken());
    bool sent = true;
    if (can_deallocate) {
      for (std::string& name : doomed_) {
        // The name is ours ("s" and digits), never outside input.
        const std::string text = "DEALLOCATE " + name;
        sent = sent &&
               PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
        pending_.push_back({Sent::kDeallocate, {}, std::move(name)});
      }
      doomed_.clear();
    }
    for (size_t i = 0; sent && i < statements.size(); ++i) {
      sent = Queue(*statements[i].text, *statements[i].params);
      // Keep the send buffer small: the server answers while we send.
      if (sent && i % 64 == 63) TAVRIN_TRY(Flush(ctx));
    }
    if (!sent || PQpipelineSync(c) == 0) return Fail(Broken());
    return Flush(ctx);
  }

  bool Queue(const std::string& text, const Params& params) {
    PGconn* c = conn_.get();
    if (!cache_statements_) {
      pending_.push_back({Sent::kExecute, {}, {}});
      return PQsendQueryParams(c, text.c_str(), params.size(), nullptr, params.values(), nullptr,
                               nullptr, 0) != 0;
    }
    std::string name;
    bool cached = false;
    if (const std::string* known = cache_.Find(text)) {
      name = *known;
      cached = true;
    } else if (auto it = preparing_.find(text); it != preparing_.end()) {
      name = it->second;
    } else {
      // Names are never reused, so a statement the server still holds under
      // an old name can never be mistaken for another.
      name = "s" + std::to_string(++named_);
      if (PQsendPrepare(c, name.c_str(), text.c_str(), 0, nullptr) == 0) return false;
      pending_.push_back({Sent::kPrepare, text, name});
      preparing_.emplace(text, name);
    }
    if (PQsendQueryPrepared(c, name.c_str(), params.size(), params.values(), nullptr, nullptr, 0) ==
        0) {
      return false;
    }
    if (cached) {
      pending_.push_back({Sent::kExecute, text, std::move(name), true});
    } else {
      pending_.push_back({Sent::kExecute, {}, {}});
    }
    return true;
  }

  Status Flush(const Context& ctx) {
    PGconn* c = conn_.get();
    for (;;) {
      int rc = PQflush(c);
      if (rc == 0) return OkStatus();
      if (rc < 0) return Fail(Broken());
      // The server may be waiting for us to read before it takes more.
      TAVRIN_TRY(Await(ctx, POLLOUT | POLLIN));
      if (PQconsumeInput(c) == 0) return Fail(Broken());
    }
  }

  Result<ResultPtr> RawResult(const Context& ctx) {
    PGconn* c = conn_.get();
    while (PQisBusy(c)) {
      TAVRIN_TRY(Await(ctx, POLLIN));
      if (PQconsumeInput(c) == 0) return Fail(Broken());
    }
    return ResultPtr(PQgetResult(c));
  }

  // The next result of the statement answered now; null at its end. The
  // results of DEALLOCATEs and Parses are taken in passing (with
  // `prelude_only`, up to the next statement's first result and no
  // further). A statement skipped because its own Parse failed answers that
  // failure.
  Result<ResultPtr> NextResult(const Context& ctx, bool prelude_only = false) {
    for (;;) {
      if (pending_.empty()) return ResultPtr();
      Pending& front = pending_.front();
      if (prelude_only && front.kind == Sent::kExecute) return ResultPtr();
      TAVRIN_ASSIGN_OR_RETURN(ResultPtr res, RawResult(ctx));
      if (!res) {
        const bool statement = front.kind == Sent::kExecute;
        pending_.pop_front();
        if (pending_.empty()) TAVRIN_TRY(EndPipeline(ctx));
        if (statement) return ResultPtr();
        continue;
      }
      const ExecStatusType st = PQresultStatus(res.get());
      switch (front.kind) {
        case Sent::kExecute:
          if (st == PGRES_PIPELINE_ABORTED && prelude_failure_) return std::move(prelude_failure_);
          // DDL on this session changed the columns of a cached statement:
          // "cached plan must not change result type". The next use
          // prepares it afresh.
          if (front.cached && st == PGRES_FATAL_ERROR && HasState(res.get(), "0A000")) {
            const std::string* known = cache_.Find(front.text);
            if (known != nullptr && *known == front.name) {
              doomed_.push_back(*cache_.Take(front.text));
              stale_ = true;
            }
          }
          return res;
        case Sent::kPrepare:
          preparing_.erase(front.text);
          if (st == PGRES_COMMAND_OK) {
            if (auto pushed_out = cache_.Put(front.text, front.name)) {
              doomed_.push_back(std::move(*pushed_out));
            }
          }
          break;
        case Sent::kDeallocate:
          // Skipped: the statement is still there. A DEALLOCATE that ran and
          // failed is not sent again, or it would fail every later pipeline.
          if (st == PGRES_PIPELINE_ABORTED) doomed_.push_back(front.name);
          break;
      }
      if (st == PGRES_FATAL_ERROR && !prelude_failure_) prelude_failure_ = std::move(res);
    }
  }

  Status EndPipeline(const Context& ctx) {
    preparing_.clear();
    prelude_failure_.reset();
    TAVRIN_ASSIGN_OR_RETURN(ResultPtr sync, RawResult(ctx));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      broken_ = true;
      return Fail(BadConn("postgres: pipeline out of step"));
    }
    if (PQexitPipelineMode(conn_.get()) == 0) return Fail(Broken());
    return OkStatus();
  }

  // Reads one statement's results to their end. Answers its last result,
  // null for a statement the server skipped after an earlier failure; a
  // server failure is the statement's failure.
  Result<ResultPtr> Collect(const Context& ctx) {
    ResultPtr last;
    std::optional<Error> failure;
    bool skipped = false;
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(ResultPtr res, NextResult(ctx));
      if (!res) break;
      switch (PQresultStatus(res.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          last = std::move(res);
          break;
        case PGRES_PIPELINE_ABORTED:
          skipped = true;
          break;
        case PGRES_FATAL_ERROR:
          if (!failure) failure = ServerFailure(res.get());
          break;
        default:
          if (!failure) failure = Error(kPostgresError, "postgres: unexpected result status");
          break;
      }
    }
    if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
    if (failure) {
      if (failure->Is(sql::kBadConn)) broken_ = true;
      return Fail(std::move(*failure));
    }
    if (skipped) return ResultPtr();
    if (!last) return Fail(Error(kPostgresError, "postgres: no result"));
    return last;
  }

  Result<std::unique_ptr<sql::DriverRows>> Stream(const Context& ctx, std::string_view query,
                                                  sql::Args args);

  // Runs one statement; answers its last result. Outside a transaction, a
  // cached statement gone stale runs once more, prepared afresh: its failure
  // changed nothing. Inside one, the failure has aborted the transaction.
  Result<ResultPtr> Run(const Context& ctx, std::string_view query, sql::Args args) {
    TAVRIN_TRY(Usable(ctx));
    TAVRIN_ASSIGN_OR_RETURN(Params params, Params::From(args));
    const std::string text(query);
    const bool outside = PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
    for (int attempt = 0;; ++attempt) {
      const Outgoing one{&text, &params};
      TAVRIN_TRY(Send(ctx, std::span(&one, 1)));
      auto res = Collect(ctx);
      if (!res && stale_ && outside && attempt == 0) continue;
      if (res && !*res) return Fail(Error(kPostgresError, "postgres: no result"));
      return res;
    }
  }

  // Waits for the socket; when the context ends first, the statement is
  // cancelled on the server and the connection given up: a backend waiting
  // on a lock would not notice a closed socket.
  Status Await(const Context& ctx, short events) {
    auto end = WaitSocket(ctx, waker_, PQsocket(conn_.get()), events, std::nullopt);
    if (!end) {
      broken_ = true;
      return Fail(std::move(end).error());
    }
    if (*end == WaitEnd::kReady) return OkStatus();
    CancelInBackground(conn_.get());
    broken_ = true;
    Status st = ctx.Err();
    if (st) return Fail(BadConn("postgres: statement interrupted"));
    return Fail(Error::Wrap("postgres: interrupted", std::move(st).error()));
  }

  Error Broken() {
    broken_ = true;
    return BadConn("postgres: " + ConnMessage(conn_.get()));
  }

  ConnPtr conn_;
  const bool cache_statements_;
  Waker waker_;
  bool broken_ = false;
  // Statement text -> the name it is prepared under on this session.
  sql::StatementCache<std::string> cache_;
  uint64_t named_ = 0;               // names handed out so far
  std::vector<std::string> doomed_;  // names to DEALLOCATE with the next statement
  std::deque<Pending> pending_;
  // Texts whose Parse is in the pipeline in flight, and their names: a text
  // repeated in one pipeline is prepared once.
  std::unordered_map<std::string, std::string> preparing_;
  // The first failed DEALLOCATE or Parse of the pipeline in flight.
  ResultPtr prelude_failure_;
  bool stale_ = false;  // the last statement sent was a cached one gone stale
};

// A result read one row at a time (libpq's single-row mode). The first
// result is read at once, so the column names are known before the first
// row and a statement that fails at once fails the Query.
class StreamRows final : public sql::DriverRows {
 public:
  // `first` is a row (PGRES_SINGLE_TUPLE) of a statement still in flight.
  StreamRows(PGConn& conn, ResultPtr first)
      : conn_(conn), current_(std::move(first)), columns_(ColumnNames(current_.get())) {}
  ~StreamRows() override { (void)Close(); }

  Result<bool> Next(const Context& ctx) override {
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (done_) return false;
    auto next = conn_.NextResult(ctx);
    if (!next) {
      done_ = true;  // the connection is given up; nothing more to read
      return Fail(std::move(next).error());
    }
    ResultPtr res = std::move(*next);
    if (!res) return Finish(false);
    switch (PQresultStatus(res.get())) {
      case PGRES_SINGLE_TUPLE:
        current_ = std::move(res);
        return true;
      case PGRES_TUPLES_OK:
        return Finish(false);
      case PGRES_FATAL_ERROR: {
        Error err = ServerFailure(res.get());
        TAVRIN_TRY(Drain());
        done_ = true;
        if (err.Is(sql::kBadConn)) conn_.broken_ = true;
        return Fail(std::move(err));
      }
      default:
        TAVRIN_TRY(Drain());
        done_ = true;
        return Fail(Error(kPostgresError, "postgres: unexpected result status"));
    }
  }

  std::vector<sql::Value> Current() const override { return ReadRow(current_.get(), 0); }
  std::vector<std::string> Columns() const override { return columns_; }

  // Rows left unread still arrive and are read past; a result too long to
  // read within the drain's time-out ends with the statement cancelled and
  // the connection given up.
  Status Close() override {
    if (done_) return OkStatus();
    done_ = true;
    pending_ = false;
    return Drain();
  }

 private:
  Result<bool> Finish(bool more) {
    done_ = true;
    TAVRIN_TRY(Drain());
    return more;
  }
  // Reads what is left of the statement; a failure among it is returned.
  Status Drain() {
    const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    std::optional<Error> failure;
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(ResultPtr res, conn_.NextResult(ctx));
      if (!res) break;
      if (!failure && PQresultStatus(res.get()) == PGRES_FATAL_ERROR) {
        failure = ServerFailure(res.get());
      }
    }
    if (failure) return Fail(std::move(*failure));
    return OkStatus();
  }

  PGConn& conn_;
  ResultPtr current_;
  std::vector<std::string> columns_;
  bool pending_ = true;  // current_ holds a row not yet handed out
  bool done_ = false;
};

Result<std::unique_ptr<sql::DriverRows>> PGConn::Stream(const Context& ctx, std::string_view query,
                                                        sql::Args args) {
  TAVRIN_TRY(Usable(ctx));
  TAVRIN_ASSIGN_OR_RETURN(Params params, Params::From(args));
  const std::string text(query);
  for (int attempt = 0;; ++attempt) {
    const Outgoing one{&text, &params};
    TAVRIN_TRY(Send(ctx, std::span(&one, 1)));
    // Single-row mode applies to the statement libpq reads next: the Parse
    // before it must be read first. A failed Parse leaves nothing to stream.
    TAVRIN_TRY(NextResult(ctx, /*prelude_only=*/true));
    if (!prelude_failure_ && PQsetSingleRowMode(conn_.get()) == 0) return Fail(Broken());
    TAVRIN_ASSIGN_OR_RETURN(ResultPtr first, NextResult(ctx));
    if (!first) return Fail(Error(kPostgresError, "postgres: no result"));
    const ExecStatusType st = PQresultStatus(first.get());
    if (st == PGRES_SINGLE_TUPLE) {
      return std::unique_ptr<sql::DriverRows>(
          std::make_unique<StreamRows>(*this, std::move(first)));
    }
    // No row at all, a failure, or a statement that returns no rows: the
    // statement ends here; read it to its end.
    std::optional<Error> failure;
    if (st == PGRES_FATAL_ERROR) failure = ServerFailure(first.get());
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(ResultPtr res, NextResult(ctx));
      if (!res) break;
      if (!failure && PQresultStatus(res.get()) == PGRES_FATAL_ERROR) {
        failure = ServerFailure(res.get());
      }
    }
    if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
    if (failure) {
      if (failure->Is(sql::kBadConn)) broken_ = true;
      // Outside a transaction (as every streamed query is) a stale cached
      // statement changed nothing: once more, prepared afresh.
      if (stale_ && attempt == 0) continue;
      return Fail(std::move(*failure));
    }
    return std::unique_ptr<sql::DriverRows>(std::make_unique<PGRows>(std::move(first)));
  }
}

class PGConnector final : public sql::Connector {
 public:
  PGConnector(std::vector<std::string> keys, std::vector<std::string> values,
              std::optional<Clock::duration> connect_timeout, ConnectorOptions options)
      : keys_(std::move(keys)),
        values_(std::move(values)),
        connect_timeout_(connect_timeout),
        options_(options) {
    for (const auto& k : keys_) key_ptrs_.push_back(k.c_str());
    key_ptrs_.push_back(nullptr);
    for (const auto& v : values_) value_ptrs_.push_back(v.c_str());
    value_ptrs_.push_back(nullptr);
  }

  Result<std::unique_ptr<sql::Conn>> Connect(const Context& ctx) override {
    TAVRIN_TRY(ctx.Err());
    ConnPtr conn(PQconnectStartParams(key_ptrs_.data(), value_ptrs_.data(), 0));
    if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) {
      return Fail(BadConn("postgres: connect: " + ConnMessage(conn.get())));
    }
    PQsetNoticeReceiver(conn.get(), &IgnoreNotice, nullptr);
    Waker waker;
    int sock = -1;
    std::optional<Clock::time_point> limit;
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    while (poll != PGRES_POLLING_OK) {
      if (poll == PGRES_POLLING_FAILED) {
        return Fail(BadConn("postgres: connect: " + ConnMessage(conn.get())));
      }
      // The socket changes when libpq moves to the next address; each
      // address gets the whole time-out, as in libpq's blocking connect.
      if (int s = PQsocket(conn.get()); s != sock) {
        sock = s;
        if (connect_timeout_) limit = Clock::now() + *connect_timeout_;
      }
      short events = poll == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      TAVRIN_ASSIGN_OR_RETURN(WaitEnd end, WaitSocket(ctx, waker, sock, events, limit));
      if (end == WaitEnd::kContext) {
        Status st = ctx.Err();
        if (st) return Fail(BadConn("postgres: connect interrupted"));
        return Fail(Error::Wrap("postgres: connect", std::move(st).error()));
      }
      if (end == WaitEnd::kTimeout) return Fail(BadConn("postgres: connect: timeout expired"));
      poll = PQconnectPoll(conn.get());
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) {
      return Fail(BadConn("postgres: connect: " + ConnMessage(conn.get())));
    }
    return std::unique_ptr<sql::Conn>(
        std::make_unique<PGConn>(std::move(conn), options_.cache_statements));
  }

 private:
  const std::vector<std::string> keys_;
  const std::vector<std::string> values_;
  std::vector<const char*> key_ptrs_;
  std::vector<const char*> value_ptrs_;
  const std::optional<Clock::duration> connect_timeout_;
  const ConnectorOptions options_;
};

// Server settings that people write as URL parameters, which libpq refuses:
// they belong inside `options`.
constexpr std::string_view kServerSettings[] = {"search_path",
                                                "statement_timeout",
                                                "lock_timeout",
                                                "idle_in_transaction_session_timeout",
                                                "work_mem",
                                                "timezone",
                                                "TimeZone",
                                                "DateStyle",
                                                "default_transaction_isolation"};

bool ServerSetting(std::string_view name) {
  return std::find(std::begin(kServerSettings), std::end(kServerSettings), name) !=
         std::end(kServerSettings);
}

// libpq's reason for refusing a URL, on one line, without what it quotes
// of the URL (a host, a token, the whole URI: any may hold the password).
// A lone punctuation mark it quotes ("=", "]") is kept.
std::string URLReason(std::string_view message) {
  std::string out;
  std::string_view setting;
  while (!message.empty()) {
    const size_t open = message.find('"');
    const size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append(message);
      break;
    }
    out.append(message.substr(0, open));
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    if (quoted.size() == 1 && std::ispunct(static_cast<unsigned char>(quoted[0]))) {
      out.append(message.substr(open, close - open + 1));
    } else if (ServerSetting(quoted)) {
      out.append(message.substr(open, close - open + 1));
      setting = quoted;
    } else {
      out.append("(not shown)");
    }
    message.remove_prefix(close + 1);
  }
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!setting.empty()) {
    out += "; a server setting goes inside options, as options=-c%20" + std::string(setting) +
           "%3D...";
  }
  return out;
}

// A value inside `options` is one command-line word: escape its spaces.
std::string OptionWord(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// libpq's rule: absent, unparsable, zero or negative means none; else at
// least two seconds.
std::optional<Clock::duration> ConnectTimeout(std::string_view value) {
  int seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || seconds <= 0) return std::nullopt;
  return std::max<Clock::duration>(std::chrono::seconds(seconds), kMinConnectTimeout);
}

}  // namespace

std::string Password(std::string_view url) {
  std::string text(url);
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(text.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (parsed == nullptr) return {};
  std::string password;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::string_view(o->keyword) == "password") password = o->val;
  }
  PQconninfoFree(parsed);
  return password;
}

std::vector<std::string> Passwords(std::string_view url) {
  std::vector<std::string> out;
  if (std::string decoded = Password(url); !decoded.empty()) out.push_back(std::move(decoded));
  if (auto u = boost::urls::parse_uri(url);
      u && u->has_password() && !u->encoded_password().empty()) {
    out.emplace_back(u->encoded_password());
  }
  return out;
}

Result<std::unique_ptr<sql::Connector>> NewConnector(std::string_view url,
                                                     std::vector<RuntimeParam> runtime,
                                                     ConnectorOptions connector_options) {
  std::string text(url);
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(text.c_str(), &err);
  std::string reason = err != nullptr ? URLReason(err) : std::string("out of memory");
  if (err != nullptr) PQfreemem(err);
  if (parsed == nullptr) {
    return Fail(
        Error::WithCause(kInvalidURL, std::string(kInvalidURL.text()), Error(std::move(reason))));
  }
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::string options;
  std::optional<Clock::duration> connect_timeout;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "options") {
      options = o->val;
      continue;
    }
    if (key == "client_encoding") continue;
    if (key == "connect_timeout") connect_timeout = ConnectTimeout(o->val);
    keys.emplace_back(key);
    values.emplace_back(o->val);
  }
  PQconninfoFree(parsed);
  // The server applies "-c" settings in order: ours come last and win.
  for (const auto& [name, value] : runtime) {
    if (!options.empty()) options += ' ';
    options += "-c " + OptionWord(name) + "=" + OptionWord(value);
  }
  if (!options.empty()) {
    keys.emplace_back("options");
    values.push_back(std::move(options));
  }
  keys.emplace_back("client_encoding");
  values.emplace_back("UTF8");
  return std::unique_ptr<sql::Connector>(std::make_unique<PGConnector>(
      std::move(keys), std::move(values), connect_timeout, connector_options));
}

}  // namespace tavrin::postgres
