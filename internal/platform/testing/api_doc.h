// Reads the route tables of docs/api.md, so that a program's tests can hold
// its router to the page: a route added to the code and not to the page, or
// listed there and not registered, fails. Test-only code.
#pragma once

#include <istream>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::testing {

// "METHOD path" of every table row of the section headed exactly `section`
// ("## ..." up to the next "## ") whose first cell is a method in capitals
// and whose second is a path in backticks; group rows and error tables have
// neither.
std::multiset<std::string> DocumentedRoutes(std::istream& page, std::string_view section);

// How the section of docs/api.md in the source tree differs from the
// `registered` "METHOD pattern" routes: the routes missing from the page and
// those on it (or listed twice) but not registered; empty when they agree.
std::string PageDrift(const std::multiset<std::string>& registered, std::string_view section);

}  // namespace tavrin::testing
