// Reads the route tables of docs/api.md, so that a program's tests can hold
// its router to the page: a route added to the code and not to the page, or
// listed there and not registered, fails. Test-only code.
#pragma once

#include <istream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

// docs/api.md of the source tree.
std::string ApiPagePath();

// "METHOD path" of every table row of the section headed exactly `section`
// ("## ..." up to the next "## ") whose first cell is a method in capitals
// and whose second is a path in backticks; group rows and error tables have
// neither.
std::multiset<std::string> DocumentedRoutes(std::istream& page, std::string_view section);

struct RouteDrift {
  std::vector<std::string> missing;  // registered, not on the page
  std::vector<std::string> extra;    // on the page (or listed twice), not registered
};
RouteDrift CompareRoutes(const std::multiset<std::string>& registered,
                         const std::multiset<std::string>& documented);

}  // namespace tavrin::testing
