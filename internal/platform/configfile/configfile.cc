/*
 * Implements helpers shared by configuration loaders: a bounded file read, a structural scan for
 * where the first JSON value ends, a rebuild of JSON reader errors that keeps only declared key
 * names and fixed phrases, host:port splitting with a port range check, and lexical path cleaning.
 * No function keeps state between calls. The only outside inputs are the file ReadCapped opens,
 * the working directory AbsolutePath reads and the reader passed to Lookup. DirPath, JoinPath and
 * AbsolutePath all end in CleanPath, so each path they return is in the same cleaned form.
 */
#include "internal/platform/configfile/configfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"

namespace tavrin::configfile {
namespace {

std::unexpected<Error> Refuse(std::string message) { return Fail(Error(std::move(message))); }

bool OnlyChars(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// `field "key"` with a declared key: the reader names the declared spelling,
// never the file's, so it carries no file content.
bool IsFieldContext(std::string_view ctx) {
  constexpr std::string_view kOpen = "field \"";
  // The size test requires at least one character between the two quotes, so `field ""` is
  // rejected.
  if (!ctx.starts_with(kOpen) || !ctx.ends_with('"') || ctx.size() <= kOpen.size() + 1) {
    return false;
  }
  // Any character other than an ASCII letter, such as a digit, dot or backslash, rejects the
  // context, and DecodeFailure then leaves it out.
  return OnlyChars(ctx.substr(kOpen.size(), ctx.size() - kOpen.size() - 1),
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

}  // namespace

std::string Lookup(const EnvReader& env, std::string_view name) {
  // An empty name never reaches the reader.
  if (name.empty()) return {};
  return env(name);
}

std::string VariableCause(std::string_view key, std::string_view name, std::string_view problem) {
  std::string out;
  // An empty name is reported against the key alone, as in "game.tokenEnv is empty", and the
  // problem text is dropped.
  if (name.empty()) return std::string(key) + " is empty";
  // A name is plain when it has at most 128 characters, does not begin with a digit (find_first_of
  // returns 0 only then) and holds only ASCII letters, digits and underscores; GAME_TOKEN is
  // plain, 9TOKEN is not.
  const bool plain =
      name.size() <= 128 && name.find_first_of("0123456789") != 0 &&
      OnlyChars(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
  if (plain) {
    out.append("variable ").append(name).append(" (").append(key).append(")");
  } else {
    // A name that is not plain is not echoed: key game.tokenEnv with problem "is unset or empty"
    // gives "the variable that game.tokenEnv names is unset or empty".
    out.append("the variable that ").append(key).append(" names");
  }
  return out.append(" ").append(problem);
}

std::string TokenProblem(std::string_view token, size_t min) {
  // Checks run in order, so an empty token reports unset rather than too short, whatever min is.
  if (token.empty()) return "is unset or empty";
  if (token.size() < min) return "is shorter than " + std::to_string(min) + " bytes";
  if (token.find_first_of(std::string_view(" \t\r\n")) != std::string_view::npos) {
    return "holds a space, tab, carriage return or line feed";
  }
  return {};
}

Result<std::string> ReadCapped(const std::string& path, size_t cap) {
  // open(2) would stop at an embedded NUL and read another file.
  if (path.find('\0') != std::string::npos) return Refuse("path holds a NUL byte");
  // O_CLOEXEC keeps the descriptor out of any process started by exec while it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refuse(path + ": " + std::system_category().message(errno));
  std::string data;
  std::string failure;
  char buf[65536];
  // Each read asks only for what is left up to cap + 1. With cap 10 and a 100-byte file, one read
  // of 11 bytes ends the loop, so data never holds more than cap + 1 bytes.
  while (data.size() <= cap) {
    const size_t want = std::min(sizeof buf, cap + 1 - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = path + ": " + std::system_category().message(errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // failure is set only by a read error, whose message was captured from errno before close ran.
  if (!failure.empty()) return Refuse(failure);
  return data;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool OnlyJSONSpace(std::string_view s) { return std::all_of(s.begin(), s.end(), IsJSONSpace); }

size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  // Empty or all-space input ends at s.size(), so "   " gives 3.
  if (i == s.size()) return s.size();
  const char c = s[i];
  if (c == '{' || c == '[') {
    // depth starts at zero and the opening bracket raises it to one, so the scan returns just past
    // the bracket that brings it back to zero; braces and square brackets count alike.
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (in_string) {
        // A backslash skips the next byte, so an escaped quote or backslash inside a string
        // neither ends the string nor starts a new one.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  // Literals match by prefix only, so "trueish" ends after "true" and the parser judges the rest.
  for (std::string_view literal : {"null", "true", "false"}) {
    if (s.substr(i).starts_with(literal)) return i + literal.size();
  }
  size_t j = i;
  // Other input is scanned as a run of number characters without checking their order; a byte that
  // starts no value gives i + 1, so the parser always gets at least one byte.
  while (j < s.size() && std::string_view("+-.0123456789eE").find(s[j]) != std::string_view::npos) {
    ++j;
  }
  return j == i ? i + 1 : j;
}

Error DecodeFailure(const Error& e) {
  std::string text;
  const Error* cur = &e;
  // Walks the causes from the outside in; a link adds its context only when its message is that
  // context, ": " and the cause's message, and the context passes IsFieldContext.
  while (cur->cause() != nullptr) {
    const std::string& m = cur->message();
    const std::string& cm = cur->cause()->message();
    if (m.size() >= cm.size() + 2 && std::string_view(m).ends_with(cm) &&
        m.compare(m.size() - cm.size() - 2, 2, ": ") == 0) {
      // For example, `field "game": not an integer` over the cause `not an integer` yields the
      // context `field "game"`.
      const std::string_view ctx(m.data(), m.size() - cm.size() - 2);
      if (IsFieldContext(ctx)) text.append(ctx).append(": ");
    }
    cur = cur->cause();
  }
  const std::string_view leaf = cur->message();
  constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz ";
  // Only the innermost error chooses the phrase, and its kind becomes the result's kind.
  if (cur->Is(json::kSyntaxError)) {
    // "invalid JSON at offset N": an offset is no content.
    const bool plain = leaf.starts_with("invalid JSON") &&
                       OnlyChars(leaf.substr(12), "abcdefghijklmnopqrstuvwxyz 0123456789");
    // The tail after the 12 bytes of "invalid JSON" is checked, so "invalid JSON at offset 17" is
    // kept whole, while a tail with quotes or capitals is cut back to "invalid JSON".
    text.append(plain ? leaf : "invalid JSON");
  } else if (leaf.starts_with("unknown field")) {
    text.append("unknown field");
    // The hint names a declared key, never the file's: it stands after the
    // quoted unknown key, whose own quotes are escaped, so the last such
    // opening is the hint's.
    constexpr std::string_view kHint = " (did you mean \"";
    constexpr std::string_view kHintEnd = "\"?)";
    const size_t at = leaf.rfind(kHint);
    if (at != std::string_view::npos && leaf.ends_with(kHintEnd) &&
        leaf.size() > at + kHint.size() + kHintEnd.size()) {
      const size_t from = at + kHint.size();
      const std::string_view near = leaf.substr(from, leaf.size() - kHintEnd.size() - from);
      // A suggestion that is not made only of ASCII letters is dropped, leaving "unknown field"
      // alone.
      if (OnlyChars(near, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
        text.append(kHint).append(near).append(kHintEnd);
      }
    }
  } else if (!leaf.empty() && OnlyChars(leaf, kLower)) {
    // A fixed phrase such as "expected a string" or "not an integer".
    text.append(leaf);
  } else {
    // Any other leaf, including an empty one or one with digits, quotes or capitals, becomes this
    // phrase.
    text.append("invalid value");
  }
  return Error(cur->kind(), std::move(text));
}

bool SplitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  // The last colon marks the port, so an IPv6 host must be bracketed for its own colons to stay in
  // the host.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t j = 0;
  size_t k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    // The closing bracket must sit right before that colon, so "[::1]80", whose last colon is
    // inside the brackets, is refused.
    if (end == std::string_view::npos || end + 1 != colon) return false;
    *host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, colon);
    if (host->find(':') != std::string_view::npos) return false;
  }
  // j and k step past the one allowed bracket pair, so any other bracket is refused, as in
  // "[::1]:[80]" or "a]:80".
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  *port = hp.substr(colon + 1);
  return true;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || !OnlyChars(port, "0123456789")) return false;
  int64_t n = 0;
  for (char c : port) {
    // Returning as soon as the value passes 65535 keeps n small for any length of input. Leading
    // zeros pass, so "00080" is 80.
    n = n * 10 + (c - '0');
    if (n > 65535) return false;
  }
  return n >= 1;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs while i is at most p.size() so the segment after the last slash is seen; a
  // trailing slash leaves only an empty segment.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view seg = p.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the previous real segment. At the root it is dropped, so "/.." is "/"; in a
      // relative path with nothing to remove it is kept, so "a/../.." is "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) out.push_back('/');
    out.append(parts[n]);
  }
  // A rooted path with no parts stays "/"; only an empty relative result becomes ".".
  return out.empty() ? "." : out;
}

std::string DirPath(std::string_view p) {
  const size_t slash = p.rfind('/');
  // The slice keeps the slash, so "/central.json" cleans to "/" rather than "."; with no slash the
  // slice is empty and cleans to ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Leaving out an empty side avoids a stray slash. A name beginning with "/" does not replace
  // dir: "a" and "/b" join to "a/b".
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::optional<std::string> AbsolutePath(std::string_view p) {
  if (p.starts_with('/')) return CleanPath(p);
  // Starts with a 4096-byte buffer and doubles it while getcwd reports ERANGE; any other failure
  // gives nullopt.
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    cwd.resize(cwd.size() * 2);
  }
  // Trimming to strlen drops the unused NUL bytes that the buffer still holds after the directory
  // name.
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath(cwd, p);
}

}  // namespace tavrin::configfile
