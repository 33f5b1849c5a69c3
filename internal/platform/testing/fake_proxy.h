// A listener on 127.0.0.1 that stands in for a proxy in tests.
//
// It records the first line of each connection ("CONNECT example.test:443
// HTTP/1.1", or "GET http://example.test/ HTTP/1.1" for plain HTTP), then
// closes the connection without answering. A line is recorded before its
// connection closes, so once a client's call has ended its line is visible.
//
// Test-only code; failures to set up abort. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::testutil {

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>", the form proxy variables take.
  std::string Url() const;
  // First lines, without their CRLF, in order of arrival.
  std::vector<std::string> lines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testutil
