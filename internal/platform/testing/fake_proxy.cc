/*
 * Stands in for a proxy with one I/O thread running an asio io_context. Impl listens on a
 * kernel-chosen loopback port and keeps an accept chain armed. Each connection's first CRLF-ended
 * line is appended under `mu` before the socket is closed. `lines()` copies that list under the
 * same lock.
 */
#include "internal/platform/testing/fake_proxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/platform/thread/thread.h"

namespace tavrin::testutil {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void DieOn(const boost::system::error_code& ec, const char* what) {
  if (!ec) return;
  std::fprintf(stderr, "fake proxy: %s: %s\n", what, ec.message().c_str());
  std::abort();
}

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string buffer;
};

}  // namespace

struct FakeProxy::Impl {
  Impl();
  ~Impl();
  void Accept();

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  tavrin::thread::Thread thread;

  mutable std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

FakeProxy::Impl::Impl() {
  boost::system::error_code ec;
  // Port 0 lets the kernel pick a free port, which is then read back after binding.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  DieOn(ec, "open");
  acceptor.bind(endpoint, ec);
  DieOn(ec, "bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  DieOn(ec, "listen");
  port = acceptor.local_endpoint().port();
  // The accept is queued before the thread starts, so `ioc.run()` has work and does not return at
  // once.
  Accept();
  thread = thread::Thread([this] { ioc.run(); });
}

FakeProxy::Impl::~Impl() {
  // After stop, no further handlers run, and the join ends the only thread that touches `this`.
  ioc.stop();
  thread.join();
}

void FakeProxy::Impl::Accept() {
  // Each successful accept re-arms the next one; an error ends the chain.
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    // The shared_ptr keeps the socket and buffer alive until the read handler runs.
    auto conn = std::make_shared<Connection>(std::move(socket));
    // The buffer is capped at 8192 bytes, so a longer first line ends in an error and is not
    // recorded.
    asio::async_read_until(conn->socket, asio::dynamic_buffer(conn->buffer, 8192), "\r\n",
                           [this, conn](boost::system::error_code ec, size_t n) {
                             if (ec) return;
                             {
                               std::lock_guard lock(mu);
                               // `n` counts through the CRLF, so n - 2 drops it; any bytes read
                               // after the line are discarded.
                               lines.push_back(conn->buffer.substr(0, n - 2));
                             }
                             // Closing without an answer ends the client's call.
                             boost::system::error_code ignored;
                             conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
                             conn->socket.close(ignored);
                           });
    Accept();
  });
}

FakeProxy::FakeProxy() : impl_(std::make_unique<Impl>()) {}
FakeProxy::~FakeProxy() = default;

uint16_t FakeProxy::port() const { return impl_->port; }

std::string FakeProxy::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> FakeProxy::lines() const {
  // A copy is returned under the lock, so callers never read the vector while the I/O thread
  // appends.
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

}  // namespace tavrin::testutil
