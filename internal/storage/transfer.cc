#include "internal/storage/transfer.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/storage/postgres.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::storage {

namespace {

using Digest = std::array<uint8_t, 32>;

// Rows handed to the destination per batch: bounds the memory a table's copy
// holds while keeping round trips few.
constexpr size_t kBatchRows = 1000;
// A PostgreSQL source is read through a cursor, one page per statement, so
// no single statement outlives the server's statement time-out while the
// destination is slow.
constexpr std::string_view kCursor = "tavrin_transfer";
constexpr int kPageRows = 1000;

Error Prefixed(std::string_view table, Error cause) {
  return Error::Wrap("transfer " + std::string(table), std::move(cause));
}

// Normalises one value in place; see the header.
void Normalize(std::string_view column, sql::Value& v) {
  const auto& var = v.variant();
  if (const auto* n = std::get_if<int64_t>(&var); n != nullptr && column == "enabled") {
    v = sql::Value(*n != 0);
  } else if (const auto* d = std::get_if<double>(&var); d != nullptr && *d == 0) {
    v = sql::Value(0.0);  // -0.0 as well
  }
}

Result<Digest> RowDigestBytes(std::span<const sql::Value> row) {
  json::Writer w;
  w.BeginArray();
  for (const sql::Value& v : row) {
    std::visit(
        [&w](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(x);
          } else {
            w.String(x);
          }
        },
        v.variant());
  }
  w.EndArray();
  TAVRIN_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
  return crypto::Sha256(text);
}

// Sorts `digests` and digests their hex forms joined by line feeds, without
// building the joined text.
TableSnapshot Summarize(std::vector<Digest>& digests) {
  std::sort(digests.begin(), digests.end());
  static constexpr char kHex[] = "0123456789abcdef";
  crypto::Sha256Stream stream;
  char hex[64];
  for (size_t i = 0; i < digests.size(); ++i) {
    if (i > 0) stream.Update("\n");
    for (size_t j = 0; j < 32; ++j) {
      hex[2 * j] = kHex[digests[i][j] >> 4];
      hex[2 * j + 1] = kHex[digests[i][j] & 0xf];
    }
    stream.Update(std::string_view(hex, sizeof hex));
  }
  return TableSnapshot{.Rows = static_cast<int64_t>(digests.size()),
                       .SHA256 = crypto::HexEncode(stream.Finish())};
}

Status CheckBinding(const Context& ctx, sql::DB& db, std::string_view game_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          db.QueryRow(ctx, "SELECT game_id FROM instance_binding WHERE id=1"));
  if (!row) return Fail(Error("game binding row missing"));
  std::string bound;
  TAVRIN_TRY(row->Scan(&bound));
  if (bound != game_id) return Fail(Error("game binding mismatch"));
  return OkStatus();
}

// The rows of one source table, read in the source transaction: one streamed
// SELECT on SQLite, cursor pages on PostgreSQL.
class SourceTable {
 public:
  static Result<SourceTable> Open(const Context& ctx, sql::Tx& tx, std::string_view table,
                                  bool paged) {
    SourceTable t(ctx, tx, paged);
    if (paged) {
      TAVRIN_TRY(tx.Exec(ctx, "DECLARE " + std::string(kCursor) +
                                  " NO SCROLL CURSOR FOR SELECT * FROM " + std::string(table)));
      TAVRIN_TRY(t.FetchPage());
    } else {
      TAVRIN_ASSIGN_OR_RETURN(t.rows_, tx.Query(ctx, "SELECT * FROM " + std::string(table)));
    }
    // Read while the result is open: a page or result closes at its end.
    t.columns_ = t.rows_->Columns();
    return t;
  }

  const std::vector<std::string>& columns() const { return columns_; }

  // The next row into `out`; false at the end.
  Result<bool> Next(sql::Row* out) {
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool more, rows_->Next());
      if (more) {
        ++page_count_;
        *out = rows_->row();
        return true;
      }
      // A short page was the last one.
      if (!paged_ || page_count_ < kPageRows) return Finish();
      TAVRIN_TRY(FetchPage());
    }
  }

 private:
  SourceTable(const Context& ctx, sql::Tx& tx, bool paged) : ctx_(ctx), tx_(&tx), paged_(paged) {}

  Status FetchPage() {
    page_count_ = 0;
    TAVRIN_ASSIGN_OR_RETURN(rows_, tx_->Query(ctx_, "FETCH " + std::to_string(kPageRows) +
                                                        " FROM " + std::string(kCursor)));
    return OkStatus();
  }

  Result<bool> Finish() {
    if (paged_) TAVRIN_TRY(tx_->Exec(ctx_, "CLOSE " + std::string(kCursor)));
    return false;
  }

  Context ctx_;
  sql::Tx* tx_;
  bool paged_;
  std::optional<sql::Rows> rows_;
  std::vector<std::string> columns_;
  int page_count_ = 0;
};

bool SameColumns(const std::vector<std::string>& got, std::span<const std::string_view> want) {
  return std::equal(got.begin(), got.end(), want.begin(), want.end());
}

// The insert of every column of `table`, built from the schema's list only:
// nothing of a source file's own naming reaches the destination's SQL.
std::string InsertStatement(const GameTable& table) {
  std::string q = "INSERT INTO " + std::string(table.name) + "(";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) q += ',';
    q += table.columns[i];
  }
  q += ") VALUES(";
  for (size_t i = 0; i < table.columns.size(); ++i) q += i > 0 ? ",?" : "?";
  q += ')';
  return q;
}

Result<TableSnapshot> CopyTable(const Context& ctx, sql::Tx& src, sql::Tx& dst,
                                const GameTable& table, bool towards_postgres) {
  const std::string name(table.name);
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> count,
                          dst.QueryRow(ctx, "SELECT COUNT(*) FROM " + name));
  int64_t n = 0;
  if (!count) return Fail(Error("SELECT COUNT(*) FROM " + name + " returned no row"));
  TAVRIN_TRY(count->Scan(&n));
  if (n != 0) return Fail(Error("destination table " + name + " must be empty"));

  // The source is PostgreSQL exactly when the copy goes towards SQLite.
  TAVRIN_ASSIGN_OR_RETURN(SourceTable source,
                          SourceTable::Open(ctx, src, table.name, !towards_postgres));
  if (!SameColumns(source.columns(), table.columns)) {
    return Fail(Prefixed(name, Error("unexpected columns")));
  }

  const std::string insert = InsertStatement(table);
  const size_t width = table.columns.size();
  std::vector<sql::Value> batch;
  batch.reserve(width * kBatchRows);
  std::vector<Digest> digests;
  auto flush = [&]() -> Status {
    if (batch.empty()) return OkStatus();
    auto r = dst.ExecBatch(ctx, insert, width, batch);
    batch.clear();
    if (!r) return Fail(Prefixed(name, std::move(r).error()));
    return OkStatus();
  };

  sql::Row row;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, source.Next(&row));
    if (!more) break;
    const size_t first = batch.size();
    for (size_t i = 0; i < row.size(); ++i) {
      batch.push_back(row[i]);
      Normalize(table.columns[i], batch.back());
    }
    auto digest = RowDigestBytes(std::span(batch).subspan(first));
    if (!digest) return Fail(Prefixed(name, std::move(digest).error()));
    digests.push_back(*digest);
    if (batch.size() >= width * kBatchRows) TAVRIN_TRY(flush());
  }
  TAVRIN_TRY(flush());

  if (towards_postgres && table.generated_id) {
    TAVRIN_TRY(dst.Exec(ctx,
                        "SELECT setval(pg_get_serial_sequence(?, 'id'), "
                        "GREATEST(COALESCE(MAX(id),0),1),COUNT(*)>0) FROM " +
                            name,
                        {sql::Value(table.name)}));
  }
  return Summarize(digests);
}

}  // namespace

void WriteJSON(json::Writer& w, const TransferReport& report) {
  w.BeginObject();
  for (const auto& [table, snap] : report) {
    w.Key(table).BeginObject();
    w.Key("rows").Int(snap.Rows);
    w.Key("sha256").String(snap.SHA256);
    w.EndObject();
  }
  w.EndObject();
}

Result<std::string> rowDigest(std::span<const sql::Value> row) {
  TAVRIN_ASSIGN_OR_RETURN(Digest d, RowDigestBytes(row));
  return crypto::HexEncode(d);
}

TableSnapshot summarize(std::span<const std::string> row_digests) {
  // Sorting the raw bytes sorts the lower-case hex the same way.
  std::vector<Digest> raw;
  raw.reserve(row_digests.size());
  for (const std::string& hex : row_digests) {
    Digest d{};
    auto bytes = crypto::HexDecode(hex);
    if (bytes && bytes->size() == d.size()) std::copy(bytes->begin(), bytes->end(), d.begin());
    raw.push_back(d);
  }
  return Summarize(raw);
}

Result<TransferReport> Transfer(const Context& ctx, sql::DB& source, sql::DB& destination,
                                std::string_view game_id, bool towards_postgres) {
  TAVRIN_TRY(CheckBinding(ctx, source, game_id));
  TAVRIN_TRY(CheckBinding(ctx, destination, game_id));
  TAVRIN_ASSIGN_OR_RETURN(
      std::unique_ptr<sql::Tx> src,
      source.Begin(ctx, {.read_only = true, .isolation = sql::Isolation::kRepeatableRead}));
  // Immediate on SQLite: the copy writes anyway, and holding the write lock
  // from the start rules out a busy failure half-way.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> dst,
                          destination.Begin(ctx, {.immediate = true}));
  TransferReport report;
  for (const GameTable& table : GameTables()) {
    TAVRIN_ASSIGN_OR_RETURN(TableSnapshot snap,
                            CopyTable(ctx, *src, *dst, table, towards_postgres));
    report.emplace(std::string(table.name), std::move(snap));
  }
  // The kept counts (of events, of scores) are rebuilt from the copied rows,
  // not copied: they then match the destination's rows by construction, and
  // the report keeps to the tables that hold the game's data.
  TAVRIN_TRY(RecountKept(ctx, *dst));
  TAVRIN_TRY(dst->Commit());
  return report;
}

Result<TransferReport> Inspect(const Context& ctx, sql::DB& db) {
  TransferReport report;
  for (const GameTable& table : GameTables()) {
    TAVRIN_ASSIGN_OR_RETURN(sql::Rows rows,
                            db.Query(ctx, "SELECT * FROM " + std::string(table.name)));
    const std::vector<std::string> columns = rows.Columns();
    std::vector<Digest> digests;
    std::vector<sql::Value> values;
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      const sql::Row& row = rows.row();
      values.clear();
      for (size_t i = 0; i < row.size(); ++i) {
        values.push_back(row[i]);
        Normalize(i < columns.size() ? std::string_view(columns[i]) : std::string_view(),
                  values.back());
      }
      TAVRIN_ASSIGN_OR_RETURN(Digest d, RowDigestBytes(values));
      digests.push_back(d);
    }
    report.emplace(std::string(table.name), Summarize(digests));
  }
  return report;
}

Result<bool> PostgresSchemaExists(const Context& ctx, std::string_view url,
                                  std::string_view game_id) {
  const std::string schema = SchemaName(game_id);
  auto inner =
      postgres::NewConnector(url, {{"statement_timeout", "12000"}, {"lock_timeout", "5000"}});
  if (!inner) {
    return Fail(Error::WithCause(kInvalidPostgresConfig, std::string(kInvalidPostgresConfig.text()),
                                 std::move(inner).error()));
  }
  std::shared_ptr<sql::DB> db =
      sql::DB::Open(WrapPostgresConnector(std::move(*inner), LockKey(schema)),
                    sql::PoolOptions{.max_open = 1, .max_idle = 0});
  auto row = db->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM pg_namespace WHERE nspname=?)",
                          {sql::Value(schema)});
  db->Close();
  if (!row) return Fail(std::move(row).error());
  bool exists = false;
  if (!*row) return Fail(Error("schema lookup returned no row"));
  TAVRIN_TRY((*row)->Scan(&exists));
  return exists;
}

Result<int64_t> SQLiteFileVersion(const Context& ctx, std::string_view path) {
  std::shared_ptr<sql::DB> db =
      sql::DB::Open(sqlite::NewConnector(sqlite::FileURI(path, {{"mode", "ro"}}), {}),
                    sql::PoolOptions{.max_open = 1, .max_idle = 0});
  auto row = db->QueryRow(ctx, "PRAGMA user_version");
  db->Close();
  if (!row) return Fail(std::move(row).error());
  if (!*row) return Fail(Error("PRAGMA user_version returned no row"));
  int64_t version = 0;
  TAVRIN_TRY((*row)->Scan(&version));
  return version;
}

}  // namespace tavrin::storage
