// The port hold the black-box tests rely on: nobody else binds the port,
// yet the program under test does, and a listening program keeps it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "gtest/gtest.h"
#include "tests/blackbox/support.h"

namespace tavrin::blackbox {
namespace {

namespace asio = boost::asio;

// errno of a plain bind (no SO_REUSEADDR) to 127.0.0.1:`port`, 0 on success.
int PlainBind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(FreePort, HeldAgainstOthersButOpenToTheProgramsListener) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  EXPECT_NE(FreePort(), port);
  EXPECT_EQ(PlainBind(port), EADDRINUSE);

  // The programs' listeners set SO_REUSEADDR, as Asio's acceptor does.
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  asio::io_context io;
  {
    asio::ip::tcp::acceptor program(io, at);
    EXPECT_TRUE(Accepting(port));
    // A taken port stays taken: a second program fails on it.
    boost::system::error_code ec;
    asio::ip::tcp::acceptor second(io);
    second.open(at.protocol());
    second.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    second.bind(at, ec);
    if (!ec) second.listen(asio::socket_base::max_listen_connections, ec);
    EXPECT_EQ(ec, asio::error::address_in_use);
  }
  EXPECT_FALSE(Accepting(port));
  // A program restarted on the same port binds it again.
  asio::ip::tcp::acceptor restarted(io, at);
  EXPECT_TRUE(Accepting(port));
}

}  // namespace
}  // namespace tavrin::blackbox
