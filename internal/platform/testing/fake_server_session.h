// One connection of the fake server: reads a request, records it, waits as
// its answer says and writes the answer, then reads the next one while the
// connection is kept alive. Each stream type is instantiated in its own file.
//
// The streams are the bare socket and Asio's TLS stream over it: the session
// keeps its own timer, so Beast's timed stream and its TLS wrapper would only
// multiply the read and write machinery the compiler has to instantiate.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/platform/testing/fake_server_impl.h"

namespace tavrin::testutil::fake_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Owned by the shared pointers its handlers capture: each step queues the next with self, so the
// session is destroyed once no read, write or wait is pending. server_ must outlive it.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // The timer is shared so that held can reach it by weak pointer without keeping the session
  // alive.
  Session(FakeServer::Impl& server, Stream stream)
      : server_(server),
        stream_(std::move(stream)),
        timer_(std::make_shared<asio::steady_timer>(stream_.get_executor())) {}

  void Start() {
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                // A failed handshake queues nothing more, so the session ends.
                                if (!ec) self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  void Read() {
    // Each request gets a fresh parser, since one parser reads one message; buffer_ keeps any
    // bytes read past it for the next request.
    parser_.emplace();
    // A body above 16 MiB fails the read and ends the connection.
    parser_->body_limit(16 * 1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       // Any read error, including the client closing, ends the session without an
                       // answer.
                       if (!ec) self->OnRequest();
                     });
  }

  void OnRequest() {
    auto& req = parser_->get();
    RecordedRequest rec;
    rec.arrived = std::chrono::steady_clock::now();
    beast::error_code peer_ec;
    // The error-code overload keeps a peer that has already gone from throwing.
    rec.peer_port = beast::get_lowest_layer(stream_).remote_endpoint(peer_ec).port();
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    size_t q = rec.target.find('?');
    // For "/a?b=1" path is "/a" and query "b=1"; without "?", find gives npos, so path is the
    // whole target and query stays empty.
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& field : req) {
      rec.headers.emplace_back(Lower(field.name_string()), std::string(field.value()));
    }
    rec.body = req.body();
    // Saved for Respond, which echoes the version and keeps the connection only when the client
    // asked.
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    answer_ = server_.Take(std::move(rec));

    // Once the server is released the wait is skipped, so a hold set after Release answers at
    // once.
    if (answer_.hold && !server_.Released()) {
      // Release() cancels the timer; either way the wait ends and we go on.
      timer_->expires_at(asio::steady_timer::time_point::max());
      server_.held.push_back(timer_);
      // The error is ignored because a cancel is the normal way out of the hold.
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
        // A failed wait sends nothing.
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
    // Cut answers announce Connection: close, since the stream ends right after them.
    const bool cut = answer_.drop_mid_body || answer_.close_mid_header;
    res_->keep_alive(keep_alive_ && !cut);
    // Content-Length comes from the full body, even when only half of it is sent.
    res_->prepare_payload();

    // The request is already recorded; the response built above goes unused and the stream simply
    // closes.
    if (answer_.close_before_answer) {
      Shutdown();
      return;
    }
    if (cut) {
      std::ostringstream head;
      // Serializes only the header, which ends in a blank CRLF; raw_ is a member so the buffer
      // lives until the write completes.
      head << res_->base();
      raw_ = head.str();
      if (answer_.close_mid_header) {
        raw_.resize(raw_.size() - 2);  // the blank line that ends the header
      } else {
        // A 10-byte body is announced as 10 and sends 5; an odd size rounds down.
        raw_ += answer_.body.substr(0, answer_.body.size() / 2);
      }
      asio::async_write(stream_, asio::buffer(raw_),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (!ec) self->Shutdown();
                        });
      return;
    }
    http::async_write(stream_, *res_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return;
                        // Keep-alive loops back to Read for the next request on this connection.
                        if (self->res_->keep_alive()) {
                          self->Read();
                        } else {
                          self->Shutdown();
                        }
                      });
  }

  void Shutdown() {
    if constexpr (kTls) {
      // Sends close_notify and ignores its result; the handler only holds the session until it
      // finishes.
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      // Sends only a FIN; the socket closes when the session is destroyed.
      stream_.shutdown(tcp::socket::shutdown_send, ec);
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

}  // namespace tavrin::testutil::fake_session
