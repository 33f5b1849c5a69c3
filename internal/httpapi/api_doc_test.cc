// docs/api.md lists the game API's routes by hand; this keeps the list equal to
// what the router registers, so the page cannot drift from the code.
#include "internal/platform/testing/api_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/httpapi/routes_test_support.h"

namespace tavrin::httpapi {
namespace {

// The section the check reads; sections of other programs are left alone.
constexpr std::string_view kSection = "## Game API";

class ApiDocTest : public testing::RoutesFixture {};

TEST_F(ApiDocTest, PageListsExactlyTheRegisteredRoutes) {
  BuildEveryRoute();

  std::multiset<std::string> registered;
  for (const auto& p : router_->Patterns()) registered.insert(p.method + " " + p.pattern);

  EXPECT_EQ(tavrin::testing::PageDrift(registered, kSection), "");
}

TEST(ApiDocParseTest, ReadsOnlyRouteRowsOfTheGameSection) {
  std::istringstream page(R"(# API
## Relay
| POST | `/v1/relay/events` | other program |
## Game API
| Method | Path | What |
|---|---|---|
| **Health** | | |
| GET | `/healthz` | liveness |
| POST | `/v1/games/{gameID}/events` | progress |
| `game.not_found` | 404 | no such game |
## Public service
| GET | `/v1/public` | other program |
)");
  EXPECT_THAT(tavrin::testing::DocumentedRoutes(page, kSection),
              ::testing::ElementsAre("GET /healthz", "POST /v1/games/{gameID}/events"));
}

}  // namespace
}  // namespace tavrin::httpapi
