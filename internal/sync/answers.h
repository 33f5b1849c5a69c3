// How the relay's answers read on the game side: what an answer to a
// delivery means for the local event, and the gift-code page. The answers are
// outside input; this is the only code that reads their bodies.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/events/events.h"
#include "internal/gameplay/gameplay.h"
#include "internal/platform/errors/error.h"
#include "internal/sync/worker.h"

namespace tavrin::sync {

struct Outcome {
  // "pending", "failed", "delivered", or "accepted" (the relay holds the
  // event without an outcome yet).
  std::string_view state;
  std::string result;  // the relay's stored receipt; empty unless delivered
  std::string last_error;
};

// The outcome of the relay's answer to delivering `sent`, or of the failure
// to get one.
Outcome Judge(const Result<Worker::Answer>& answer, const events::Event& sent);

// The gift-code page: a list of commands, or null for none.
Result<std::vector<gameplay::Command>> ReadCommands(std::string_view body);

}  // namespace tavrin::sync
