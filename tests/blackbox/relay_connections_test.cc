// Black-box test of tavrin-relay under a low open-file limit: idle
// kept-alive connections beyond it must not lock new clients out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/blackbox/relay_support.h"
#include "tests/blackbox/support.h"
#include "tests/fakes/fake_platform.h"

namespace tavrin::blackbox {
namespace {
namespace idle_connections {

using namespace std::chrono_literals;

constexpr int kIdle = 1100;
constexpr std::string_view kHealth = "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n";

// A loopback connection to `port`, reads bounded by 10 s; -1 on failure.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the health check and reads its whole answer (the body ends with a
// line feed); whether a 200 came.
bool HealthAnswers(int fd) {
  if (::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kHealth.size())) {
    return false;
  }
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.back() != '\n') {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200 ");
}

// Whether the server has closed `fd` (EOF or reset, nothing sent).
bool ClosedByServer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct LimitCase {
  const char* name;
  const char* ulimit;  // run by the shell that starts the relay
  bool raised;         // the relay can raise its soft limit past the connections
};

TEST(RelayConnections, IdleConnectionsBeyondTheFileLimitLeaveTokenRoutesAnswering) {
  // The connections' client ends are this process's: it may raise its own
  // soft limit, never lower it.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kIdle + 256) GTEST_SKIP() << "hard open-file limit below the test's needs";
  if (own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  const LimitCase cases[] = {
      {"soft limit 1024", "ulimit -S -n 1024", own.rlim_max >= 2 * kIdle + 1024},
      {"soft and hard limit 1024", "ulimit -n 1024", false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fakes::FakePlatform platform({kGameOne, kGameTwo});
    RelayLayout layout(root.path());
    const uint16_t port = FreePort();
    platform.WriteCaFile(layout.ca);
    layout.Write(RelayConfig(port, platform.Url()));
    Child relay("/bin/sh",
                {"-c", std::string(c.ulimit) + " && exec \"$0\" \"$@\"", kRelayBinary, "-config",
                 "conf/relay.json"},
                RelayEnv(layout), layout.root);
    ASSERT_TRUE(relay.WaitListening(port, kStartTimeout)) << relay.Stderr();

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      int fd = Connect(port);
      ASSERT_GE(fd, 0) << "connection " << i;
      idle.push_back(fd);
      ASSERT_TRUE(HealthAnswers(fd)) << "connection " << i;
    }

    const auto start = std::chrono::steady_clock::now();
    Reply r = Call(port, "GET", R("one", "/gift-codes?after=0"),
                   {std::string("Authorization: Bearer ") + kTokenOne});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]\n");
    EXPECT_LT(took, 1s);

    // Held at 1024, the relay made room by closing the oldest idle ones.
    if (c.raised) {
      EXPECT_TRUE(HealthAnswers(idle.front()));
    } else {
      EXPECT_TRUE(ClosedByServer(idle.front()));
    }
    EXPECT_TRUE(HealthAnswers(idle.back()));
    for (int fd : idle) ::close(fd);

    relay.Signal(SIGTERM);
    std::optional<Exit> exit = relay.Wait(kExitTimeout);
    EXPECT_TRUE(exit && exit->exited && exit->code == 0);
    // The start line only: the relay never ran out of descriptors.
    EXPECT_EQ(Lines(relay.Stderr()).size(), 1u) << relay.Stderr();
  }
}

}  // namespace idle_connections
}  // namespace
}  // namespace tavrin::blackbox
