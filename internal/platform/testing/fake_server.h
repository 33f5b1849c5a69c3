// An in-process HTTP/1.1 server for tests, plain or TLS, on 127.0.0.1 and a
// port the system picks.
//
// Every request is recorded and answered by the test's script: the fixed
// answer of its path when one is routed, else the handler's answer, else 404.
// An answer may wait on a timer, be held until Release(), or close the
// connection early: before answering, inside the header, or halfway through
// its body. The server runs one I/O thread from construction to destruction; the destructor ends
// every connection and pending timer at once, so a long delay never slows a test down.
//
// Test-only code; failures to set up abort. Safe for concurrent use; the
// handler runs on the server's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/testing/certs.h"

namespace tavrin::testutil {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // raw, without the "?"; empty when none
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  // The client's port: requests that share it came over one connection.
  uint16_t peer_port = 0;

  // The first value of a header (name in any case), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  // Sent in order, though a repeated name goes right after its first
  // occurrence; Content-Length is always computed from the body.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Waits for Release() before answering.
  bool hold = false;
  // Announces the whole body, sends its first half, then closes the
  // connection (orderly: a TCP FIN, or TLS close_notify). Needs a body.
  bool drop_mid_body = false;
  // Sends the status line and the header fields, then closes before the
  // blank line that would end the header.
  bool close_mid_header = false;
  // Reads the request, then closes without sending a byte.
  bool close_before_answer = false;
};

class FakeServer {
 public:
  // Plain HTTP.
  FakeServer();
  // HTTPS with this certificate and key.
  explicit FakeServer(const CertifiedKey& tls);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:<port>" (or "http://..."), then `target`.
  std::string Url(std::string_view target = "") const;

  // The answer for every request whose path is `path`.
  void Route(std::string path, FakeAnswer answer);
  // The answer for requests no route takes.
  void Handle(std::function<FakeAnswer(const RecordedRequest&)> handler);
  // Lets every held answer go, now and from then on.
  void Release();

  std::vector<RecordedRequest> requests() const;
  // Requests received for `path`.
  size_t Hits(std::string_view path) const;
  // Waits until `n` requests have arrived; false when `timeout` passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;  // opaque; named here so the connection code can reach it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testutil
