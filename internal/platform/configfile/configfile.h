// Pieces shared by the loaders of configuration files: a capped read, the
// end of the first JSON value, decode errors cleaned of file content, the
// host:port split and port rule, lexical paths and the environment.
//
// Paths are handled lexically only: symlinks are never resolved, so a
// configuration names the same files whatever the disk holds at load time.
//
// Pure functions apart from the file, the working directory and the
// environment they read; safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace tavrin::configfile {

// Gives the value of an environment variable, empty text when unset.
using EnvReader = std::function<std::string(std::string_view)>;

// The variable `name` through `env`; an empty name reads nothing and gives
// empty text.
std::string Lookup(const EnvReader& env, std::string_view name);

// Why the secret read from the variable that `key` (a dotted key of the
// file, such as "game.tokenEnv") names is refused, naming the variable and
// never its value: "variable GAME_TOKEN (game.tokenEnv) is unset or empty".
// A name that is not letters, digits and "_" is not repeated, since a value
// pasted in place of a name would be.
std::string VariableCause(std::string_view key, std::string_view name, std::string_view problem);

// What makes `token` fail the caller-token rule (at least `min` bytes, no
// space, tab, CR or LF), as VariableCause's problem; empty when it passes.
std::string TokenProblem(std::string_view token, size_t min);

// Reads at most `cap` + 1 bytes of the file, so a caller sees an oversized
// file (or a device that never ends) as data longer than `cap` without
// reading it whole. A path holding a NUL byte is refused; a failed open or
// read gives the path and the system's message.
Result<std::string> ReadCapped(const std::string& path, size_t cap);

bool IsJSONSpace(char c);
// True when `s` holds JSON white space only (or nothing).
bool OnlyJSONSpace(std::string_view s);

// Where the first JSON value of `s` ends, found by structure alone, so the
// parser can judge [0, end) and the caller the rest. A value that never
// closes ends at s.size().
size_t FirstValueEnd(std::string_view s);

// The JSON reader's error rebuilt from parts that cannot hold file content
// (an unknown key or a number may be a pasted secret): the declared keys on
// the way down ("field \"x\": ") and a fixed phrase, with the leaf's kind;
// an unknown key keeps the reader's hint of the declared key it resembles
// ("unknown field (did you mean \"x\"?)").
// Not wrapped: the caller adds its own context.
Error DecodeFailure(const Error& e);

// host:port or [host]:port; false for a missing port, stray brackets or
// colons in an unbracketed host. The host comes without brackets.
bool SplitHostPort(std::string_view hp, std::string_view* host, std::string_view* port);

// A decimal port 1..65535, digits only.
bool ValidPort(std::string_view port);

// Lexical cleaning: repeated slashes, "." and ".." resolved; "." for empty.
std::string CleanPath(std::string_view p);
// The directory part of `p`, cleaned; "." when it names none.
std::string DirPath(std::string_view p);
// `dir` and `name` joined and cleaned; an empty side is left out.
std::string JoinPath(std::string_view dir, std::string_view name);
// `p` joined to the working directory unless it begins with "/", cleaned;
// nullopt when the working directory cannot be read.
std::optional<std::string> AbsolutePath(std::string_view p);

}  // namespace tavrin::configfile
