// Structured log lines on a sink, normally standard error.
//
// A line reads "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...", the time in
// local time. A value is written bare unless it is empty or holds a space, a
// '"', a '=', a control character or invalid UTF-8; then it is quoted with
// \" \\ \n \r \t and \xNN escapes. Plain lines ("YYYY/MM/DD HH:MM:SS text")
// carry the HTTP server's own error reports.
//
// A Logger borrows its sink and clock, which must outlive it. A Logger, FdSink
// and CaptureSink are safe for concurrent use; each line reaches the sink
// whole, in one Write.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/time/time.h"

namespace tavrin::log {

enum class Level { kInfo, kWarn, kError };

// One key=value attribute. Keys are the program's own words and are written
// as they stand.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view k, I v)
      : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}

  std::string key;
  std::string value;
};

// Where finished lines go. `line` ends with a line feed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line with one write(2) under a mutex, so lines of concurrent
// writers never interleave. Failures are ignored: there is nowhere to report
// them. Does not own the descriptor.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;  // serialises writes on fd_
  int fd_;
};

// Keeps every line in memory, for tests.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override;
  // Lines without their line feed, in order.
  std::vector<std::string> Lines() const;
  // Waits until some line contains `needle`, at most `timeout`; true if one does.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class Logger {
 public:
  explicit Logger(Sink& sink, const Clock& clock = SystemClock()) : sink_(&sink), clock_(&clock) {}

  // A logger on the same sink and clock whose lines never hold any of
  // `secrets` (besides this logger's own): each non-empty one is replaced by
  // "[redacted]" in the message and in every attribute value, before the
  // value is quoted. For text from outside, such as a driver's error, that
  // the program cannot vouch for.
  Logger WithSecrets(std::vector<std::string> secrets) const;

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, message, attrs);
  }
  // "YYYY/MM/DD HH:MM:SS text", no level and no attributes.
  void Print(std::string_view text) const;

 private:
  std::string Redacted(std::string_view text) const;

  Sink* sink_;
  const Clock* clock_;
  std::shared_ptr<const std::vector<std::string>> secrets_;  // longest first
};

// `text` with each non-empty one of `secrets` replaced by "[redacted]", as a
// Logger WithSecrets does: for plain output no Logger writes, such as a
// tool's standard error.
std::string Redact(std::string_view text, std::vector<std::string> secrets);

// The value as it appears after "key=".
std::string FormatValue(std::string_view value);

}  // namespace tavrin::log
