/*
 * Starts a session over the bare TCP socket; the session's own pending handlers keep the shared
 * pointer made here alive.
 */
#include <utility>

#include "internal/platform/testing/fake_server_impl.h"
#include "internal/platform/testing/fake_server_session.h"

namespace tavrin::testutil {

void StartPlainSession(FakeServer::Impl& server, boost::asio::ip::tcp::socket socket) {
  using fake_session::PlainStream;
  std::make_shared<fake_session::Session<PlainStream>>(server, PlainStream(std::move(socket)))
      ->Start();
}

}  // namespace tavrin::testutil
