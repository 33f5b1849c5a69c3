// The fake server's shared state and the entry points of its connection code,
// for the fake server's own source files only.
//
// The plain and TLS sessions instantiate Beast's whole read and write
// machinery once per stream type; each lives in its own file so the two
// compile in parallel.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/testing/fake_server.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::testutil {

struct FakeServer::Impl {
  explicit Impl(const CertifiedKey* cert);
  ~Impl();
  void Accept();
  // Records the request and picks its answer; the handler runs unlocked.
  FakeAnswer Take(RecordedRequest rec);
  bool Released() const;

  std::optional<boost::asio::ssl::context> tls;  // outlives every session
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  tavrin::thread::Thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;                      // guarded by mu
  std::map<std::string, FakeAnswer, std::less<>> routes;      // guarded by mu
  std::function<FakeAnswer(const RecordedRequest&)> handler;  // guarded by mu
  bool released = false;                                      // guarded by mu

  // Timers of answers on hold; touched on the I/O thread only.
  std::vector<std::weak_ptr<boost::asio::steady_timer>> held;
};

// Serve one accepted connection until it closes; called on the I/O thread.
void StartPlainSession(FakeServer::Impl& server, boost::asio::ip::tcp::socket socket);
void StartTlsSession(FakeServer::Impl& server, boost::asio::ip::tcp::socket socket);

// `s` with ASCII upper case folded to lower case.
std::string Lower(std::string_view s);

}  // namespace tavrin::testutil
