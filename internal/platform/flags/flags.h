// Declarative command-line flags, shared by every program.
//
// A FlagSet names each flag, its kind (text or boolean), its usage text and
// its default (the target's value when the flag is declared), and writes
// parsed values into the targets. Syntax: "-name" or "--name", "-name=value",
// and "-name value" for text flags; a boolean takes a value only after "="
// (1, 0, t, T, f, F, true, True, TRUE, false, False, FALSE). An argument
// that is not a flag ("-" and "" included), also after "--", is refused:
// the programs take none. The last occurrence of a flag wins. "-h", "-help"
// and "--help" ask for the usage text unless such a flag is declared;
// parsing stops there.
//
// The FlagSet borrows the targets, which must outlive Parse. One caller at a
// time.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::flags {

enum class Outcome {
  kParsed,  // every flag read; the program goes on
  kHelp,    // usage asked for: print `output`, exit 0
  kBadFlag  // bad flag or stray argument: print `output` (message, then usage), exit 2
};

struct ParseResult {
  Outcome outcome = Outcome::kParsed;
  // For standard error; empty when parsed.
  std::string output;
  // The exit status the program ends with when it stops here: 0 or 2.
  int ExitCode() const { return outcome == Outcome::kBadFlag ? 2 : 0; }
};

// Whether a text flag may be given an empty value ("-name=" or "-name ''").
enum class Empty { kAllowed, kRefused };

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a flag; declaring a name twice is a programming error (abort).
  // A flag declared with Empty::kRefused and given an empty value is a bad
  // flag: an unset shell variable must not switch a program's mode off.
  void String(std::string name, std::string* target, std::string usage,
              Empty empty = Empty::kAllowed);
  void Bool(std::string name, bool* target, std::string usage);

  // `args` excludes the program name.
  ParseResult Parse(std::span<const std::string_view> args);
  ParseResult Parse(int argc, char** argv);

  // "Usage of <program>:\n" then, per flag in name order, "  -NAME string\n"
  // ("  -NAME\n" for a boolean) and "    \tUSAGE (default VALUE)\n", a text
  // default quoted.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    bool refuse_empty = false;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string usage;
    std::string default_value;  // as shown in the usage
  };
  void Declare(std::string name, Flag flag);
  ParseResult Fail(std::string message) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace tavrin::flags
