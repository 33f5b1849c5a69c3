// docs/api.md lists the relay's routes by hand; this keeps the list equal to
// what the relay's router registers.
#include "internal/platform/testing/api_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "internal/relay/service.h"
#include "internal/relay/test_support.h"

namespace tavrin::relay {
namespace {

constexpr std::string_view kSection = "## Relay API";

TEST(RelayApiDocTest, PageListsExactlyTheRegisteredRoutes) {
  Service service;
  service.Config = testing::TestConfig();
  std::multiset<std::string> registered;
  for (const auto& p : service.Handler()->Patterns()) registered.insert(p.method + " " + p.pattern);

  std::ifstream page(tavrin::testing::ApiPagePath());
  ASSERT_TRUE(page.is_open());
  const tavrin::testing::RouteDrift drift =
      tavrin::testing::CompareRoutes(registered, tavrin::testing::DocumentedRoutes(page, kSection));
  EXPECT_THAT(drift.missing, ::testing::IsEmpty()) << "registered, not in docs/api.md";
  EXPECT_THAT(drift.extra, ::testing::IsEmpty())
      << "in docs/api.md (or listed twice), not registered";
}

}  // namespace
}  // namespace tavrin::relay
