// Pieces every Tavrin program's `main` wires the same way: scoped steps of
// the way out, tasks on threads of their own, the listener's final result,
// the stop context that ends on SIGINT or SIGTERM, and the wait for the first
// of a stop and the listener's end.
//
// Each object is owned by the `main` that declares it; declared in start-up
// order, they are destroyed in the reverse order, which is the way out.
// Task and Deferred are one-owner types; ListenerResult and Stopper are safe
// for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/signals/signals.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::program {

// The process environment's value of `name`; "" when unset.
std::string Getenv(std::string_view name);

// Getenv that also keeps each value of 8 bytes or more it gives in `*seen`
// (which must outlive it), so that the cause of a failed load can be logged
// with none of them in it. Shorter values are not kept: every secret is
// longer, and redacting a few letters would garble the line.
std::function<std::string(std::string_view)> RecordingGetenv(std::vector<std::string>* seen);

// For a configuration failure whose fixed text leaves its cause out (see
// Undisclosed): logs ERROR "configuration refused" with the attribute
// `reason`, the cause after `file` and ": " when `file` is not empty;
// nothing when there is no such cause. The line goes before the program's
// "stopped" line, which keeps the fixed text. `logger` should redact what
// the load read from the environment.
void LogRefusal(const log::Logger& logger, std::string_view file, const Error& e);

// Runs `load` (a configuration loader taking an environment reader) with
// RecordingGetenv; on failure logs the refusal as LogRefusal does, with
// every value the load read kept out of the line, and returns the error.
template <typename Load>
auto LoadConfiguration(const log::Logger& logger, std::string_view file, const Load& load) {
  std::vector<std::string> read;
  auto loaded = load(RecordingGetenv(&read));
  if (!loaded) LogRefusal(logger.WithSecrets(std::move(read)), file, loaded.error());
  return loaded;
}

// Raises the soft open-file limit to the hard one, so that the server's
// connection cap (derived from it) and the store have room; keeps the limit
// in force when the system refuses. Call it before anything is opened.
void RaiseOpenFileLimit();

// Pins the C library allocator's mmap threshold at its starting 128 KiB, so
// that every block past it (request bodies, large answers) goes back to the
// system when freed: left dynamic, the threshold rises to the largest block
// freed (up to 32 MiB) and later bodies stay in the heap for good. Call it
// before any thread starts. Nothing under the sanitizers, whose allocator
// is their own.
void TuneAllocator();

// Runs a step of the way out when its scope ends, on every return.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  ~Deferred() { f_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F f_;
};

// A thread (with the platform's explicit stack) running one function.
// Ending the task first calls `stop` (when set), which must make the
// function return, then waits for it without a deadline.
class Task {
 public:
  Task(std::function<void()> body, std::function<void()> stop)
      : stop_(std::move(stop)), thread_(std::move(body)) {}
  ~Task() {
    if (stop_) stop_();
    thread_.join();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  std::function<void()> stop_;
  thread::Thread thread_;
};

// The listener's final result: a queue of one value, so the listener never
// waits for a reader.
class ListenerResult {
 public:
  void Put(Status result);
  // The result once there is one; nullopt when `stop` is requested first.
  std::optional<Status> WaitUnless(std::stop_token stop);

 private:
  std::mutex mu_;  // guards result_
  std::condition_variable_any cv_;
  std::optional<Status> result_;
};

// Runs `body` (the whole of a program after its flags) on a thread of the
// platform's stack, not on the main thread, whose stack RLIMIT_STACK sizes:
// the configuration file is parsed there. An exception (start-up only, such
// as a thread that cannot be made) becomes the returned failure.
Status RunOnThread(const std::function<Status()>& body);

// The program's stop: requested by the first SIGINT or SIGTERM, or by End.
// End also gives the signals back their default action, so a signal during
// the way out ends the process. End is idempotent.
class Stopper {
 public:
  static Result<std::unique_ptr<Stopper>> Start();
  ~Stopper() { End(); }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // A context that ends with the stop.
  Context context() const { return Context().WithStopToken(source_.get_token()); }
  void End();

 private:
  Stopper() = default;
  std::stop_source source_;
  std::unique_ptr<signals::StopOnSignal> catcher_;
};

// Parses the flags; on a flag error or help writes the parser's text to
// standard error, and after a parse that set `version` prints `version_text`
// and a line feed on standard output. Nullopt means go on; else the exit
// status.
std::optional<int> ParseFlags(flags::FlagSet& flag_set, int argc, char** argv, const bool& version,
                              std::string_view version_text);

// Runs the program body through RunOnThread and gives its exit status: 0 on
// success, else 1 after one ERROR line `stopped` with the attribute `error`.
// An exception (only start-up throws, e.g. for a thread that cannot be made)
// counts as an error.
int Finish(const log::Logger& logger, std::string_view stopped, const std::function<Status()>& run);

// The programs' server settings on `listen`: headers within 5 s, the whole
// request within 15 s, the answer within 15 s, idle connections closed after
// 60 s, request headers up to 16384 bytes; plain HTTP.
http::Options ServerOptions(std::string listen);

// Waits for the first of the stop and the listener's end. On a stop, shuts
// the server down within `shutdown_timeout`; when that fails the server is
// closed at once and the deadline error returned. The listener's normal
// closed result is success; any other listener result is returned as it is.
Status ServeUntilStopped(http::Server& server, ListenerResult& listener, std::stop_token stop,
                         std::chrono::steady_clock::duration shutdown_timeout);

// The shape every `main` shares once its flags are declared: parses the
// command line (a refused one, or help, prints the parser's output on
// standard error and gives its status, 2 or 0); with `print_version` set
// after parsing, prints `version` and a line feed on standard output and
// gives 0; otherwise runs `run`, turning an exception of start-up into an
// error, and logs a failure as ERROR `stopped` with the attribute `error`,
// giving 1. Returns the exit status.
int Main(int argc, char** argv, flags::FlagSet& flag_set, const bool& print_version,
         std::string_view version, const log::Logger& logger, std::string_view stopped,
         const std::function<Status()>& run);

}  // namespace tavrin::program
