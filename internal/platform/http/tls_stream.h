// A server-side TLS stream whose OpenSSL state is made only once the client
// has sent its first byte.
//
// A TLS stream costs about 100 KB (OpenSSL's connection object, its BIO
// pair, Asio's two record buffers) from the moment it is made; a client that
// connects and says nothing would hold that until the header deadline, and
// 20 000 of them gigabytes. This one holds the bare socket until Begin, so a
// silent client costs what a plain one does. Reads and writes are the TLS
// stream's and valid only after Begin. One owner, on the connection's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <optional>
#include <utility>

namespace tavrin::http {

class LazyTLSStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type;

  // `context` must outlive the stream.
  LazyTLSStream(socket_type socket, boost::asio::ssl::context& context)
      : socket_(std::move(socket)), context_(context) {}

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  socket_type& lowest_layer() { return socket_; }

  // Makes the OpenSSL state; throws what Asio throws when it cannot.
  void Begin() { tls_.emplace(socket_, context_); }

  template <class Handler>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Handler&& handler) {
    return tls_->async_handshake(type, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return tls_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return tls_->async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  socket_type socket_;
  boost::asio::ssl::context& context_;
  std::optional<boost::asio::ssl::stream<socket_type&>> tls_;
};

}  // namespace tavrin::http
