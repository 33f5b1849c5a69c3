/*
 * Wraps the accepted socket in a TLS stream over the server's single SSL context and starts its
 * session, which handshakes before reading.
 */
#include <utility>

#include "internal/platform/testing/fake_server_impl.h"
#include "internal/platform/testing/fake_server_session.h"

namespace tavrin::testutil {

void StartTlsSession(FakeServer::Impl& server, boost::asio::ip::tcp::socket socket) {
  using fake_session::TlsStream;
  std::make_shared<fake_session::Session<TlsStream>>(server,
                                                     TlsStream(std::move(socket), *server.tls))
      ->Start();
}

}  // namespace tavrin::testutil
