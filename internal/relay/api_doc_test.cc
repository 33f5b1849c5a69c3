// docs/api.md lists the relay's routes by hand; this keeps the list equal to
// what the relay's router registers.
#include "internal/platform/testing/api_doc.h"

#include <gtest/gtest.h>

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

  EXPECT_EQ(tavrin::testing::PageDrift(registered, kSection), "");
}

}  // namespace
}  // namespace tavrin::relay
