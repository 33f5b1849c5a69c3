/*
 * Shared startup and run scaffolding for command-line servers: it reads the environment, raises
 * process limits, tunes the allocator, parses flags, runs the main body on its own thread and
 * serves HTTP until a stop is requested. Main parses flags first and calls Finish only when
 * parsing says to continue. Finish runs the body through RunOnThread and maps its Status to an
 * exit code. ServeUntilStopped waits for whichever comes first: a result the listener stores with
 * Put, or a stop from the token.
 */
#include "internal/platform/program/program.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tavrin::program {

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

// Values of eight or more characters are also appended to seen, which must outlive the returned
// function; shorter values are only returned.
std::function<std::string(std::string_view)> RecordingGetenv(std::vector<std::string>* seen) {
  return [seen](std::string_view name) {
    std::string value = Getenv(name);
    if (value.size() >= 8) seen->push_back(value);
    return value;
  };
}

void LogRefusal(const log::Logger& logger, std::string_view file, const Error& e) {
  const std::string cause = Undisclosed(e);
  // No log line is written when Undisclosed yields an empty string.
  if (cause.empty()) return;
  logger.Error("configuration refused",
               {{"reason", file.empty() ? cause : std::string(file) + ": " + cause}});
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  // Lifts the soft descriptor limit to the hard limit. A failed query or a limit already at the
  // maximum leaves it unchanged, and a failed set is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Only on glibc builds without address or thread sanitizers, allocations of 128 KiB or more are
// served by mmap.
void TuneAllocator() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ListenerResult::Put(Status result) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Status> ListenerResult::WaitUnless(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The result is empty only when stop is requested before any result was put.
  cv_.wait(lock, stop, [this] { return result_.has_value(); });
  return result_;
}

// Exceptions from body, or from starting the thread, become failed statuses; the call blocks until
// body has returned.
Status RunOnThread(const std::function<Status()>& body) {
  Status status;
  auto guarded = [&] {
    try {
      status = body();
    } catch (const std::exception& e) {
      status = Fail(Error(e.what()));
    }
  };
  try {
    thread::Thread(guarded).join();
  } catch (const std::exception& e) {
    status = Fail(Error(e.what()));
  }
  return status;
}

Result<std::unique_ptr<Stopper>> Stopper::Start() {
  std::unique_ptr<Stopper> stopper(new Stopper());
  auto catcher = signals::StopOnSignal::Start(stopper->source_);
  if (!catcher) return std::unexpected(std::move(catcher).error());
  stopper->catcher_ = std::move(*catcher);
  return stopper;
}

void Stopper::End() {
  source_.request_stop();
  if (catcher_) catcher_->Release();
}

std::optional<int> ParseFlags(flags::FlagSet& flag_set, int argc, char** argv, const bool& version,
                              std::string_view version_text) {
  const flags::ParseResult parsed = flag_set.Parse(argc, argv);
  if (parsed.outcome != flags::Outcome::kParsed) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.ExitCode();
  }
  // version is read only after Parse, which may set it.
  if (version) {
    // A failed write changes nothing: there is nowhere to report it.
    std::fputs((std::string(version_text) + "\n").c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}

int Finish(const log::Logger& logger, std::string_view stopped,
           const std::function<Status()>& run) {
  const Status status = RunOnThread(run);
  if (!status) {
    logger.Error(stopped, {{"error", status.error().message()}});
    return 1;
  }
  return 0;
}

http::Options ServerOptions(std::string listen) {
  http::Options o;
  o.listen = std::move(listen);
  o.read_header_timeout = std::chrono::seconds(5);
  o.request_timeout = std::chrono::seconds(15);
  o.write_timeout = std::chrono::seconds(15);
  o.idle_timeout = std::chrono::seconds(60);
  o.header_limit = 16384;
  return o;
}

Status ServeUntilStopped(http::Server& server, ListenerResult& listener, std::stop_token stop,
                         std::chrono::steady_clock::duration shutdown_timeout) {
  if (std::optional<Status> served = listener.WaitUnless(stop)) {
    // A listener that ended because the server was closed counts as success.
    if (!*served && served->error().Is(http::kServerClosed)) return OkStatus();
    return *served;
  }
  // On stop, shut down gracefully until the deadline; if that fails, close connections at once and
  // return the shutdown error.
  Status shutdown = server.Shutdown(std::chrono::steady_clock::now() + shutdown_timeout);
  if (!shutdown) {
    server.CloseNow();
    return shutdown;
  }
  return OkStatus();
}

int Main(int argc, char** argv, flags::FlagSet& flag_set, const bool& print_version,
         std::string_view version, const log::Logger& logger, std::string_view stopped,
         const std::function<Status()>& run) {
  if (std::optional<int> exit = ParseFlags(flag_set, argc, argv, print_version, version)) {
    return *exit;
  }
  return Finish(logger, stopped, run);
}

}  // namespace tavrin::program
