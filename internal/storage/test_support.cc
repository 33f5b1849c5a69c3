/*
 * Opens throwaway game stores for tests on either backend and reads query plans. FreshStore::Open
 * makes a private SQLite directory or PostgreSQL test database, then opens its first handle
 * through OpenAgain, which records every handle it opens so the destructor can close them before
 * deleting the directory. InjectFault and ClearFault add and remove a trigger that aborts one kind
 * of write on one table, so they pair on the same arguments.
 */
#include "internal/storage/test_support.h"

#include <stdlib.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "internal/storage/postgres.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::storage::testing {

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSQLite ? "SQLite" : "PostgreSQL";
}

Result<std::unique_ptr<FreshStore>> FreshStore::Open(const Context& ctx, Backend backend,
                                                     std::string_view game_id) {
  std::unique_ptr<FreshStore> store(new FreshStore(backend));
  if (backend == Backend::kSQLite) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl then names the created directory.
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error("mkdtemp failed"));
    store->dir_ = tmpl;
  } else {
    std::string cluster = testutil::PostgresClusterURL();
    if (cluster.empty()) return Fail(Error("TAVRIN_TEST_POSTGRES_URL is not set"));
    TAVRIN_ASSIGN_OR_RETURN(store->pg_, testutil::TestDatabase::Create(cluster));
  }
  TAVRIN_ASSIGN_OR_RETURN(store->db_, store->OpenAgain(ctx, game_id));
  // OpenAgain also recorded the first handle in others_; clearing it leaves db_ its only holder
  // here, so the destructor closes it once.
  store->others_.clear();
  return store;
}

Result<std::shared_ptr<sql::DB>> FreshStore::OpenAgain(const Context& ctx,
                                                       std::string_view game_id) {
  Result<std::shared_ptr<sql::DB>> db =
      backend_ == Backend::kSQLite ? storage::Open(ctx, (dir_ / "game.db").string(), game_id)
                                   : OpenPostgres(ctx, pg_->url(), game_id);
  if (db) others_.push_back(*db);
  return db;
}

FreshStore::~FreshStore() {
  for (auto& db : others_) db->Close();
  if (db_) db_->Close();
  db_.reset();
  others_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {

// For event "INSERT" and table "events" this gives "abort_INSERT_events", the name both trigger
// and function share so ClearFault finds them.
std::string FaultName(std::string_view event, std::string_view table) {
  return "abort_" + std::string(event) + "_" + std::string(table);
}

}  // namespace

Status FreshStore::InjectFault(std::string_view event, std::string_view table) {
  const std::string name = FaultName(event, table);
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  if (backend_ == Backend::kSQLite) {
    TAVRIN_TRY(db_->Exec(ctx, "CREATE TRIGGER " + name + " BEFORE " + std::string(event) + " ON " +
                                  std::string(table) +
                                  " BEGIN SELECT RAISE(ABORT,'injected fault'); END"));
    return OkStatus();
  }
  // A PostgreSQL trigger runs a function, so the raising function is created first; doubled quotes
  // escape its body inside the outer string.
  TAVRIN_TRY(db_->Exec(ctx, "CREATE FUNCTION " + name +
                                "() RETURNS trigger LANGUAGE plpgsql AS "
                                "'BEGIN RAISE EXCEPTION ''injected fault''; END'"));
  TAVRIN_TRY(db_->Exec(ctx, "CREATE TRIGGER " + name + " BEFORE " + std::string(event) + " ON " +
                                std::string(table) + " FOR EACH ROW EXECUTE FUNCTION " + name +
                                "()"));
  return OkStatus();
}

Status FreshStore::ClearFault(std::string_view event, std::string_view table) {
  const std::string name = FaultName(event, table);
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  if (backend_ == Backend::kSQLite) {
    TAVRIN_TRY(db_->Exec(ctx, "DROP TRIGGER " + name));
    return OkStatus();
  }
  TAVRIN_TRY(db_->Exec(ctx, "DROP TRIGGER " + name + " ON " + std::string(table)));
  // The trigger goes before the function it calls, which PostgreSQL would otherwise refuse to
  // drop.
  TAVRIN_TRY(db_->Exec(ctx, "DROP FUNCTION " + name + "()"));
  return OkStatus();
}

std::string QueryPlan(const Context& ctx, sql::Executor& on, std::string_view query,
                      sql::Args args) {
  auto rows = on.Query(ctx, "EXPLAIN QUERY PLAN " + std::string(query), args);
  // Failures come back as text starting with "error: ", which callers check for.
  if (!rows) return "error: " + rows.error().message();
  std::string plan;
  while (true) {
    auto more = rows->Next();
    if (!more) return "error: " + more.error().message();
    if (!*more) break;
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    // Of the four plan columns only the last, the detail, is kept.
    if (!rows->row().Scan(&id, &parent, &unused, &detail)) return "error: scan";
    plan += detail + "\n";
  }
  return plan;
}

}  // namespace tavrin::storage::testing
