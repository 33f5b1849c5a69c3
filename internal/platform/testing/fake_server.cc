#include "internal/platform/testing/fake_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include "internal/platform/thread/thread.h"

namespace tavrin::testutil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void DieOn(const beast::error_code& ec, const char* what) {
  if (!ec) return;
  std::fprintf(stderr, "fake server: %s: %s\n", what, ec.message().c_str());
  std::abort();
}

}  // namespace

struct FakeServer::Impl {
  explicit Impl(const CertifiedKey* cert);
  ~Impl();
  void Accept();
  // Records the request and picks its answer; the handler runs unlocked.
  FakeAnswer Take(RecordedRequest rec);
  bool Released() const;

  std::optional<asio::ssl::context> tls;  // outlives every session
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  tavrin::thread::Thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;                      // guarded by mu
  std::map<std::string, FakeAnswer, std::less<>> routes;      // guarded by mu
  std::function<FakeAnswer(const RecordedRequest&)> handler;  // guarded by mu
  bool released = false;                                      // guarded by mu

  // Timers of answers on hold; touched on the I/O thread only.
  std::vector<std::weak_ptr<asio::steady_timer>> held;
};

namespace {

template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Session(FakeServer::Impl& server, Stream stream)
      : server_(server),
        stream_(std::move(stream)),
        timer_(std::make_shared<asio::steady_timer>(stream_.get_executor())) {}

  void Start() {
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(16 * 1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->OnRequest();
                     });
  }

  void OnRequest() {
    auto& req = parser_->get();
    RecordedRequest rec;
    rec.arrived = std::chrono::steady_clock::now();
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& field : req) {
      rec.headers.emplace_back(Lower(field.name_string()), std::string(field.value()));
    }
    rec.body = req.body();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    answer_ = server_.Take(std::move(rec));

    if (answer_.hold && !server_.Released()) {
      // Release() cancels the timer; either way the wait ends and we go on.
      timer_->expires_at(asio::steady_timer::time_point::max());
      server_.held.push_back(timer_);
      timer_->async_wait(
          [self = this->shared_from_this()](beast::error_code) { self->AfterHold(); });
      return;
    }
    AfterHold();
  }

  void AfterHold() {
    if (answer_.delay.count() > 0) {
      timer_->expires_after(answer_.delay);
      timer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Respond();
      });
      return;
    }
    Respond();
  }

  void Respond() {
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(answer_.status));
    for (const auto& [name, value] : answer_.headers) res_->insert(name, value);
    res_->body() = answer_.body;
    res_->keep_alive(keep_alive_ && !answer_.drop_mid_body);
    res_->prepare_payload();

    if (answer_.drop_mid_body) {
      std::ostringstream head;
      head << res_->base();
      raw_ = head.str() + answer_.body.substr(0, answer_.body.size() / 2);
      asio::async_write(stream_, asio::buffer(raw_),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (!ec) self->Shutdown();
                        });
      return;
    }
    http::async_write(stream_, *res_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (self->res_->keep_alive()) {
                          self->Read();
                        } else {
                          self->Shutdown();
                        }
                      });
  }

  void Shutdown() {
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  FakeServer::Impl& server_;
  Stream stream_;
  std::shared_ptr<asio::steady_timer> timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  FakeAnswer answer_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::string raw_;
};

}  // namespace

FakeServer::Impl::Impl(const CertifiedKey* cert) {
  beast::error_code ec;
  if (cert != nullptr) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(cert->cert_pem), ec);
    DieOn(ec, "certificate");
    tls->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem, ec);
    DieOn(ec, "private key");
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  DieOn(ec, "open");
  acceptor.bind(endpoint, ec);
  DieOn(ec, "bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  DieOn(ec, "listen");
  port = acceptor.local_endpoint().port();
  Accept();
  thread = thread::Thread([this] { ioc.run(); });
}

FakeServer::Impl::~Impl() {
  // Stopping drops every pending read, write and timer at once.
  ioc.stop();
  thread.join();
}

void FakeServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (tls) {
      std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(socket), *tls))->Start();
    } else {
      std::make_shared<Session<PlainStream>>(*this, PlainStream(std::move(socket)))->Start();
    }
    Accept();
  });
}

FakeAnswer FakeServer::Impl::Take(RecordedRequest rec) {
  std::optional<FakeAnswer> answer;
  std::function<FakeAnswer(const RecordedRequest&)> fallback;
  {
    std::lock_guard lock(mu);
    if (auto it = routes.find(rec.path); it != routes.end()) {
      answer = it->second;
    } else {
      fallback = handler;
    }
    requests.push_back(rec);
  }
  cv.notify_all();
  if (answer) return *answer;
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
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::string RecordedRequest::Header(std::string_view name) const {
  std::string lower = Lower(name);
  for (const auto& [n, v] : headers) {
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
