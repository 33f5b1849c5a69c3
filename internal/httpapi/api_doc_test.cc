// docs/api.md lists the game API's routes by hand; this keeps the list equal to
// what the router registers, so the page cannot drift from the code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/service.h"
#include "internal/gameplay/gameplay.h"
#include "internal/httpapi/routes_test_support.h"

namespace tavrin::httpapi {
namespace {

// The section the check reads; sections of other programs are left alone.
constexpr std::string_view kSection = "## Game API";

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> Cells(std::string_view row) {
  std::vector<std::string> cells;
  row.remove_prefix(1);  // the leading "|"
  size_t bar;
  while ((bar = row.find('|')) != std::string_view::npos) {
    cells.push_back(Trim(row.substr(0, bar)));
    row.remove_prefix(bar + 1);
  }
  return cells;
}

bool IsMethod(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// "METHOD path" of every table row of the section whose first cell is a
// method and whose second is a path in backticks; group rows and the error
// table have neither.
std::multiset<std::string> DocumentedRoutes(std::istream& page) {
  std::multiset<std::string> routes;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("## ")) inside = line == kSection;
    if (!inside || !line.starts_with("|")) continue;
    std::vector<std::string> cells = Cells(line);
    if (cells.size() < 2 || !IsMethod(cells[0])) continue;
    const std::string& path = cells[1];
    if (path.size() < 3 || path.front() != '`' || path.back() != '`') continue;
    routes.insert(cells[0] + " " + path.substr(1, path.size() - 2));
  }
  return routes;
}

class ApiDocTest : public testing::RoutesFixture {};

TEST_F(ApiDocTest, PageListsExactlyTheRegisteredRoutes) {
  // Every module and feature on, so every route is registered.
  auto gameplay = std::make_shared<gameplay::Service>();
  gameplay->DB = db_;
  gameplay->GameID = std::string(testing::kGameID);
  gameplay->clock = &clock_;
  common::StaminaConfig stamina;
  stamina.Maximum = 10;
  stamina.RecoverySeconds = 60;
  common::AdsConfig ads;
  common::Placement splash;
  splash.ID = "splash";
  splash.Type = "splash";
  ads.Placements.push_back(splash);
  auto features = common::New(ctx_, db_, std::string(testing::kGameID), stamina, ads,
                              {{.Field = "score", .Order = "desc"}}, clock_);
  ASSERT_TRUE(features.has_value()) << features.error().message();
  Options options;
  options.Gameplay = gameplay;
  options.Common = std::make_shared<const common::Service>(std::move(*features));
  Build(std::move(options));

  std::multiset<std::string> registered;
  for (const auto& p : router_->Patterns()) registered.insert(p.method + " " + p.pattern);

  std::ifstream page(std::string(TAVRIN_SOURCE_DIR) + "/docs/api.md");
  ASSERT_TRUE(page.is_open());
  std::multiset<std::string> documented = DocumentedRoutes(page);

  std::vector<std::string> missing, extra;
  std::set_difference(registered.begin(), registered.end(), documented.begin(), documented.end(),
                      std::back_inserter(missing));
  std::set_difference(documented.begin(), documented.end(), registered.begin(), registered.end(),
                      std::back_inserter(extra));
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "registered, not in docs/api.md";
  EXPECT_THAT(extra, ::testing::IsEmpty()) << "in docs/api.md (or listed twice), not registered";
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
  EXPECT_THAT(DocumentedRoutes(page),
              ::testing::ElementsAre("GET /healthz", "POST /v1/games/{gameID}/events"));
}

}  // namespace
}  // namespace tavrin::httpapi
