// The HTTP server end to end: the input is sent as raw bytes on a loopback
// connection to a server (one I/O thread, a blocking route that reads its
// body, one behind a check on its head, an inline one), the write side then
// closed, and the answer read
// until the server closes. The server starts once per process: each input is
// a connection of its own, which the server forgets once it ends, so inputs
// stay independent while a call costs one exchange, not a server's start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/thread/thread.h"

namespace {

namespace http = tavrin::http;
using namespace std::chrono_literals;

class DropSink : public tavrin::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Sends `input`, half-closes, and reads until end of stream or the timeout.
void Exchange(uint16_t port, const uint8_t* data, size_t size) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early, on a bad request
    done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
}

// Stopped at exit, once no input runs any more.
class Fixture {
 public:
  Fixture() : logger_(sink_) {
    FUZZ_CHECK(router_
                   .Handle("POST", "/echo/{name}",
                           [](http::Request& r) {
                             auto body = r.ReadBody(1024);
                             return http::TextResponse(body ? 200 : 400, body ? *body : "");
                           })
                   .has_value());
    // Refused on its head unless "Authorization: yes"; its body read ahead.
    FUZZ_CHECK(
        router_
            .Handle(
                "POST", "/guarded",
                http::Handler{.serve =
                                  [](http::Request& r) {
                                    auto body = r.ReadBody(1024);
                                    return http::TextResponse(body ? 200 : 400, body ? *body : "");
                                  },
                              .body_cap = 1024,
                              .admit = [](const http::Request& r) -> std::optional<http::Response> {
                                if (r.headers.Get("Authorization") == "yes") return std::nullopt;
                                return http::TextResponse(401, "refused");
                              }})
            .has_value());
    FUZZ_CHECK(router_
                   .Handle(
                       "GET", "/healthz",
                       [](http::Request&) { return http::TextResponse(200, "ok"); },
                       http::Execution::kInline)
                   .has_value());
    http::Options o;
    o.listen = "127.0.0.1:0";
    o.read_header_timeout = 500ms;
    o.request_timeout = 500ms;
    o.write_timeout = 500ms;
    o.idle_timeout = 500ms;
    o.header_limit = 4096;
    o.io_threads = 1;
    o.max_workers = 4;
    auto server = http::Server::New(o, router_, logger_);
    FUZZ_CHECK(server.has_value());
    server_ = std::move(*server);
    FUZZ_CHECK(server_->Listen().has_value());
    port_ = server_->port();
    serving_ = tavrin::thread::Thread([this] { (void)server_->Serve(); });
  }
  ~Fixture() {
    if (!server_->Shutdown(std::chrono::steady_clock::now() + 1s)) server_->CloseNow();
    serving_.join();
    server_->WaitHandlers();
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  uint16_t port() const { return port_; }

 private:
  DropSink sink_;
  const tavrin::log::Logger logger_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  tavrin::thread::Thread serving_;
};

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  // Made on the first call, in the child that runs the inputs: the AFL++
  // fork server must fork before any thread exists.
  static Fixture fixture;
  Exchange(fixture.port(), data, size);
  return 0;
}
