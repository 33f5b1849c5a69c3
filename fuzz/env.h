// An environment for the configuration loaders' entry points: every named
// variable has a value made from its name ("value-of-NAME-…", at least 32
// bytes), and a name beginning with "SHORT" is its own value, so inputs can
// make tokens short, spaced or equal to one another. It remembers what it
// handed out, so that an error text can be checked for leaked values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class NamedEnv {
 public:
  std::string operator()(std::string_view name) {
    if (name.empty()) return "";
    std::string value = name.starts_with("SHORT")
                            ? std::string(name)
                            : "value-of-" + std::string(name) + "-0123456789abcdef0123456789";
    handed_out_.push_back(value);
    return value;
  }

  // True when `text` holds a value handed out that is long enough to be a
  // secret rather than a common word.
  bool Leaks(std::string_view text) const {
    for (const std::string& v : handed_out_) {
      if (v.size() >= 16 && text.find(v) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> handed_out_;
};
