#include "internal/platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/platform/http/connection_limit.h"
#include "internal/platform/http/router.h"
#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/deep_json.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// A raw client: exact bytes out, a small HTTP/1.x response reader in.

struct Reply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::optional<std::string> Header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  // Whether an answer (or the close) arrives within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Half-closes: the server reads EOF, the answer can still come.
  void EndSending() { ::shutdown(fd_, SHUT_WR); }

  // Exactly n bytes, or fewer at EOF.
  std::string ReadN(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

  // One response; nullopt at EOF before a whole head. `head`: no body follows.
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.version = status_line.substr(0, 8);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
      pos = e + 2;
    }
    if (!head && r.status >= 200) {
      size_t len = std::stoul(r.Header("content-length").value_or("0"));
      r.body = ReadN(len);
    }
    return r;
  }

  // True when the server closes (EOF or reset) with no further bytes.
  bool ClosedQuietly() {
    while (Fill()) {
    }
    return buf_.empty() && closed_;
  }

  // Everything until EOF.
  std::string Drain() {
    while (Fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    closed_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// ---------------------------------------------------------------------------
// Handlers whose progress the test can watch and hold.

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Holds the caller until the gate opens or `ctx` ends; false for the latter.
  bool Pass(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    bool opened = ctx.Wait(cv_, lock, [&] { return open_; });
    return opened;
  }
  void Enter() {
    {
      std::lock_guard lock(mu_);
      ++entered_;
    }
    cv_.notify_all();
  }
  void Returned() {
    {
      std::lock_guard lock(mu_);
      ++returned_;
    }
    cv_.notify_all();
  }
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  bool AwaitReturned(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return returned_ >= n; });
  }
  int returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int entered_ = 0;
  int returned_ = 0;
};

std::string ErrorClass(const Error& e) {
  if (e.Is(kBodyTooLarge)) return "too large";
  if (e.Is(kDeadlineExceeded)) return "deadline";
  if (e.Is(kCanceled)) return "canceled";
  return "other";
}

struct Started {
  std::string listen = "127.0.0.1:0";
  std::chrono::milliseconds read_header_timeout = 5s;
  std::chrono::milliseconds request_timeout = 15s;
  std::chrono::milliseconds write_timeout = 15s;
  std::chrono::milliseconds idle_timeout = 60s;
  size_t max_workers = 512;
  int io_threads = 2;
  std::optional<TLSFiles> tls = std::nullopt;
  size_t max_connections = 0;
  size_t body_budget = Options().body_budget;
  size_t max_handshakes = Options().max_handshakes;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : logger_(log_) {
    auto add = [&](const char* method, const char* pattern, HandlerFunc f,
                   Execution e = Execution::kBlocking) {
      ASSERT_TRUE(router_.Handle(method, pattern, std::move(f), e)) << pattern;
    };
    add("GET", "/hello", [](Request&) {
      Response r;
      r.headers.Add("Content-Type", "text/plain");
      r.body = "hello";
      return r;
    });
    add(
        "GET", "/healthz", [](Request&) { return TextResponse(200, "alive"); }, Execution::kInline);
    // Echoes the body read through the cap in ?cap= (default 1 MiB).
    add("POST", "/echo", [this](Request& r) {
      size_t cap = r.query.starts_with("cap=") ? std::stoul(r.query.substr(4)) : 1 << 20;
      echo_gate_.Enter();
      auto body = r.ReadBody(cap);
      if (!body) {
        std::lock_guard lock(mu_);
        body_errors_.push_back(ErrorClass(body.error()));
        echo_gate_.Returned();
        return TextResponse(400, ErrorClass(body.error()));
      }
      echo_gate_.Returned();
      return TextResponse(200, *body);
    });
    // Its body is read ahead, through a cap of 16 bytes, before it runs.
    EXPECT_TRUE(router_.Handle("POST", "/upload",
                               Handler{[this](Request& r) {
                                         uploads_.fetch_add(1);
                                         auto body = r.ReadBody(16);
                                         if (!body) {
                                           return TextResponse(400, ErrorClass(body.error()));
                                         }
                                         return TextResponse(200, *body);
                                       },
                                       Execution::kBlocking, 16}));
    // Answers with the length of its body, read ahead through 128 KiB.
    EXPECT_TRUE(router_.Handle("POST", "/size",
                               Handler{[](Request& r) {
                                         auto body = r.ReadBody(128 << 10);
                                         if (!body) return TextResponse(400, "unread");
                                         return TextResponse(200, std::to_string(body->size()));
                                       },
                                       Execution::kBlocking, 128 << 10}));
    // Its check wants "Authorization: yes"; its body is read ahead through 16.
    EXPECT_TRUE(router_.Handle("POST", "/guarded",
                               Handler{.serve =
                                           [this](Request& r) {
                                             guarded_.fetch_add(1);
                                             auto body = r.ReadBody(16);
                                             return body ? TextResponse(200, *body)
                                                         : TextResponse(400,
                                                                        ErrorClass(body.error()));
                                           },
                                       .body_cap = 16,
                                       .admit = [](const Request& r) -> std::optional<Response> {
                                         if (r.headers.Get("Authorization") == "yes")
                                           return std::nullopt;
                                         return TextResponse(401, "refused");
                                       }}));
    add("GET", "/framing", [](Request&) {
      Response r;
      r.headers.Add("Content-Length", "999");
      r.headers.Add("Connection", "close");
      r.headers.Add("Transfer-Encoding", "chunked");
      r.headers.Add("X-Split", "a\r\nX-Injected: 1");
      r.headers.Add("Bad Name", "x");
      r.headers.Add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
      r.headers.Add("Retry-After", "60");
      r.body = "framed";
      return r;
    });
    for (const char* method : {"GET", "POST"}) {
      add(method, "/count", [this](Request&) {
        served_.fetch_add(1);
        return TextResponse(200, "counted");
      });
    }
    add("GET", "/deep", [](Request&) { return TextResponse(200, testutil::ReadDeepJSON()); });
    add(
        "GET", "/deep-inline", [](Request&) { return TextResponse(200, testutil::ReadDeepJSON()); },
        Execution::kInline);
    add("POST", "/ignore", [this](Request&) {
      ignored_.fetch_add(1);
      return TextResponse(200, "ignored");
    });
    add("GET", "/throw", [](Request&) -> Response { throw std::runtime_error("handler bug"); });
    add(
        "GET", "/throw-inline",
        [](Request&) -> Response { throw std::runtime_error("inline bug"); }, Execution::kInline);
    add(
        "GET", "/throw-length",
        [](Request&) -> Response { throw std::length_error("field value too large"); },
        Execution::kInline);
    add("POST", "/refuse", [](Request&) {
      Response r = TextResponse(413, "too large");
      r.close = true;
      return r;
    });
    add(
        "POST", "/inline-read",
        [](Request& r) {
          auto body = r.ReadBody(10);
          return TextResponse(body ? 200 : 500, body ? *body : body.error().message());
        },
        Execution::kInline);
    // Held until the test opens the gate or the request's context ends.
    add("GET", "/block", [this](Request& r) {
      bool opened = gate_.Pass(r.context);
      std::string why = opened ? "opened" : ErrorClass(r.context.Err().error());
      {
        std::lock_guard lock(mu_);
        block_results_.push_back(why);
      }
      if (!opened) after_ctx_.Pass(Context());  // hold on past the end, like a slow store
      gate_.Returned();
      return TextResponse(200, why);
    });
  }

  ~ServerTest() override { Stop(); }

  void Start(Started s = {}) {
    Options o;
    o.listen = s.listen;
    o.read_header_timeout = s.read_header_timeout;
    o.request_timeout = s.request_timeout;
    o.write_timeout = s.write_timeout;
    o.idle_timeout = s.idle_timeout;
    o.max_workers = s.max_workers;
    o.io_threads = s.io_threads;
    o.tls = s.tls;
    o.max_connections = s.max_connections;
    o.body_budget = s.body_budget;
    o.max_handshakes = s.max_handshakes;
    auto server = Server::New(o, router_, logger_);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Listen());
    port_ = server_->port();
    serve_thread_ = thread::Thread([this] { serve_result_ = server_->Serve(); });
  }

  void Stop() {
    if (!server_) return;
    gate_.Open();
    after_ctx_.Open();
    server_->CloseNow();
    if (serve_thread_.joinable()) serve_thread_.join();
    server_->WaitHandlers();
    server_.reset();
  }

  // Checks what every answer carries.
  static void ExpectFraming(const Reply& r) {
    static const RE2 kDate(
        R"([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT)");
    EXPECT_TRUE(RE2::FullMatch(r.Header("date").value_or(""), kDate))
        << r.Header("date").value_or("");
    EXPECT_TRUE(r.Header("content-length").has_value());
  }

  log::CaptureSink log_;
  log::Logger logger_;
  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  thread::Thread serve_thread_;
  Status serve_result_;
  Gate gate_;
  Gate after_ctx_;
  Gate echo_gate_;
  std::mutex mu_;
  std::vector<std::string> body_errors_;    // guarded by mu_
  std::vector<std::string> block_results_;  // guarded by mu_
  std::atomic<int> served_{0};              // requests /count has seen
  std::atomic<int> uploads_{0};             // runs of /upload's handler
  std::atomic<int> ignored_{0};             // runs of /ignore's handler
  std::atomic<int> guarded_{0};             // runs of /guarded's handler
};

// ---------------------------------------------------------------------------

struct KeepAliveCase {
  const char* name;
  std::string request;
  std::string version;
  std::optional<std::string> connection;
  bool stays_open;
};

TEST_F(ServerTest, KeepAliveAsAsked) {
  Start();
  const KeepAliveCase cases[] = {
      {"1.1 default", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1", std::nullopt, true},
      {"1.1 close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1",
       "close", false},
      {"1.0 default", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0", std::nullopt, false},
      {"1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0",
       "keep-alive", true},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    for (int round = 0; round < (c.stays_open ? 3 : 1); ++round) {
      conn.Send(c.request);
      auto r = conn.Read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->version, c.version) << c.name;
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body, "hello") << c.name;
      EXPECT_EQ(r->Header("content-length"), "5") << c.name;
      EXPECT_EQ(r->Header("content-type"), "text/plain") << c.name;
      EXPECT_EQ(r->Header("connection"), c.connection) << c.name;
      ExpectFraming(*r);
    }
    if (!c.stays_open) {
      EXPECT_TRUE(conn.ClosedQuietly()) << c.name;
    }
  }
}

// Blocking handlers run on the worker pool, inline ones on the I/O threads;
// both read the deepest accepted JSON whatever the process default stack is.
TEST_F(ServerTest, DeepJSONOnWorkerAndIOThreads) {
#if defined(__SANITIZE_THREAD__)
  // The deepest parse takes longer there than the client waits; stack depth
  // is the other trees' concern.
  GTEST_SKIP() << "stack depth is checked without ThreadSanitizer";
#endif
  testutil::SmallDefaultStack small;
  Start();
  for (const char* path : {"/deep", "/deep-inline"}) {
    Conn conn(port_);
    conn.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, "ok") << path;
  }
  Stop();
}

TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  Start();
  Conn conn(port_);
  conn.Send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
      "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = conn.Read();
  auto r2 = conn.Read();
  auto r3 = conn.Read();
  auto r4 = conn.Read(/*head=*/true);
  auto r5 = conn.Read();
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r2->body, "abc");
  EXPECT_EQ(r3->body, "def");
  EXPECT_EQ(r4->status, 200);
  EXPECT_EQ(r5->body, "alive");
}

TEST_F(ServerTest, HeadSendsTheGetLengthWithoutBody) {
  Start();
  Conn conn(port_);
  conn.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), "5");
  ExpectFraming(*head);
  // Were a body sent, it would show up in front of the next answer.
  conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, "HTTP/1.1");
  EXPECT_EQ(next->body, "alive");

  // The router's own answers follow the same rule.
  conn.Send("HEAD //hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto moved = conn.Read(/*head=*/true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->Header("location"), "/hello");
  EXPECT_EQ(moved->Header("content-length"),
            std::to_string(std::string("<a href=\"/hello\">Moved Permanently</a>.\n\n").size()));
  conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto after = conn.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "alive");
}

TEST_F(ServerTest, ServerOwnsTheFramingHeaders) {
  Start();
  Conn conn(port_);
  conn.Send("GET /framing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "framed");
  EXPECT_EQ(r->headers.count("content-length"), 1u);
  EXPECT_EQ(r->Header("content-length"), "6");
  EXPECT_EQ(r->Header("connection"), std::nullopt);
  EXPECT_EQ(r->Header("transfer-encoding"), std::nullopt);
  // A line break in a value cannot start a header of its own.
  EXPECT_EQ(r->Header("x-split"), "a  X-Injected: 1");
  EXPECT_EQ(r->Header("x-injected"), std::nullopt);
  EXPECT_EQ(r->Header("bad name"), std::nullopt);
  EXPECT_EQ(r->Header("date"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(r->Header("retry-after"), "60");
  // Still kept alive: the handler's Connection header is not the server's.
  conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

struct ProtocolCase {
  const char* name;
  std::string request;
  int status;
};

TEST_F(ServerTest, ProtocolErrorsAnswerPlainTextAndClose) {
  Start();
  const ProtocolCase cases[] = {
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target not a path", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", 400},
      {"1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", 400},
      {"two Host fields in 1.0", "GET /hello HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"headers over the limit",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(24000, 'a') + "\r\n\r\n", 431},
      {"malformed version", "GET /hello HTTP/1.x\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/1.2", "GET /hello HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"request line ended by a bare LF", "GET /hello HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"field ended by a bare LF", "GET /hello HTTP/1.1\r\nHost: x\nX-A: a\r\n\r\n", 400},
      {"only bare LFs", "GET /hello HTTP/1.1\nHost: x\n\n", 400},
      {"field folded with a space", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"field folded with a tab", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"request line folded", "GET /hello HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      {"length past 2^63-1",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"length past 2^64-1",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
  };
  const std::map<int, std::string> text = {{400, "400 Bad Request"},
                                           {431, "431 Request Header Fields Too Large"},
                                           {505, "505 HTTP Version Not Supported"}};
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, text.at(c.status)) << c.name;
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r->Header("connection"), "close") << c.name;
    ExpectFraming(*r);
    EXPECT_TRUE(conn.ClosedQuietly()) << c.name;
  }
}

// A request line and header section of exactly `total` bytes.
std::string HeaderOf(size_t total) {
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return head + std::string(total - head.size() - end.size(), 'p') + end;
}

// A chunked POST whose last chunk carries `ext` and is followed by `trailer`.
std::string ChunkedWith(std::string_view path, std::string_view ext, std::string_view trailer) {
  return std::string("POST ") + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0" +
         std::string(ext) + "\r\n" + std::string(trailer) + "\r\n";
}

std::string TrailerField(size_t value) { return "X-T: " + std::string(value, 't') + "\r\n"; }

// The trailer section and chunk lines are held to the header's 16 384 bytes:
// past them the request is refused with 431 and closed, whichever way its
// body is read, and no size of field ends the process (Beast's own field
// storage throws past 65 533 bytes).
TEST_F(ServerTest, OversizeFormsAreRefusedWith431) {
  Start();
  std::string fields300;
  for (int i = 0; i < 300; ++i)
    fields300 += "X-T" + std::to_string(i) + ": " + std::string(900, 'f') + "\r\n";
  const ProtocolCase cases[] = {
      {"trailer field of 65 534", ChunkedWith("/upload", "", TrailerField(65534)), 431},
      {"trailer field of 65 535", ChunkedWith("/upload", "", TrailerField(65535)), 431},
      {"trailer field of 70 000", ChunkedWith("/upload", "", TrailerField(70000)), 431},
      {"trailer field of 1 MiB", ChunkedWith("/upload", "", TrailerField(1 << 20)), 431},
      {"300 trailer fields of 900", ChunkedWith("/upload", "", fields300), 431},
      {"trailer past the limit, read on demand", ChunkedWith("/echo", "", TrailerField(20000)),
       431},
      {"trailer within the limit", ChunkedWith("/upload", "", TrailerField(16000)), 200},
      {"last chunk's extension and trailer together",
       ChunkedWith("/upload", ";e=" + std::string(9000, 'e'), TrailerField(9000)), 431},
      {"chunk extension of 70 000",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e=" +
           std::string(70000, 'e') + "\r\nhello\r\n0\r\n\r\n",
       431},
      {"short chunk extension", ChunkedWith("/upload", ";e=x", ""), 200},
      {"header section at the limit", HeaderOf(16384), 200},
      {"header section a byte past the limit", HeaderOf(16385), 431},
      {"64-KiB request target",
       "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large") << c.name;
      EXPECT_EQ(r->Header("connection"), "close") << c.name;
      EXPECT_TRUE(conn.ClosedQuietly()) << c.name;
    }
  }
  EXPECT_EQ(uploads_.load(), 2);  // only the two within the limits ran
}

// A body that did not need reading is not judged: the answer stands, and the
// connection, whose position in the stream is lost, closes.
TEST_F(ServerTest, OversizeTrailerInTheDrainClosesAfterTheAnswer) {
  Start();
  Conn conn(port_);
  conn.Send(ChunkedWith("/ignore", "", TrailerField(70000)));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(conn.ClosedQuietly());
}

// What a handler or the session throws ends that connection only, with an
// answer while one can be written, and is logged once per ten seconds.
TEST_F(ServerTest, AThrowEndsOnlyItsConnection) {
  Start();
  const ProtocolCase cases[] = {
      {"handler on a worker", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"handler on the I/O thread", "GET /throw-inline HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"a length error", "GET /throw-length HTTP/1.1\r\nHost: x\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->Header("connection"), "close") << c.name;
    EXPECT_TRUE(conn.ClosedQuietly()) << c.name;
    Conn next(port_);
    next.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto ok = next.Read();
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->body, "hello") << c.name;
  }
  int lines = 0;
  for (const auto& line : log_.Lines()) lines += line.find("error") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(log_.Lines().at(0).ends_with("http: handler error: handler bug")) << log_.Lines()[0];
}

// The line checks run as the header arrives: the byte that decides may come
// in a later read than the line it ends or folds.
TEST_F(ServerTest, LineChecksHoldAcrossReads) {
  Start();
  struct Split {
    const char* name;
    std::string first, second;
    int status;
  };
  const Split cases[] = {
      {"fold after its line", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n", " b\r\n\r\n", 400},
      {"bare LF alone", "GET /hello HTTP/1.1\r\nHost: x", "\nX-A: a\r\n\r\n", 400},
      {"blank line split", "GET /hello HTTP/1.1\r\nHost: x\r\n\r", "\n", 200},
      {"blank line after its CRLF", "GET /hello HTTP/1.1\r\nHost: x\r\n", "\r\n", 200},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(c.first);
    // Long enough for the server to read the first part on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn.Send(c.second);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
}

struct FramingCase {
  const char* name;
  std::string fields;  // the framing fields of the first request
  std::string body;
  const char* version = "HTTP/1.1";
};

// A request whose body length two readers could see differently would let a
// proxy in front pass one request inside another: it is refused before any
// handler runs, and nothing after it on the connection is read as a request.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndCloses) {
  Start();
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  const FramingCase cases[] = {
      {"gzip only", "Transfer-Encoding: gzip\r\n", chunk},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", chunk},
      {"identity", "Transfer-Encoding: identity\r\n", "hello"},
      {"empty coding", "Transfer-Encoding: \r\n", chunk},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunk},
      {"chunked line then gzip line", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       chunk},
      {"chunked before length", "Transfer-Encoding: chunked\r\nContent-Length: 20\r\n", chunk},
      {"length before chunked", "Content-Length: 20\r\nTransfer-Encoding: chunked\r\n", chunk},
      {"gzip before length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"},
      {"length before gzip", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello"},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"},
      {"two lengths on one line", "Content-Length: 5, 6\r\n", "hello!"},
      // Beast reads a list up to its first malformed element, and so these as
      // chunked; another reader may not.
      {"chunked then a stray word", "Transfer-Encoding: chunked x\r\n", chunk},
      {"chunked then a stray sign", "Transfer-Encoding: chunked @\r\n", chunk},
      {"chunked then a stray byte", "Transfer-Encoding: chunked\xff\r\n", chunk},
      {"chunked with a parameter", "Transfer-Encoding: chunked;a=b\r\n", chunk},
      {"chunked in 1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", chunk,
       "HTTP/1.0"},
      // Unfolded, this is a chunked request; read as sent, a bodiless one
      // whose body would be the next request.
      {"chunked folded into another field", "X-A: a\r\n Transfer-Encoding: chunked\r\n", chunk},
  };
  for (const auto& c : cases) {
    served_.store(0);
    Conn conn(port_);
    conn.Send(std::string("POST /count ") + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n" +
              c.body + "GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->body, "400 Bad Request") << c.name;
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r->Header("connection"), "close") << c.name;
    EXPECT_TRUE(conn.ClosedQuietly()) << c.name;
    EXPECT_EQ(served_.load(), 0) << c.name;
  }
}

// Framing that leaves no doubt stays accepted: repeats of one length, and
// codings read by the list rule (case, white space and empty elements do not
// matter) that end in chunked.
TEST_F(ServerTest, UnambiguousFramingIsRead) {
  Start();
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  const FramingCase cases[] = {
      {"one length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"},
      {"one length twice on one line", "Content-Length: 5, 5\r\n", "hello"},
      {"upper case", "Transfer-Encoding: CHUNKED\r\n", chunk},
      {"trailing spaces", "Transfer-Encoding: chunked  \r\n", chunk},
      {"leading tab", "Transfer-Encoding: \tchunked\r\n", chunk},
      {"empty last element", "Transfer-Encoding: chunked,\r\n", chunk},
      {"empty first element", "Transfer-Encoding: , chunked\r\n", chunk},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunk},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(std::string("POST /echo ") + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n" +
              c.body + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = conn.Read();
    auto next = conn.Read();
    ASSERT_TRUE(r && next) << c.name;
    EXPECT_EQ(r->body, "hello") << c.name;
    EXPECT_EQ(next->body, "hello") << c.name;
  }
}

TEST_F(ServerTest, AcceptsWhatIsWellFormed) {
  Start();
  const ProtocolCase cases[] = {
      // Well above Beast's default 8 KiB header cap, well below ours.
      {"10 KiB of headers",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 200},
      {"absolute form", "GET http://x/hello HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", 200},
      {"unknown route", "GET /none HTTP/1.1\r\nHost: x\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
}

TEST_F(ServerTest, BodyIsReadThroughTheCap) {
  Start();
  // Read on demand and read ahead alike: cap + 1 bytes of a chunked body
  // come back, so the caller sees it runs past its cap; a declared length
  // past the cap is refused unread. Either way the rest is drained and the
  // connection goes on.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\n8\r\nabcdefgh\r\n0\r\n\r\n";
  const Case cases[] = {
      {"chunked past the cap", "POST /echo?cap=4 HTTP/1.1\r\nHost: x\r\n" + chunked, 200, "01234"},
      {"chunked past the cap, read ahead", "POST /upload HTTP/1.1\r\nHost: x\r\n" + chunked, 200,
       "0123456789abcdefg"},
      {"length past the cap",
       "POST /echo?cap=4 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 400,
       "too large"},
      {"length past the cap, read ahead",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", 400,
       "too large"},
      {"length at the cap", "POST /echo?cap=4 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd",
       200, "abcd"},
      {"length at the cap, read ahead",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 200,
       "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->Header("connection"), std::nullopt) << c.name;
    conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = conn.Read();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, "hello") << c.name;
  }
}

// An upload that stalls waits on its I/O thread: it holds no worker, so more
// of them than there are workers leave room for every other request.
TEST_F(ServerTest, StalledUploadsHoldNoWorker) {
  Start({.max_workers = 2});
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Conn>(port_));
    stalled.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  }
  // One that waits for "100 Continue" gets it before its body is read ahead.
  Conn waiting(port_);
  waiting.Send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(waiting.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto start = Clock::now();
    Conn conn(port_);
    conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_LT(Clock::now() - start, 2s);  // not behind the 15-s body deadline
  }
  EXPECT_EQ(uploads_.load(), 0);  // no handler runs before its body is there
  stalled[0]->Send("defghij");
  auto done = stalled[0]->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "abcdefghij");
  waiting.Send("wxyz");
  auto continued = waiting.Read();
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->body, "wxyz");
  EXPECT_EQ(uploads_.load(), 2);
}

TEST_F(ServerTest, UploadsAtTheBudgetWaitWhileSmallBodiesAreServed) {
  // Bodies past 64 KiB may hold 224 KiB of it: two of 100 KiB, not three.
  Start({.body_budget = 256 << 10});
  const std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 102400\r\n\r\n";
  const std::string body(100 << 10, 'b');
  Conn first(port_), second(port_), third(port_);
  first.Send(head + body.substr(1));
  second.Send(head + body.substr(1));
  std::this_thread::sleep_for(100ms);  // both are read as far as they go
  third.Send(head + body);

  Conn small(port_);
  small.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  auto r = small.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "10");
  // The whole third body has arrived, but is not read until bytes come back.
  EXPECT_FALSE(third.Readable(200ms));

  first.Send("b");
  r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "102400");
  r = third.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "102400");
  second.Send("b");
  r = second.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "102400");
}

TEST_F(ServerTest, ChunkedWireBytesAreHeldToTwiceTheCap) {
  Start();
  struct Case {
    const char* name;
    size_t body;  // bytes, sent as 1-byte chunks of six wire bytes each
    int status;
  };
  // The cap of 128 KiB allows 320 KiB on the wire: about 54 600 such chunks.
  const Case cases[] = {{"within", 40 << 10, 200}, {"past", 64 << 10, 413}};
  for (const Case& c : cases) {
    Conn conn(port_);
    std::string req = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < c.body; ++i) req += "1\r\nx\r\n";
    req += "0\r\n\r\n";
    conn.Send(req);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r->body, std::to_string(c.body)) << c.name;
    } else {
      EXPECT_EQ(r->Header("connection"), "close") << c.name;
      conn.Drain();
    }
  }
}

// The check runs on the head alone: a refusal is answered without waiting
// for a byte of the body (the client's 10-s read would fail behind the 15-s
// body deadline) and without "100 Continue"; a body still to come closes the
// connection instead of being drained. An admitted request goes on as any.
TEST_F(ServerTest, AHeadCheckRefusesBeforeTheBody) {
  Start();
  struct Case {
    const char* name;
    std::string head;  // up to and with the blank line
    std::string rest;  // the body, sent after the first answer (100 or final)
    int status;
    std::string body;
    bool kept;  // the connection serves a next request
  };
  const std::string post = "POST /guarded HTTP/1.1\r\nHost: x\r\n";
  const std::string ok = "Authorization: yes\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  const Case cases[] = {
      {"refused, 5e9 bytes declared", post + "Content-Length: 5000000000\r\n\r\n", "", 401,
       "refused", false},
      {"refused, waiting for 100",
       post + "Authorization: no\r\n" + expect + "Content-Length: 5\r\n\r\n", "", 401, "refused",
       false},
      {"refused, chunked", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "", 401,
       "refused", false},
      {"refused, body whole with the head", post + "Content-Length: 3\r\n\r\nabc", "", 401,
       "refused", true},
      {"refused, no body", post + "Content-Length: 0\r\n\r\n", "", 401, "refused", true},
      {"admitted", post + ok + "Content-Length: 3\r\n\r\n", "abc", 200, "abc", true},
      {"admitted, waiting for 100", post + ok + expect + "Content-Length: 4\r\n\r\n", "wxyz", 200,
       "wxyz", true},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.Send(c.head);
    if (c.head.find(expect) != std::string::npos && c.status == 200) {
      EXPECT_EQ(conn.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
    }
    conn.Send(c.rest);
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 200) ++admitted;
    EXPECT_EQ(guarded_.load(), admitted) << c.name;
    if (!c.kept) {
      EXPECT_EQ(r->Header("connection"), "close") << c.name;
      EXPECT_TRUE(conn.ClosedQuietly()) << c.name;
      continue;
    }
    EXPECT_EQ(r->Header("connection"), std::nullopt) << c.name;
    conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = conn.Read();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, "hello") << c.name;
  }
}

TEST_F(ServerTest, InlineHandlerCannotReadTheBody) {
  Start();
  Conn conn(port_);
  conn.Send("POST /inline-read HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "read request body: not allowed on an I/O thread");
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  Start();
  {
    Conn conn(port_);
    conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
              std::string(1000, 'b'));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("connection"), std::nullopt);
    conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = conn.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
  }
  {
    // More than 256 KiB left unread: answered, then closed.
    Conn conn(port_);
    conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
              std::string(300 * 1024, 'b'));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored");
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(conn.ClosedQuietly());
  }
  {
    // Declared past what a drain reads: answered at once, none of it sent.
    Conn conn(port_);
    conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored");
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(conn.ClosedQuietly());
  }
  {
    // A handler that asks for the close gets it, body or not.
    Conn conn(port_);
    conn.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(conn.ClosedQuietly());
  }
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  Start();
  {
    Conn conn(port_);
    conn.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(conn.ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Send("hello");
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("connection"), std::nullopt);
  }
  {
    Conn conn(port_);
    conn.Send(
        "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);  // the final answer comes first, no 100 before it
    EXPECT_EQ(r->body, "ignored");
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(conn.ClosedQuietly());
  }
}

TEST_F(ServerTest, HeaderTimeoutClosesWithoutAnswer) {
  Start({.read_header_timeout = 200ms});
  for (std::string partial : {"", "GET /hello HTTP/1.1\r\nHost"}) {
    auto start = Clock::now();
    Conn conn(port_);
    conn.Send(partial);
    EXPECT_TRUE(conn.ClosedQuietly()) << partial;
    EXPECT_GE(Clock::now() - start, 200ms) << partial;
  }
}

TEST_F(ServerTest, IdleTimeoutClosesAKeptConnection) {
  // The idle deadline either comes before the first request's header
  // deadline or after it, when the earlier wait must not close the connection
  // and the later one must still fire.
  struct Case {
    std::chrono::milliseconds idle, header;
  };
  for (Case c : {Case{200ms, 5000ms}, Case{500ms, 100ms}}) {
    SCOPED_TRACE(c.idle.count());
    Start({.read_header_timeout = c.header, .idle_timeout = c.idle});
    Conn conn(port_);
    auto start = Clock::now();  // before the server's idle clock can start
    conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conn.Read());
    EXPECT_TRUE(conn.ClosedQuietly());
    EXPECT_GE(Clock::now() - start, c.idle);
    Stop();
  }
}

TEST_F(ServerTest, HeaderClockStartsAtTheNextRequestsFirstByte) {
  Start({.read_header_timeout = 300ms});
  Conn conn(port_);
  conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conn.Read());
  // Idle for longer than the header time-out: only the idle clock runs.
  std::this_thread::sleep_for(600ms);
  conn.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, RequestTimeoutEndsASlowBody) {
  Start({.request_timeout = 300ms});
  // Read by the handler or ahead of it, the answer is the handler's.
  for (const char* path : {"/echo", "/upload"}) {
    Conn conn(port_);
    auto start = Clock::now();
    conn.Send(std::string("POST ") + path +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    auto r = conn.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_GE(Clock::now() - start, 300ms) << path;
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->body, "deadline") << path;
    EXPECT_EQ(r->Header("connection"), "close") << path;
    EXPECT_TRUE(conn.ClosedQuietly()) << path;
  }
}

TEST_F(ServerTest, WriteTimeoutDropsTheAnswerAndEndsTheContext) {
  Start({.write_timeout = 200ms});
  Conn conn(port_);
  conn.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(conn.ClosedQuietly());
  after_ctx_.Open();
  ASSERT_TRUE(gate_.AwaitReturned(1));
  std::lock_guard lock(mu_);
  EXPECT_EQ(block_results_, std::vector<std::string>{"deadline"});
}

TEST_F(ServerTest, HealthAnswersWhileEveryWorkerIsStuck) {
  Start({.max_workers = 2});
  Conn a(port_), b(port_), c(port_);
  for (Conn* conn : {&a, &b, &c}) conn->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_.AwaitEntered(2));
  Conn health(port_);
  health.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = health.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alive");
  gate_.Open();
  for (Conn* conn : {&a, &b, &c}) {
    auto done = conn->Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "opened");
  }
}

TEST_F(ServerTest, BlockingHandlersAllGetIn) {
  Start();
  constexpr int kHandlers = 40;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kHandlers; ++i) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // All are inside their handlers at the same time: those that block do not
  // keep the others queued.
  ASSERT_TRUE(gate_.AwaitEntered(kHandlers));
  gate_.Open();
  for (auto& conn : conns) {
    auto r = conn->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "opened");
  }
}

TEST_F(ServerTest, GracefulShutdownClosesIdleAndFinishesActive) {
  Start();
  Conn idle(port_);
  idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  Conn fresh(port_);  // connected, nothing sent yet
  Conn active(port_);
  active.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_.AwaitEntered(1));

  Status shutdown;
  thread::Thread t([&] { shutdown = server_->Shutdown(Clock::now() + 10s); });
  EXPECT_TRUE(idle.ClosedQuietly());
  EXPECT_TRUE(fresh.ClosedQuietly());
  serve_thread_.join();  // Serve returns once shutdown begins
  ASSERT_FALSE(serve_result_.has_value());
  EXPECT_TRUE(serve_result_.error().Is(kServerClosed));
  EXPECT_EQ(serve_result_.error().message(), "server closed");
  Conn late(port_);
  EXPECT_TRUE(!late.connected() || late.ClosedQuietly());

  gate_.Open();
  auto r = active.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "opened");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(active.ClosedQuietly());
  t.join();
  EXPECT_TRUE(shutdown.has_value()) << shutdown.error().message();
}

// A request whose handler has not started is not in flight: the stop closes
// its connection at once, whatever it is still sending, and waits only for
// the handler that runs.
TEST_F(ServerTest, StopClosesRequestsNotYetHandedToAHandler) {
  // One loop reads the connections in the order their bytes came: once the
  // last has its 100 Continue, every one before it is in its request.
  Start({.io_threads = 1});
  Conn active(port_);
  active.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_.AwaitEntered(1));
  const std::string stalled[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-A:",
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (const auto& request : stalled) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->Send(request);
  }
  EXPECT_EQ(conns.back()->ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");

  Status shutdown;
  thread::Thread t([&] { shutdown = server_->Shutdown(Clock::now() + 10s); });
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_TRUE(conns[i]->ClosedQuietly()) << stalled[i];
  }
  EXPECT_EQ(gate_.returned(), 0);  // closed while the handler still runs
  EXPECT_EQ(uploads_.load(), 0);
  gate_.Open();
  auto r = active.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "opened");
  t.join();
  EXPECT_TRUE(shutdown.has_value()) << shutdown.error().message();
}

// The handler has answered a body it left unread; the drain that would keep
// the connection waits on the client, and a stop must not.
TEST_F(ServerTest, StopEndsTheDrainOfAStalledBody) {
  Start();
  Conn stalled(port_);
  stalled.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
  // In its handler before the stop (a loaded machine may take its time to
  // get there), then a margin: answered, now draining.
  for (auto until = Clock::now() + 10s; ignored_.load() == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(ignored_.load(), 1);
  std::this_thread::sleep_for(50ms);

  const auto start = Clock::now();
  Status shutdown = server_->Shutdown(Clock::now() + 5s);
  EXPECT_TRUE(shutdown.has_value()) << shutdown.error().message();
  EXPECT_LT(Clock::now() - start, 2s);  // not behind the request deadline
  auto r = stalled.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->Header("connection"), "close");
}

TEST_F(ServerTest, ForcedCloseAfterDeadlineEndsContextsAndWaitsForHandlers) {
  Start();
  Conn blocked(port_);
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  Conn reading(port_);
  reading.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  ASSERT_TRUE(gate_.AwaitEntered(1));
  ASSERT_TRUE(echo_gate_.AwaitEntered(1));

  Status shutdown = server_->Shutdown(Clock::now() + 100ms);
  ASSERT_FALSE(shutdown.has_value());
  EXPECT_EQ(shutdown.error().message(), "graceful shutdown deadline exceeded");
  EXPECT_TRUE(shutdown.error().Is(kDeadlineExceeded));

  server_->CloseNow();
  EXPECT_TRUE(blocked.ClosedQuietly());
  EXPECT_TRUE(reading.ClosedQuietly());
  // The body reader was woken by the close; the other handler still runs.
  ASSERT_TRUE(echo_gate_.AwaitReturned(1));
  EXPECT_EQ(gate_.returned(), 0);

  std::atomic<bool> waited{false};
  thread::Thread waiter([&] {
    server_->WaitHandlers();
    waited = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waited.load());
  after_ctx_.Open();
  waiter.join();
  EXPECT_EQ(gate_.returned(), 1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(block_results_, std::vector<std::string>{"canceled"});
  EXPECT_EQ(body_errors_, std::vector<std::string>{"canceled"});
}

TEST_F(ServerTest, BindFailureIsReported) {
  Start();
  Options o;
  o.listen = "127.0.0.1:" + std::to_string(port_);
  auto second = Server::New(o, router_, logger_);
  ASSERT_TRUE(second.has_value());
  Status st = (*second)->Serve();
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Is(kServerClosed));
  EXPECT_EQ(st.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: Address already in use");
}

TEST(ServerOptionsTest, RefusesBadListenAddresses) {
  log::CaptureSink sink;
  log::Logger logger(sink);
  Router router;
  for (std::string listen : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x",
                             "127.0.0.1:70000", "::1:80", ":80"}) {
    Options o;
    o.listen = listen;
    EXPECT_FALSE(Server::New(o, router, logger).has_value()) << listen;
  }
  for (std::string listen : {"127.0.0.1:0", "[::1]:0", "[::ffff:127.0.0.1]:0"}) {
    Options o;
    o.listen = listen;
    auto s = Server::New(o, router, logger);
    ASSERT_TRUE(s.has_value()) << listen;
    EXPECT_TRUE((*s)->Listen()) << listen;
  }
}

// ---------------------------------------------------------------------------
// The connection cap.

constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// A kept-alive connection that has had its answer.
std::unique_ptr<Conn> IdleConn(uint16_t port) {
  auto c = std::make_unique<Conn>(port);
  c->Send(kHello);
  auto r = c->Read();
  EXPECT_TRUE(r && r->body == "hello");
  return c;
}

bool Answers(Conn& c) {
  c.Send(kHello);
  auto r = c.Read();
  return r && r->body == "hello";
}

TEST_F(ServerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  Start({.max_connections = 3});
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(IdleConn(port_));
    std::this_thread::sleep_for(20ms);  // margin: each turned idle before the next
  }
  // At the cap but with no one waiting, every connection stays.
  EXPECT_TRUE(Answers(*idle[0]));

  Conn fresh(port_);
  EXPECT_TRUE(Answers(fresh));
  // idle[0] has just answered: idle[1] was the oldest idle one.
  EXPECT_TRUE(idle[1]->ClosedQuietly());
  EXPECT_TRUE(Answers(*idle[2]));
  EXPECT_TRUE(Answers(*idle[0]));
}

// Two connections at a cap of two, neither idle nor waiting for its
// request: one whose handler reads its body, one in a held handler. A third
// client's request is not served while they last.
class ServerAtCapTest : public ServerTest {
 protected:
  void SetUp() override {
    Start({.max_connections = 2});
    reading_ = std::make_unique<Conn>(port_);
    reading_->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    holding_ = std::make_unique<Conn>(port_);
    holding_->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(echo_gate_.AwaitEntered(1));
    ASSERT_TRUE(gate_.AwaitEntered(1));
    waiting_ = std::make_unique<Conn>(port_);
    ASSERT_TRUE(waiting_->connected());  // in the listen queue
    waiting_->Send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(served_.load(), 0);
  }

  std::unique_ptr<Conn> reading_, holding_, waiting_;
};

TEST_F(ServerAtCapTest, AClosingConnectionLetsTheNextClientIn) {
  reading_.reset();
  auto r = waiting_->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "counted");
}

TEST_F(ServerAtCapTest, AConnectionTurningIdleMakesRoom) {
  gate_.Open();
  auto held = holding_->Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "opened");
  auto r = waiting_->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "counted");
  EXPECT_TRUE(holding_->ClosedQuietly());
}

// At the cap with no idle connection, the connection that has waited longest
// for its request makes room, whether it is still in its headers or in a
// body read ahead of its handler; one whose handler runs stays.
TEST_F(ServerTest, AtTheCapTheLongestWaitingRequestMakesRoom) {
  Start({.max_connections = 3});
  Conn holding(port_);
  holding.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_.AwaitEntered(1));
  Conn headers(port_);
  headers.Send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(100ms);  // margin: each is in its request before the next
  Conn body(port_);
  body.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(100ms);

  const auto start = Clock::now();
  Conn first(port_);
  EXPECT_TRUE(Answers(first));
  EXPECT_LT(Clock::now() - start, 2s);  // not behind the 5-s header deadline
  EXPECT_TRUE(headers.ClosedQuietly());
  first.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(first.Read());
  ASSERT_TRUE(first.ClosedQuietly());
  // Margin: the server gives the place back just after the close this saw;
  // `second` must find it free, or it makes room with the waiting body.
  std::this_thread::sleep_for(200ms);
  // `second` takes the place `first` gave back; after it, the idle one makes
  // room each time, never the body that still waits.
  Conn second(port_);
  EXPECT_TRUE(Answers(second));
  // Margins wide enough for a loaded machine: idle once its answer is out.
  std::this_thread::sleep_for(200ms);
  Conn third(port_);
  EXPECT_TRUE(Answers(third));
  EXPECT_TRUE(second.ClosedQuietly());
  std::this_thread::sleep_for(200ms);
  Conn fourth(port_);
  EXPECT_TRUE(Answers(fourth));
  EXPECT_TRUE(third.ClosedQuietly());
  EXPECT_EQ(uploads_.load(), 0);

  gate_.Open();
  auto r = holding.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "opened");
}

// An answer made without the body waits for the drain of that body; a
// client that stalls there holds its place no better than a slow body does.
TEST_F(ServerTest, AtTheCapAStalledDrainMakesRoom) {
  Start({.max_connections = 2});
  const std::string stalled[] = {
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab",
      "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab",
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (const auto& request : stalled) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->Send(request);
    std::this_thread::sleep_for(20ms);  // margin: answered, now draining
  }
  const auto start = Clock::now();
  Conn probe(port_);
  EXPECT_TRUE(Answers(probe));
  EXPECT_LT(Clock::now() - start, 2s);  // not behind the request deadline
}

// A connection in a loop's list that closes when asked, or refuses.
struct ListedConn : IdleConnection {
  explicit ListedConn(IdleList& l) : list(l) { list.Add(*this); }
  bool Evict() override {
    if (refuse) return false;
    closed = true;
    list.Remove(*this);
    return true;
  }
  IdleList& list;
  bool refuse = false;
  bool closed = false;
};

// The order in which connections make room at the cap: the oldest idle one
// anywhere, never one that refuses (its request's bytes have come), and only
// with none idle left the one that has waited longest for its request.
TEST(ConnectionLimitTest, RoomComesFromTheIdleThenTheLongestWaiting) {
  int resumed = 0;
  ConnectionLimit limit(2, [&] { ++resumed; });
  auto listed = [&](IdleList& list) {
    auto c = std::make_unique<ListedConn>(list);
    std::this_thread::sleep_for(2ms);  // a distinct time for each
    return c;
  };
  auto w0 = listed(limit.waiting(0));
  auto w1 = listed(limit.waiting(1));
  auto i1 = listed(limit.idle(1));
  auto i0 = listed(limit.idle(0));
  i1->refuse = true;

  auto room = limit.PauseAtCap();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->loop, 1u);
  EXPECT_TRUE(room->idle);
  limit.EvictOldest(*room);
  EXPECT_FALSE(i1->closed);
  EXPECT_FALSE(w1->closed);
  EXPECT_EQ(resumed, 1);  // nothing closed: the acceptor looks again

  limit.idle(1).Remove(*i1);  // its request is read: busy
  struct Step {
    size_t loop;
    bool idle;
    ListedConn* closes;
  };
  for (const Step& step :
       {Step{0, true, i0.get()}, Step{0, false, w0.get()}, Step{1, false, w1.get()}}) {
    room = limit.PauseAtCap();
    ASSERT_TRUE(room);
    EXPECT_EQ(room->loop, step.loop);
    EXPECT_EQ(room->idle, step.idle);
    limit.EvictOldest(*room);
    EXPECT_TRUE(step.closes->closed);
  }
  EXPECT_FALSE(limit.PauseAtCap());
}

// A client that ends its side before its body has come has nothing more to
// send: its handler is not run (an attacker hanging up mid-body would cost
// one run each), and the connection closes without an answer.
TEST_F(ServerTest, AClientThatLeavesBeforeItsBodyRunsNoHandler) {
  Start({});
  Conn c(port_);
  c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\nabc");
  c.EndSending();
  EXPECT_TRUE(c.ClosedQuietly());
  Conn next(port_);
  next.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(uploads_.load(), 1);
}

// Clients waiting together at the cap are let in together: one room closes
// several of the oldest connections, skipping one that refuses, but never a
// connection that began to wait long after them; a room asked for while one
// is being made waits for its end, which resumes the acceptor.
TEST(ConnectionLimitTest, ARoomForSeveralClosesOnlyTheOldEnd) {
  int resumed = 0;
  ConnectionLimit limit(1, [&] { ++resumed; });
  std::vector<std::unique_ptr<ListedConn>> old;
  for (int i = 0; i < 4; ++i) old.push_back(std::make_unique<ListedConn>(limit.idle(0)));
  old[1]->refuse = true;
  std::this_thread::sleep_for(100ms);
  ListedConn young(limit.idle(0));

  auto room = limit.PauseAtCap();
  ASSERT_TRUE(room);
  EXPECT_FALSE(limit.PauseAtCap());
  limit.EvictOldest(*room, 5);
  EXPECT_TRUE(old[0]->closed);
  EXPECT_FALSE(old[1]->closed);
  EXPECT_TRUE(old[2]->closed);
  EXPECT_TRUE(old[3]->closed);
  EXPECT_FALSE(young.closed);
  EXPECT_EQ(resumed, 1);

  // The next room starts at the oldest again: the one that refused.
  old[1]->refuse = false;
  room = limit.PauseAtCap();
  ASSERT_TRUE(room);
  limit.EvictOldest(*room, 1);
  EXPECT_TRUE(old[1]->closed);
  EXPECT_FALSE(young.closed);
}

// A place a connection does not give back would leave the server at its cap
// with nothing idle, and the last client would never be served.
TEST_F(ServerTest, EveryEndOfAConnectionGivesBackItsPlace) {
  Start({.read_header_timeout = 200ms, .max_connections = 2});
  struct Ending {
    const char* name;
    std::string send;
    bool client_closes;
  };
  const Ending endings[] = {
      {"protocol error", "BAD\r\n\r\n", false},
      {"header time-out", "GET /hello HTTP/1.1\r\n", false},
      {"answered with close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"client leaves while idle", std::string(kHello), true},
      {"client leaves mid-headers", "GET /hello HTTP/1.1\r\n", true},
  };
  for (const Ending& e : endings) {
    for (int i = 0; i < 3; ++i) {
      Conn c(port_);
      c.Send(e.send);
      if (e.client_closes) {
        if (e.send == kHello) {
          ASSERT_TRUE(c.Read()) << e.name;
        }
      } else {
        c.Drain();
        EXPECT_TRUE(c.ClosedQuietly()) << e.name;
      }
    }
    Conn last(port_);
    EXPECT_TRUE(Answers(last)) << e.name;
  }
}

// A server in a process of its own, under an open-file limit of its own.
class ChildServer {
 public:
  ChildServer(int files, size_t reserved) {
    err_ = std::filesystem::temp_directory_path() /
           ("tavrin_child_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string binary = TAVRIN_SERVER_CHILD, f = std::to_string(files),
                r = std::to_string(reserved);
    char* argv[] = {binary.data(), f.data(), r.data(), nullptr};
    int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) pid_ = -1;
    std::string port = ReadLine();
    if (!port.empty()) port_ = static_cast<uint16_t>(std::stoi(port));
  }
  ~ChildServer() {
    ::close(to_);  // its end of input: it stops
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(from_);
    std::filesystem::remove(err_);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  uint16_t port() const { return port_; }

  // Its answer to `command`; "" when none came within 30 s.
  std::string Command(const std::string& command) {
    std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return ReadLine();
  }

  // The server's own lines so far.
  std::vector<std::string> Lines() const {
    std::ifstream in(err_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string ReadLine() {
    while (pending_.find('\n') == std::string::npos) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "";
      char buf[256];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t eol = pending_.find('\n');
    std::string line = pending_.substr(0, eol);
    pending_.erase(0, eol + 1);
    return line;
  }

  std::filesystem::path err_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  uint16_t port_ = 0;
};

TEST(ConnectionLimitTest, MoreIdleConnectionsThanTheFileLimit) {
  ChildServer child(128, 32);
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(IdleConn(child.port()));
    ASSERT_FALSE(::testing::Test::HasFailure()) << "connection " << i;
  }
  Conn fresh(child.port());
  EXPECT_TRUE(Answers(fresh));
  EXPECT_TRUE(idle.front()->ClosedQuietly());
  EXPECT_TRUE(Answers(*idle.back()));
  // The cap kept it inside its limit: it never ran out of descriptors.
  EXPECT_EQ(child.Lines(), std::vector<std::string>{});
}

// Under a file limit, more requests stalled in their headers than the cap
// admits still leave room for honest clients: each new client makes the one
// that has waited longest give way, instead of waiting for a header deadline.
TEST(ConnectionLimitTest, SlowRequestsBeyondTheFileLimitLeaveRoomForClients) {
  ChildServer child(128, 32);
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Conn>(child.port()));
    slow.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  }
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    Conn client(child.port());
    EXPECT_TRUE(Answers(client)) << i;
    EXPECT_LT(Clock::now() - start, 2s) << i;  // not behind the 5-s header deadline
  }
  EXPECT_TRUE(slow.front()->ClosedQuietly());
  EXPECT_EQ(child.Lines(), std::vector<std::string>{});
}

TEST(ConnectionLimitTest, OutOfDescriptorsTheWaitingClientsAreClosedOnOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime needs descriptors of its own to check calls and
  // reports false faults while none is left.
  GTEST_SKIP() << "runs without sanitizers only";
#endif
  ChildServer child(64, 0);
  ASSERT_NE(child.port(), 0);
  ASSERT_TRUE(child.Command("hoard").starts_with("hoarded "));
  // Each is told at once, through the spare descriptor, instead of hanging
  // in the queue while the acceptor spins or waits.
  for (int i = 0; i < 20; ++i) {
    Conn client(child.port());
    ASSERT_TRUE(client.connected());
    client.Send(kHello);
    EXPECT_TRUE(client.ClosedQuietly()) << "client " << i;
  }
  ASSERT_EQ(child.Command("free"), "freed");
  Conn after(child.port());
  after.Send(kHello);
  auto r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  const std::vector<std::string> lines = child.Lines();
  ASSERT_EQ(lines.size(), 1u);  // the rest are counted into the next one
  // Which failure comes first depends on who took a freed number meanwhile.
  EXPECT_NE(lines[0].find(" http: Accept error: Too many open files; "), std::string::npos)
      << lines[0];
}

// ---------------------------------------------------------------------------
// TLS with a certificate made for the test.

class TLSServerTest : public ServerTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrin_tls_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    testutil::CertifiedKey leaf = authority_.Issue({"IP:127.0.0.1"});
    testutil::WriteFileOrDie(dir_ / "cert.pem", leaf.cert_pem);
    testutil::WriteFileOrDie(dir_ / "key.pem", leaf.key_pem);
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  TLSFiles Files() const {
    return TLSFiles{(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
  }

  // A GET of /hello over TLS pinned to `version`; the answer's body, or the
  // handshake's failure.
  Result<std::string> Get(int version) {
    namespace asio = boost::asio;
    namespace ssl = boost::asio::ssl;
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    // Let the client offer old versions; refusing them is the server's job.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
    ctx.add_certificate_authority(asio::buffer(authority_.cert_pem()));
    ctx.set_verify_mode(ssl::verify_peer);
    asio::io_context io;
    ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    boost::system::error_code ec;
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return Fail(Error("connect: " + ec.message()));
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return Fail(Error("handshake: " + ec.message()));
    if (SSL_version(stream.native_handle()) != version) return Fail(Error("wrong version"));
    std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(req), ec);
    std::string out;
    char buf[4096];
    while (true) {
      size_t n = stream.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    size_t body = out.find("\r\n\r\n");
    if (body == std::string::npos) return Fail(Error("no answer: " + ec.message()));
    return out.substr(body + 4);
  }

  // A TLS 1.3 client whose handshake has completed, kept open.
  struct OpenTLS {
    boost::asio::io_context io;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream;
  };
  std::unique_ptr<OpenTLS> Handshaken() {
    auto c = std::make_unique<OpenTLS>();
    c->ctx.add_certificate_authority(boost::asio::buffer(authority_.cert_pem()));
    c->ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    c->stream.emplace(c->io, c->ctx);
    boost::system::error_code ec;
    c->stream->lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (!ec) c->stream->handshake(boost::asio::ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }

  testutil::CertAuthority authority_;
  std::filesystem::path dir_;
};

TEST_F(TLSServerTest, AcceptsTLS13And12AndRefuses11) {
  Start({.tls = Files()});
  auto v13 = Get(TLS1_3_VERSION);
  ASSERT_TRUE(v13.has_value()) << v13.error().message();
  EXPECT_EQ(*v13, "hello");
  auto v12 = Get(TLS1_2_VERSION);
  ASSERT_TRUE(v12.has_value()) << v12.error().message();
  EXPECT_EQ(*v12, "hello");
  auto v11 = Get(TLS1_1_VERSION);
  ASSERT_FALSE(v11.has_value());
  EXPECT_TRUE(v11.error().message().starts_with("handshake: ")) << v11.error().message();
  EXPECT_TRUE(log_.WaitFor("http: TLS handshake error from 127.0.0.1:", 10s));
}

TEST_F(TLSServerTest, FailedHandshakesWriteOneLineAPeriod) {
  Start({.tls = Files()});
  for (int i = 0; i < 30; ++i) {
    Conn plain(port_);
    plain.Send(kHello);  // not a TLS record
    plain.Drain();
  }
  Conn last(port_);
  last.Send(kHello);
  last.Drain();
  int lines = 0;
  for (const std::string& line : log_.Lines()) {
    lines += line.find("http: TLS handshake error from 127.0.0.1:") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(TLSServerTest, HandshakeCountsInsideTheHeaderDeadline) {
  Start({.read_header_timeout = 200ms, .tls = Files()});
  auto start = Clock::now();
  Conn silent(port_);  // never says hello
  EXPECT_TRUE(silent.ClosedQuietly());
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST_F(TLSServerTest, AFailedHandshakeGivesBackItsPlace) {
  Start({.tls = Files(), .max_connections = 2});
  for (int i = 0; i < 3; ++i) {
    Conn c(port_);
    c.Send(kHello);  // not a TLS record
    c.Drain();
  }
  auto v13 = Get(TLS1_3_VERSION);
  ASSERT_TRUE(v13.has_value()) << v13.error().message();
  EXPECT_EQ(*v13, "hello");
}

// At the cap, a connection that never begins its handshake makes room for
// one that does, the longest silent first, and its close is not a failed
// handshake to log.
TEST_F(TLSServerTest, AtTheCapASilentHandshakeMakesRoom) {
  Start({.tls = Files(), .max_connections = 2});
  Conn first(port_);
  std::this_thread::sleep_for(20ms);  // margin: accepted in this order
  Conn second(port_);
  std::this_thread::sleep_for(20ms);
  auto v13 = Get(TLS1_3_VERSION);
  ASSERT_TRUE(v13.has_value()) << v13.error().message();
  EXPECT_EQ(*v13, "hello");
  EXPECT_TRUE(first.ClosedQuietly());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

// A client that begins its handshake with one byte and falls silent.
std::unique_ptr<Conn> OneByteHello(uint16_t port) {
  auto c = std::make_unique<Conn>(port);
  c->Send("\x16");  // a handshake record's first byte
  return c;
}

// Whether the handshakes in progress come to `n` within a few seconds.
bool HandshakesReach(const Server& server, size_t n) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (server.handshakes() == n) return true;
  }
  return server.handshakes() == n;
}

// Clients that stall after one byte hold every handshake place, again and
// again; each honest handshake still completes, closing the oldest of them,
// and neither their closes nor the handshakes fill the log.
TEST_F(TLSServerTest, HonestHandshakesCompleteWhileStalledOnesHoldTheBound) {
  Start({.io_threads = 1, .tls = Files(), .max_handshakes = 2});
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 2; ++i) {
      stalled.push_back(OneByteHello(port_));
      std::this_thread::sleep_for(20ms);  // margin: they begin in this order
    }
    ASSERT_TRUE(HandshakesReach(*server_, 2)) << round;
    const auto start = Clock::now();
    auto v13 = Get(TLS1_3_VERSION);
    ASSERT_TRUE(v13.has_value()) << round << ": " << v13.error().message();
    EXPECT_EQ(*v13, "hello");
    EXPECT_LT(Clock::now() - start, 2s) << round;  // not behind the 5-s deadline
    // The older of this round's two gave way; the newer still waits.
    Conn& older = *stalled[stalled.size() - 2];
    EXPECT_TRUE(older.Readable(1s) && older.ClosedQuietly()) << round;  // before its deadline
    EXPECT_FALSE(stalled.back()->Readable(0ms)) << round;
    stalled.back().reset();
    ASSERT_TRUE(HandshakesReach(*server_, 0)) << round;
  }
  int lines = 0;
  for (const std::string& line : log_.Lines()) {
    lines += line.find("http: TLS handshake error") != std::string::npos;
  }
  EXPECT_LE(lines, 1);  // the clients that left: one line, the rest counted into the next
}

// A place not given back would shrink the bound for good, until no
// handshake could begin without closing another.
TEST_F(TLSServerTest, EveryEndOfAHandshakeGivesBackItsPlace) {
  Start({.read_header_timeout = 1s,
         .io_threads = 1,
         .tls = Files(),
         .max_connections = 2,
         .max_handshakes = 1});
  struct Ending {
    const char* name;
    std::function<void()> run;  // ends one handshake the row's way
    size_t after;               // handshakes still in progress once it has
  };
  const Ending endings[] = {
      {"completed, the connection kept",
       [&] {
         auto open = Handshaken();
         // Answered and kept alive: past the header deadline, before the idle one.
         boost::system::error_code ec;
         boost::asio::write(*open->stream, boost::asio::buffer(kHello), ec);
         char buf[512];
         EXPECT_GT(open->stream->read_some(boost::asio::buffer(buf), ec), 0u) << ec.message();
         std::this_thread::sleep_for(1100ms);
         EXPECT_EQ(server_->handshakes(), 0u);
       },
       0},
      {"failed",
       [&] {
         Conn c(port_);
         c.Send(kHello);  // not a TLS record
         c.Drain();
       },
       0},
      {"client left", [&] { OneByteHello(port_).reset(); }, 0},
      {"deadline", [&] { EXPECT_TRUE(OneByteHello(port_)->ClosedQuietly()); }, 0},
      {"gave way to a newer handshake",
       [&] {
         auto older = OneByteHello(port_);
         ASSERT_TRUE(HandshakesReach(*server_, 1));
         auto newer = OneByteHello(port_);
         EXPECT_TRUE(older->ClosedQuietly());
         EXPECT_TRUE(HandshakesReach(*server_, 1));  // the newer one's
         newer.reset();
       },
       0},
      {"made room at the connection cap",
       [&] {
         auto stalled = OneByteHello(port_);
         ASSERT_TRUE(HandshakesReach(*server_, 1));
         Conn silent(port_);
         std::this_thread::sleep_for(20ms);  // margin: accepted after it
         Conn next(port_);
         EXPECT_TRUE(stalled->ClosedQuietly());
       },
       0},
  };
  for (const Ending& e : endings) {
    e.run();
    EXPECT_TRUE(HandshakesReach(*server_, e.after)) << e.name << ": " << server_->handshakes();
  }
  auto stalled = OneByteHello(port_);
  ASSERT_TRUE(HandshakesReach(*server_, 1));
  ASSERT_TRUE(server_->Shutdown(Clock::now() + 5s));
  EXPECT_EQ(server_->handshakes(), 0u) << "stop";
}

TEST_F(TLSServerTest, RefusesAnEncryptedKeyAndMissingFiles) {
  testutil::CertifiedKey leaf = authority_.Issue({"IP:127.0.0.1"});
  // Re-encrypt the key under a password the server cannot know.
  BIO* in = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  static char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr),
            1);
  EVP_PKEY_free(key);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  testutil::WriteFileOrDie(dir_ / "enc.pem", std::string(data, static_cast<size_t>(len)));
  BIO_free(out);

  const std::pair<std::string, std::string> bad[] = {
      {"cert.pem", "enc.pem"},
      {"missing.pem", "key.pem"},
      {"cert.pem", "missing.pem"},
  };
  for (const auto& [cert, key_file] : bad) {
    Options o;
    o.listen = "127.0.0.1:0";
    o.tls = TLSFiles{(dir_ / cert).string(), (dir_ / key_file).string()};
    // The files are read by Listen, which then binds nothing.
    auto s = Server::New(o, router_, logger_);
    ASSERT_TRUE(s.has_value()) << cert << " " << key_file << ": " << s.error().message();
    EXPECT_FALSE((*s)->Listen().has_value()) << cert << " " << key_file;
    EXPECT_EQ((*s)->port(), 0) << cert << " " << key_file;
    EXPECT_FALSE((*s)->Serve().has_value()) << cert << " " << key_file;
  }
}

}  // namespace
}  // namespace tavrin::http
