// The URL rule for configured relay and platform base URLs, and the HTTP
// client the services use for relay and platform calls.
//
// `SafeURL` is pure. The client that `Client()` builds is safe for concurrent
// use and keeps no per-call state: one is shared by every task of its owner.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/httpclient/client.h"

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

}  // namespace tavrin::transport
