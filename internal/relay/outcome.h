// How the platform's answer to a report becomes the event's outcome: the
// state, the stored result and the last error that Deliver records. The
// answer is outside input; this is the only code that reads its body.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/platform/httpclient/client.h"

namespace tavrin::relay {

struct Outcome {
  std::string_view state;  // "delivered", "pending" or "failed"
  std::string result;      // the receipt, byte for byte; empty unless delivered
  std::string last_error;  // empty when delivered
};

// True when `body` is a receipt: an object whose every value is an int64
// literal or null (null counts as 0), with total 1, redemptions 0 or 1, and
// matched + skipped + invalid = 1, none negative.
bool ValidReceipt(std::string_view body);

// The outcome of one report's answer, or of the failure to get one.
Outcome Classify(std::expected<httpclient::Response, httpclient::CallError> answer);

}  // namespace tavrin::relay
