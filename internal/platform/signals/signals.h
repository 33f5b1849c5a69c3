// Interrupt and terminate signals for the service programs.
//
// IgnoreSigpipe makes a write to a closed peer an error instead of the end of
// the process; programs call it first thing. A StopOnSignal catches SIGINT and
// SIGTERM on a thread of its own: the first one requests stop on the given
// std::stop_source (what the program's stop context and workers watch), later
// ones are absorbed, until Release restores the default actions, after which
// such a signal ends the process the system's default way.
//
// Only one StopOnSignal should exist at a time. Release is safe from any
// thread and idempotent; the destructor releases.
#pragma once

#include <memory>
#include <stop_token>

#include "internal/platform/errors/error.h"

namespace tavrin::signals {

void IgnoreSigpipe();

class StopOnSignal {
 public:
  // Starts catching at once.
  static Result<std::unique_ptr<StopOnSignal>> Start(std::stop_source source);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // Stops catching and restores the default actions of SIGINT and SIGTERM.
  void Release();

 private:
  struct Impl;
  explicit StopOnSignal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::signals
