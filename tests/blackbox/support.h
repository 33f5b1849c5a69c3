// Helpers for black-box tests of the built programs: a child process with
// its own working directory, environment and captured output, a held
// loopback port, and a small HTTP/1.1 client that sends raw bytes.
//
// Test-only code. A Child is used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::blackbox {

// Polls `done` every 100 ms until it holds; false when `timeout` passes first.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A loopback port held for this process until it ends: no other FreePort,
// bind to port 0 or outgoing connection gets it meanwhile, but a listener
// that sets SO_REUSEADDR, as the programs do, binds it. To see a program
// fail on a taken port, listen on it first.
uint16_t FreePort();

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);
// Lines without their line feeds.
std::vector<std::string> Lines(std::string_view text);

// A program's standard error split after its opening ERROR "configuration
// refused" line: `reason` is the value after "reason=" there (quoted as the
// log writes it), empty when the first line is no such line; `rest` is what
// follows it, or the whole text.
struct Refusal {
  std::string reason;
  std::string rest;
};
Refusal SplitRefusal(const std::string& err);

// The first column of the first row of `sql` on the SQLite file at `db`,
// opened read-only; empty when there is no row or the query fails.
std::string SqliteValue(const std::filesystem::path& db, const std::string& sql);

struct Exit {
  bool exited = false;  // ended by exit(); else by a signal
  int code = -1;        // exit status, or the signal number
};

class Child {
 public:
  // Starts `binary` with `args` in `cwd`, with only `env` (plus the
  // sanitizer settings of this process) as its environment; standard output
  // and standard error are captured in files of the Child's own.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::filesystem::path& cwd);
  // Kills the child if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) const;
  // Whether the child still runs (reaps it when it has ended).
  bool Running();
  // Waits for the end, at most `timeout`; nullopt (after killing it) when it did not end.
  std::optional<Exit> Wait(std::chrono::milliseconds timeout);
  // Waits until `port` on 127.0.0.1 accepts a connection; false when the
  // child ended first or `timeout` passed.
  bool WaitListening(uint16_t port, std::chrono::milliseconds timeout);

  // The process id; the program's own when the command line execs it.
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  TempDir capture_;  // first: the paths below lie in it
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
};

// One run of a program's command line in an empty directory: its exit
// status, its exact standard output, and texts its standard error holds
// (none: standard error stays empty).
struct FlagCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::vector<std::string> err_contains;
};
// Runs each case with an empty environment (GoogleTest assertions), and
// checks that nothing was created in the directory.
void ExpectFlagCases(const std::string& binary, const std::vector<FlagCase>& cases,
                     std::chrono::milliseconds exit_timeout);

// One command line against the configuration file it makes the program
// read: `read` is `default_config` or "second.json", or empty for none.
struct ReadCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string read;
  std::string err_contains;  // empty: anything
};
// Runs each case (GoogleTest assertions) in a directory holding the files
// `default_config` and "second.json" as named pipes: a program that opens
// one for reading waits there, which shows which one it read, until the test
// writes "{} {}" (a configuration failure) into it. A program that reads
// neither ends without waiting.
void ExpectConfigReads(const std::string& binary, const std::string& default_config,
                       const std::vector<ReadCase>& cases, std::chrono::milliseconds timeout);

// Whether 127.0.0.1:`port` accepts a connection now.
bool Accepting(uint16_t port);

// How a stop held past its graceful deadline ended.
struct ForcedStop {
  std::optional<Exit> exit;  // nullopt: no end within the time-out
  std::chrono::steady_clock::duration after_signal{};
};
// Sends SIGTERM; once `port` no longer accepts (shutting down), sends
// SIGTERM and SIGINT again, which must be absorbed; then waits for the end.
// Fails the test when the port still accepts 5 s after the signal.
ForcedStop StopWithRepeatedSignals(Child& child, uint16_t port, std::chrono::milliseconds timeout);

struct Reply {
  int status = 0;
  // Names in lower case; the first value of each.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& name) const;
};

// Sends `raw` (a whole request) on a new connection and reads one answer.
// A connection closed before an answer gives status 0.
Reply SendRaw(uint16_t port, std::string_view raw);

// A chunked POST of /healthz whose trailer holds one field of 70 000 bytes
// (past 65 533, Beast's own field storage throws) gets an answer and a close,
// and leaves `child` running and answering (GoogleTest assertions).
void ExpectAnOversizeTrailerEndsOnlyItsConnection(Child& child, uint16_t port);

// What a service does with a request's head sent alone, before any of the
// body it declares: its first answer ("100 Continue" included), the time
// from the head's last byte to that answer, and whether it then closes.
struct HeadAnswer {
  Reply reply;  // status 0: closed before an answer
  std::chrono::steady_clock::duration took{};
  bool closed = false;
};
HeadAnswer SendHead(uint16_t port, std::string_view head);

// `lines` (a request line and header lines, each ended by CRLF) declaring a
// body of 5e9 bytes, then of 1000, and sent without any of it, once as they
// are and once with "Expect: 100-continue": each is answered `status` and
// `body`, with no "100 Continue", and the connection closed after it; the
// fastest of three tries within 100 ms.
void ExpectAnsweredOnItsHead(uint16_t port, std::string_view lines, int status,
                             std::string_view body);

// A chunked POST of `target` whose trailer holds one field of `value_size`
// bytes: past 65 533 of them, Beast's own field storage throws.
std::string ChunkedTrailerRequest(std::string_view target, size_t value_size);

// A request with "Connection: close", "Content-Length" when there is a body,
// and any extra header lines ("Name: value").
Reply Call(uint16_t port, std::string_view method, std::string_view target,
           const std::vector<std::string>& headers = {}, std::string_view body = {});

}  // namespace tavrin::blackbox
