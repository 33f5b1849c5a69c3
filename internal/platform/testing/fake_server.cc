/*
 * Serves the fake server's shared state. The constructor binds a loopback listener, queues the
 * first accept and starts one thread running the I/O context, and each accepted connection goes to
 * a plain or TLS session. Sessions call Take, which records the request under mu, wakes
 * WaitForRequests and picks the answer. The public methods change routes, handler and the released
 * flag under that same mutex, and Release also cancels parked timers on the I/O thread.
 */
#include "internal/platform/testing/fake_server.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/platform/testing/fake_server_impl.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::testutil {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A zero code returns; a nonzero one is printed with the step's name and the process aborts.
void DieOn(const boost::system::error_code& ec, const char* what) {
  if (!ec) return;
  std::fprintf(stderr, "fake server: %s: %s\n", what, ec.message().c_str());
  std::abort();
}

}  // namespace

// Folds only A to Z, byte by byte, so "Content-Type" becomes "content-type" and UTF-8 bytes pass
// through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

FakeServer::Impl::Impl(const CertifiedKey* cert) {
  boost::system::error_code ec;
  if (cert != nullptr) {
    // Only the TLS constructor fills tls; when it stays empty, Accept and Url treat the server as
    // plain HTTP.
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(cert->cert_pem), ec);
    DieOn(ec, "certificate");
    tls->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem, ec);
    DieOn(ec, "private key");
  }
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  DieOn(ec, "open");
  acceptor.bind(endpoint, ec);
  DieOn(ec, "bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  DieOn(ec, "listen");
  port = acceptor.local_endpoint().port();
  // The pending accept gives the context work before the thread starts, so run does not return at
  // once.
  Accept();
  thread = thread::Thread([this] { ioc.run(); });
}

FakeServer::Impl::~Impl() {
  // Stopping drops every pending read, write and timer at once.
  ioc.stop();
  // Joining after stop means no handler is still running when the members it uses are destroyed.
  thread.join();
}

void FakeServer::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // Any accept error ends the loop without re-arming; otherwise the socket is handed off and the
    // next accept is queued.
    if (ec) return;
    if (tls) {
      StartTlsSession(*this, std::move(socket));
    } else {
      StartPlainSession(*this, std::move(socket));
    }
    Accept();
  });
}

FakeAnswer FakeServer::Impl::Take(RecordedRequest rec) {
  std::optional<FakeAnswer> answer;
  std::function<FakeAnswer(const RecordedRequest&)> fallback;
  {
    std::lock_guard lock(mu);
    // Routes match the path alone, so "/a?x=1" takes the route of "/a"; the answer or handler is
    // copied so it can be used after unlocking.
    if (auto it = routes.find(rec.path); it != routes.end()) {
      answer = it->second;
    } else {
      fallback = handler;
    }
    requests.push_back(rec);
  }
  cv.notify_all();
  if (answer) return *answer;
  // Runs unlocked, so a handler may call Route, Handle or requests without deadlocking on mu.
  if (fallback) return fallback(rec);
  return FakeAnswer{.status = 404, .body = "not found"};
}

bool FakeServer::Impl::Released() const {
  std::lock_guard lock(mu);
  return released;
}

FakeServer::FakeServer() : impl_(std::make_unique<Impl>(nullptr)) {}
FakeServer::FakeServer(const CertifiedKey& tls) : impl_(std::make_unique<Impl>(&tls)) {}
FakeServer::~FakeServer() = default;

uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::Url(std::string_view target) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

void FakeServer::Route(std::string path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.insert_or_assign(std::move(path), std::move(answer));
}

void FakeServer::Handle(std::function<FakeAnswer(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void FakeServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  // Answers that checked the flag before it was set have put their timers on
  // the list by the time this runs: both happen on the I/O thread.
  Impl* impl = impl_.get();
  // held is touched only on the I/O thread, so the cancel is posted there; expired weak pointers
  // belong to sessions already gone.
  boost::asio::post(impl->ioc, [impl] {
    for (auto& weak : impl->held) {
      if (auto timer = weak.lock()) timer->cancel();
    }
    impl->held.clear();
  });
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeServer::Hits(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->requests) n += r.path == path ? 1 : 0;
  return n;
}

bool FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts all requests, not per path, and returns true at once when n have already arrived.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::string RecordedRequest::Header(std::string_view name) const {
  std::string lower = Lower(name);
  for (const auto& [n, v] : headers) {
    // Stored names are already lower case; an absent header and an empty value both give "", which
    // HasHeader tells apart.
    if (n == lower) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  std::string lower = Lower(name);
  for (const auto& h : headers) {
    if (h.first == lower) return true;
  }
  return false;
}

}  // namespace tavrin::testutil
