/*
 * String and Bool record each target with its usage text and a default taken from the target's
 * current value. Parse walks the arguments left to right and writes values straight into the
 * targets, so flags before a failing one keep their new values. Fail appends the full usage to
 * every message, and Usage lists the map in name order.
 */
#include "internal/platform/flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tavrin::flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A double-quoted form of `s` for messages and defaults.
std::string Quote(std::string_view s) {
  // Quotes, backslashes, newline, carriage return and tab get short escapes; other control bytes
  // and DEL become \x plus two kHex digits, e.g. byte 0x1b gives \x1b, while bytes from 0x80 up
  // pass through unchanged.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Only the twelve exact spellings listed match; anything else, including the empty value of
// "-version=", yields nullopt and so a bad-flag result.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Declare(std::string name, Flag flag) {
  // emplace reports false and leaves the map unchanged on a duplicate name, which aborts rather
  // than letting the second declaration go ignored.
  if (!flags_.emplace(std::move(name), std::move(flag)).second) {
    std::fputs("flags: flag declared twice\n", stderr);
    std::abort();
  }
}

void FlagSet::String(std::string name, std::string* target, std::string usage, Empty empty) {
  Flag f;
  f.text = target;
  f.refuse_empty = empty == Empty::kRefused;
  f.usage = std::move(usage);
  // The default shown by Usage is the target's value at this moment, quoted, so the target must
  // already hold its default when String is called.
  f.default_value = Quote(*target);
  Declare(std::move(name), std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Flag f;
  f.is_bool = true;
  f.boolean = target;
  f.usage = std::move(usage);
  f.default_value = *target ? "true" : "false";
  Declare(std::move(name), std::move(f));
}

ParseResult FlagSet::Fail(std::string message) const {
  return ParseResult{Outcome::kBadFlag, message + "\n" + Usage()};
}

ParseResult FlagSet::Parse(std::span<const std::string_view> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // No program takes other arguments: one left on the line would make the
    // flags after it silently count for nothing.
    if (arg.size() < 2 || arg[0] != '-') return Fail("unexpected argument " + Quote(arg));
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        if (i + 1 < args.size()) return Fail("unexpected argument " + Quote(args[i + 1]));
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are recognised only when undeclared, so a declared flag of that name parses
      // normally; a help request returns at once and leaves later arguments unread.
      if (name == "help" || name == "h") return ParseResult{Outcome::kHelp, Usage()};
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument: "-version true" sets it, and "true" is then refused
    // as a stray argument.
    if (flag.is_bool) {
      if (!value) {
        *flag.boolean = true;
        continue;
      }
      std::optional<bool> b = ParseBool(*value);
      if (!b) {
        return Fail("invalid value " + Quote(*value) + " for flag -" + std::string(name));
      }
      *flag.boolean = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as the value even when it starts with a dash, so "-config -x"
      // sets config to "-x".
      value = args[++i];
    }
    if (value->empty() && flag.refuse_empty) {
      return Fail("invalid value \"\" for flag -" + std::string(name) + ": must not be empty");
    }
    *flag.text = std::string(*value);
  }
  return ParseResult{};
}

ParseResult FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.is_bool) out += " string";
    out += "\n    \t" + flag.usage + " (default " + flag.default_value + ")\n";
  }
  return out;
}

}  // namespace tavrin::flags
