// Outbound HTTP on libcurl.
//
// A Client is built once from its options and is safe for concurrent use:
// each call has a transfer to itself. A transfer that ran to its end goes
// back to the client with its connection, so that the next call to the same
// peer reuses it (no new connect or TLS handshake); a cancelled one is
// dropped. Redirects are never followed: a 3xx answer
// is handed back like any other. The whole call is bounded by the earlier of
// the client's time-out and the context's deadline, and a cancelled context
// ends the transfer at once. Error texts are fixed per kind and never hold
// the URL (it may carry a secret) or libcurl's own text; the client logs
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace tavrin::httpclient {

extern const ErrorKind kTimeout;    // "http request timed out"
extern const ErrorKind kCanceled;   // "http request canceled"
extern const ErrorKind kTransport;  // "http transport failure"
extern const ErrorKind kTooLarge;   // "http response too large"
// "http request cannot be built": bad URL, scheme not allowed, a method or
// header name that is not a token, a header value with a control byte (tab
// included). Nothing is sent.
extern const ErrorKind kBadRequest;

struct Options {
  std::chrono::milliseconds timeout{10000};
  // Schemes a URL may use, lower case ("https", "http").
  std::vector<std::string> schemes{"https"};
  // The largest body accepted; one byte more is kTooLarge.
  size_t max_body = 65536;
  // Trust anchors: an explicit CA file wins; else SSL_CERT_FILE / SSL_CERT_DIR
  // as read at construction; else the system bundle.
  std::optional<std::string> ca_file{};
  // Proxy settings; when unset they are read from the environment at
  // construction (HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy,
  // NO_PROXY/no_proxy). Loopback destinations never use a proxy.
  std::optional<std::map<std::string, std::string>> proxy_env{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};  // a POST without body sends "Content-Length: 0"
  // Overrides the client's body cap for this call (callers of one shared
  // client read their peers' answers through different caps).
  std::optional<size_t> max_body{};
};

struct Response {
  int status = 0;
  // Header names in lower case; a repeated header keeps every value in order.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The first value of a header (name compared case-insensitively), or empty.
  std::string Header(std::string_view name) const;
};

// When a call fails after an answer's header has ended, the error's text
// stays fixed and the status that arrived is kept here; 0 when no header
// ended (a peer closing in the middle of one has not answered).
struct CallError {
  Error error;
  int status = 0;
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Context& ctx, const Request& req) const;
  // The same, keeping the status of an answer whose body failed (too large,
  // cut short).
  std::expected<Response, CallError> DoDetailed(const Context& ctx, const Request& req) const;

  const Options& options() const { return opts_; }

 private:
  struct Settings;
  Options opts_;
  std::unique_ptr<Settings> settings_;
};

}  // namespace tavrin::httpclient
