// A fresh PostgreSQL database per test, on the cluster whose URL is in the
// environment variable TAVRIN_TEST_POSTGRES_URL (scripts/test.sh always sets
// it; scripts/postgres.sh starts such a cluster for any command).
//
// Each database has a random name, UTF8 with C collation (so ties order as
// SQLite's bytes do) and is dropped WITH (FORCE) when its object goes, so
// tests may run in parallel and leave nothing behind. Use in a test body or
// a fixture's SetUp:
//
//   TAVRIN_FRESH_POSTGRES_DATABASE(db);  // skips visibly when unset
//   auto store = storage::OpenPostgres(ctx, db->url(), "g1");
//
// Test-only code. One object per test; not for concurrent use.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace tavrin::testutil {

inline constexpr std::string_view kPostgresURLVariable = "TAVRIN_TEST_POSTGRES_URL";

// The cluster's URL, or empty when the variable is unset.
std::string PostgresClusterURL();

class TestDatabase {
 public:
  // Creates the database on the cluster at `cluster_url` (a superuser's URL).
  static Result<std::unique_ptr<TestDatabase>> Create(std::string_view cluster_url);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The cluster's URL with this database in its path.
  const std::string& url() const { return url_; }
  const std::string& cluster_url() const { return cluster_url_; }

 private:
  TestDatabase(std::string cluster_url, std::string name, std::string url)
      : cluster_url_(std::move(cluster_url)), name_(std::move(name)), url_(std::move(url)) {}
  std::string cluster_url_;
  std::string name_;
  std::string url_;
};

}  // namespace tavrin::testutil

// Declares `std::unique_ptr<tavrin::testutil::TestDatabase> var` holding a
// fresh database, skips the test when no cluster is configured, and fails it
// when the database cannot be made.
#define TAVRIN_FRESH_POSTGRES_DATABASE(var)                                      \
  std::unique_ptr<::tavrin::testutil::TestDatabase> var;                         \
  do {                                                                           \
    std::string fresh_pg_url_ = ::tavrin::testutil::PostgresClusterURL();        \
    if (fresh_pg_url_.empty()) {                                                 \
      GTEST_SKIP() << ::tavrin::testutil::kPostgresURLVariable                   \
                   << " is not set: PostgreSQL tests skipped";                   \
    }                                                                            \
    auto fresh_pg_db_ = ::tavrin::testutil::TestDatabase::Create(fresh_pg_url_); \
    ASSERT_TRUE(fresh_pg_db_.has_value()) << fresh_pg_db_.error().message();     \
    var = std::move(*fresh_pg_db_);                                              \
  } while (false)
