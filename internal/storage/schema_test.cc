// The schema's own rules, on both backends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/platform/sql/sql.h"
#include "internal/storage/test_support.h"

namespace tavrin::storage {
namespace {

using testing::Backend;

class SchemaTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), "g"); }

  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(60));
  std::unique_ptr<testing::FreshStore> store_;
};

TEST_P(SchemaTest, RefusesBadRows) {
  sql::DB& db = *store_->db();
  ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO players VALUES('p1','g',1,'app')"));
  ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO gift_codes VALUES('C',TRUE,1)"));

  for (const char* bad :
       {"INSERT INTO instance_binding(id,game_id) VALUES(1,'x')",
        "INSERT INTO instance_binding(id,game_id) VALUES(2,'x')",
        "INSERT INTO players VALUES('p2','g',1,'web')", "INSERT INTO stamina VALUES('p1',-1,1)",
        "INSERT INTO stamina VALUES('nobody',1,1)"}) {
    auto r = db.Exec(ctx_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(sql::kConstraint)) << bad << ": " << r.error().message();
  }

  // Each row below keeps the player alive.
  const char* dependents[] = {
      "INSERT INTO sessions(token_hash,player_id,game_id,expires_at,created_at) "
      "VALUES('t','p1','g',1,1)",
      "INSERT INTO gift_claims VALUES('c1','p1','C','k1','reserved',1,NULL)",
      "INSERT INTO archives VALUES('p1','s',1,'{}')",
      "INSERT INTO stamina VALUES('p1',5,1)",
      "INSERT INTO leaderboard_scores VALUES('f','p1',1.5,1,1)",
  };
  for (const char* insert : dependents) {
    SCOPED_TRACE(insert);
    auto tx = db.Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx_, insert)) << insert;
    auto del = (*tx)->Exec(ctx_, "DELETE FROM players WHERE player_id='p1'");
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(sql::kConstraint)) << del.error().message();
  }
}

TEST_P(SchemaTest, GeneratedIdsFollowInsertOrder) {
  sql::DB& db = *store_->db();
  ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO players VALUES('p1','g',1,'app')"));
  for (const char* op : {"a", "b", "c"}) {
    ASSERT_TRUE(db.Exec(ctx_,
                        "INSERT INTO stamina_logs(player_id,operation_id,delta,balance,reason,"
                        "created_at) VALUES('p1',?,1,1,'r',1)",
                        {op}));
  }
  auto rows = db.Query(ctx_, "SELECT id,operation_id FROM stamina_logs ORDER BY id");
  ASSERT_TRUE(rows);
  std::string seen;
  for (int64_t want = 1;; ++want) {
    auto more = rows->Next();
    ASSERT_TRUE(more);
    if (!*more) break;
    int64_t id = 0;
    std::string op;
    ASSERT_TRUE(rows->row().Scan(&id, &op));
    EXPECT_EQ(id, want);
    seen += op;
  }
  EXPECT_EQ(seen, "abc");
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, testing::kBothBackends, testing::BackendName);

}  // namespace
}  // namespace tavrin::storage
