/*
 * Reads the route tables of a Markdown API page and compares them with a router's registered
 * routes. DocumentedRoutes walks the page line by line, tracking whether it is inside the wanted
 * "## " section, and splits each table row with Cells and Trim into a "METHOD path" key. PageDrift
 * opens the page from the source tree, diffs both multisets in each direction and turns the
 * differences into one message per route.
 */
#include "internal/platform/testing/api_doc.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace tavrin::testing {
namespace {

// Strips spaces and tabs at both ends; an all-blank cell becomes "".
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Text after the last bar is dropped, so "| GET | `/a` | x |" gives "GET", "`/a`" and "x".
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

// Accepts only a non-empty run of ASCII capitals, so "GET" passes but "Get", "" or "POST/PUT"
// fail.
bool IsMethod(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

}  // namespace

std::multiset<std::string> DocumentedRoutes(std::istream& page, std::string_view section) {
  std::multiset<std::string> routes;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    // Each "## " heading resets the state, so `section` must be the whole heading line, "## "
    // included.
    if (line.starts_with("## ")) inside = line == section;
    if (!inside || !line.starts_with("|")) continue;
    std::vector<std::string> cells = Cells(line);
    if (cells.size() < 2 || !IsMethod(cells[0])) continue;
    const std::string& path = cells[1];
    // At least three characters, so "``" with nothing between the backticks is skipped.
    if (path.size() < 3 || path.front() != '`' || path.back() != '`') continue;
    routes.insert(cells[0] + " " + path.substr(1, path.size() - 2));
  }
  return routes;
}

std::string PageDrift(const std::multiset<std::string>& registered, std::string_view section) {
  const std::string path = std::string(TAVRIN_SOURCE_DIR) + "/docs/api.md";
  std::ifstream page(path);
  // An unreadable page yields a non-empty message, so a caller that expects "" reports it as
  // drift.
  if (!page.is_open()) return "cannot read " + path;
  const std::multiset<std::string> documented = DocumentedRoutes(page, section);
  std::vector<std::string> missing, extra;
  // On multisets set_difference keeps counts, so a route documented twice and registered once
  // lands once in `extra`.
  std::set_difference(registered.begin(), registered.end(), documented.begin(), documented.end(),
                      std::back_inserter(missing));
  std::set_difference(documented.begin(), documented.end(), registered.begin(), registered.end(),
                      std::back_inserter(extra));
  std::string drift;
  for (const std::string& r : missing) drift += "registered, not in docs/api.md: " + r + "\n";
  for (const std::string& r : extra) {
    drift += "in docs/api.md (or listed twice), not registered: " + r + "\n";
  }
  return drift;
}

}  // namespace tavrin::testing
