// Test support: a fresh game store of either backend, so one parameterised
// fixture runs the same tests on SQLite and on PostgreSQL.
//
//   class FooTest : public ::testing::TestWithParam<storage::testing::Backend> {
//     void SetUp() override {
//       TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), "game-a");
//       db_ = store_->db();
//     }
//     std::unique_ptr<storage::testing::FreshStore> store_;
//   };
//   INSTANTIATE_TEST_SUITE_P(Backends, FooTest, storage::testing::kBothBackends,
//                            storage::testing::BackendName);
//
// Test names end in "/SQLite" or "/PostgreSQL". The PostgreSQL cases skip
// visibly when TAVRIN_TEST_POSTGRES_URL is unset. A SQLite store is a file
// in a temporary directory; a PostgreSQL store is a game schema in a fresh
// database of its own. Both are removed with the FreshStore. Test-only code;
// one caller at a time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/testing/postgres_db.h"

namespace tavrin::storage::testing {

enum class Backend { kSQLite, kPostgreSQL };

inline const auto kBothBackends = ::testing::Values(Backend::kSQLite, Backend::kPostgreSQL);
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);

class FreshStore {
 public:
  // Opens a migrated store bound to `game_id`. For PostgreSQL the cluster
  // URL must be set (see TAVRIN_OPEN_FRESH_STORE).
  static Result<std::unique_ptr<FreshStore>> Open(const Context& ctx, Backend backend,
                                                  std::string_view game_id);
  ~FreshStore();
  FreshStore(const FreshStore&) = delete;
  FreshStore& operator=(const FreshStore&) = delete;

  Backend backend() const { return backend_; }
  const std::shared_ptr<sql::DB>& db() const { return db_; }
  // A second handle on the same store, as another process would open it;
  // closed with the FreshStore.
  Result<std::shared_ptr<sql::DB>> OpenAgain(const Context& ctx, std::string_view game_id);

  // Makes every `event` ("INSERT", "UPDATE" or "DELETE") on `table` fail
  // inside the database, until ClearFault.
  Status InjectFault(std::string_view event, std::string_view table);
  Status ClearFault(std::string_view event, std::string_view table);

 private:
  explicit FreshStore(Backend backend) : backend_(backend) {}
  Backend backend_;
  std::filesystem::path dir_;                   // SQLite
  std::unique_ptr<testutil::TestDatabase> pg_;  // PostgreSQL
  std::shared_ptr<sql::DB> db_;
  std::vector<std::shared_ptr<sql::DB>> others_;
};

// SQLite's plan for `query` with `args` through `on` (a handle goes to a
// reader, a transaction to the writer): the detail of each EXPLAIN QUERY
// PLAN row, each followed by a line feed; a failure as "error: " and its
// message.
std::string QueryPlan(const Context& ctx, sql::Executor& on, std::string_view query,
                      sql::Args args);

}  // namespace tavrin::storage::testing

// Declares nothing: sets `var` (a std::unique_ptr<FreshStore>) to a fresh
// store, skipping the test for PostgreSQL when no cluster is configured and
// failing it when the store cannot be opened. For SetUp or a test body.
#define TAVRIN_OPEN_FRESH_STORE(var, backend, game_id)                                     \
  do {                                                                                     \
    if ((backend) == ::tavrin::storage::testing::Backend::kPostgreSQL &&                   \
        ::tavrin::testutil::PostgresClusterURL().empty()) {                                \
      GTEST_SKIP() << ::tavrin::testutil::kPostgresURLVariable                             \
                   << " is not set: PostgreSQL tests skipped";                             \
    }                                                                                      \
    auto fresh_store_ = ::tavrin::storage::testing::FreshStore::Open(                      \
        ::tavrin::Context::Background().WithTimeout(std::chrono::seconds(120)), (backend), \
        (game_id));                                                                        \
    ASSERT_TRUE(fresh_store_.has_value()) << fresh_store_.error().message();               \
    (var) = std::move(*fresh_store_);                                                      \
  } while (false)
