// Reads an entry point's input as one request: "METHOD target" on its first
// line, header lines "Name: value" up to an empty line (a line without ':'
// is skipped), then the body, which is left in the input for the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/request.h"

inline std::string_view NextLine(std::string_view& input) {
  const size_t eol = input.find('\n');
  const std::string_view line = input.substr(0, eol);
  input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  return line;
}

// nullopt when the first line has no space or the target no leading '/'.
inline std::optional<tavrin::http::Request> ReadRequest(std::string_view& input) {
  const std::string_view first = NextLine(input);
  const size_t space = first.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view target = first.substr(space + 1);
  if (!target.starts_with('/')) return std::nullopt;
  std::optional<tavrin::http::Request> request(std::in_place, std::string(first.substr(0, space)),
                                               target);
  for (std::string_view line; !(line = NextLine(input)).empty();) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request->headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}
