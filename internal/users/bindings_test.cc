#include "internal/users/bindings.h"

#include <gtest/gtest.h>

#include "internal/users/users_test_support.h"

namespace tavrin::users {
namespace {

using BindingsTest = AccountsTest;

TEST_P(BindingsTest, PinsOnceAndRefusesAnotherID) {
  ASSERT_TRUE(BindApplications(ctx_, *db_, {{"wechat", "wx-1"}}).has_value());
  ASSERT_TRUE(BindApplications(ctx_, *db_, {{"wechat", "wx-1"}}).has_value());
  EXPECT_EQ(Text("SELECT app_id FROM authentication_bindings WHERE login_method='wechat'"), "wx-1");

  // The TapTap row inserted before the refusal goes with the rollback.
  auto changed = BindApplications(ctx_, *db_, {{"taptap", "tap-1"}, {"wechat", "wx-2"}});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "method application cannot be rebound");
  EXPECT_EQ(Count("authentication_bindings"), 1);
  EXPECT_EQ(Text("SELECT app_id FROM authentication_bindings WHERE login_method='wechat'"), "wx-1");

  // An empty id leaves the pin as it is.
  ASSERT_TRUE(BindApplications(ctx_, *db_, {{"wechat", ""}, {"taptap", "tap-1"}}).has_value());
  EXPECT_EQ(Text("SELECT app_id FROM authentication_bindings WHERE login_method='wechat'"), "wx-1");
  EXPECT_EQ(Count("authentication_bindings"), 2);
}

TEST_P(BindingsTest, OnlyCodeMethodsArePinned) {
  auto bad = BindApplications(ctx_, *db_, {{"password", "x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid method binding");
  // Visited after "taptap", whose row goes with the rollback.
  auto late = BindApplications(ctx_, *db_, {{"taptap", "tap-1"}, {"weibo", "x"}});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "invalid method binding");
  EXPECT_EQ(Count("authentication_bindings"), 0);
  // An empty id is skipped whatever its method.
  EXPECT_TRUE(BindApplications(ctx_, *db_, {{"password", ""}, {"sms", ""}}).has_value());
  EXPECT_TRUE(BindApplications(ctx_, *db_, {}).has_value());
  EXPECT_EQ(Count("authentication_bindings"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, BindingsTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::users
