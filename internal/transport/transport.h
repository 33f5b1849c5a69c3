// The URL rule for configured relay and platform base URLs, the HTTP client
// the services use for relay and platform calls, and the HMAC signature that
// every request between the relay and the platform carries.
//
// `SafeURL` and the signature functions are pure but for the clock they are
// given. The client that `Client()` builds is safe for concurrent use and
// keeps no per-call state: one is shared by every task of its owner.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/request.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/time/time.h"

namespace tavrin::transport {

// True when `url` may serve as a base URL for outbound calls: https to any
// host, or http to a loopback or private IP literal when `allow_private_http`.
// Any user information, query or fragment fails, even an empty one ("?", "#"),
// since callers append their paths to the text.
bool SafeURL(std::string_view url, bool allow_private_http);

// A client with a 10-second time-out over the whole call, redirects handed
// back unfollowed, http and https, and the environment's proxy settings.
// Bodies are capped at 4194304 bytes unless a request says otherwise.
std::shared_ptr<httpclient::Client> Client();

// The signature headers, in the order Signed writes them.
inline constexpr std::string_view kGameIDHeader = "X-Game-Id";
inline constexpr std::string_view kGameTypeHeader = "X-Game-Type";
inline constexpr std::string_view kTimestampHeader = "X-Game-Timestamp";
inline constexpr std::string_view kEventIDHeader = "X-Event-Id";
inline constexpr std::string_view kSignatureHeader = "X-Game-Signature";

// HMAC-SHA256 under `secret` (its bytes as they stand) of identity, timestamp
// and body concatenated, as 64 lower-case hex characters.
std::string Signature(std::string_view secret, std::string_view identity,
                      std::string_view timestamp, std::string_view body);

// Sets Content-Type, X-Game-Id, X-Game-Type, X-Game-Timestamp (the clock's
// Unix seconds), X-Event-Id and X-Game-Signature on `req`, in that order,
// dropping any earlier value under those names. `body` must be the bytes the
// request sends; call it right before each attempt so the timestamp is fresh.
void Signed(httpclient::Request& req, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view event_id, std::string_view body,
            const Clock& clock = SystemClock());

// True when the headers carry a timestamp within 300 s of the clock, the
// expected identity and type, and a signature of identity, timestamp text as
// received, and `body` under `secret`. Says nothing about which check failed.
bool Verify(const http::Headers& headers, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view body, const Clock& clock = SystemClock());

}  // namespace tavrin::transport
