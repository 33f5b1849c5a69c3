#include "tests/blackbox/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

extern char** environ;

namespace tavrin::blackbox {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

uint16_t FreePort() {
  // Below the range the kernel hands to bind(0) and to outgoing connections,
  // and below the ports scripts/postgres.sh draws from: only a process that
  // names the port can meet it there.
  constexpr int kLowest = 10000;
  int highest = 19999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    int low = 0;
    if (range >> low) highest = std::min(highest, low - 1);
  }
  std::random_device seed;
  std::uniform_int_distribution<int> pick(kLowest, std::max(kLowest, highest));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Port 0 where the ephemeral range leaves no room below it: the kernel's
    // pick, held all the same.
    const int port = highest >= kLowest ? pick(seed) : 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Bound without SO_REUSEADDR, the bind fails while any socket holds the
    // port, another test's hold included; set after the bind, the option
    // lets a listener that sets it too (the programs' own do) bind beside
    // this one, which never listens.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) Die("setsockopt");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
    // Never closed: the hold lasts until the test process ends.
    return ntohs(addr.sin_port);
  }
  Die("no free loopback port");
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) Die("write file");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string SqliteValue(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return out;
}

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& cwd)
    : out_(capture_.path() / "stdout"), err_(capture_.path() / "stderr") {
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Sanitizer settings of the test run reach the child; nothing else does
  // (no proxy settings that would divert calls to the local fakes).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(name); v && !env.contains(name)) {
      env_text.push_back(std::string(name) + "=" + v);
    }
  }
  std::vector<char*> argv_ptrs, env_ptrs;
  for (auto& s : argv_text) argv_ptrs.push_back(s.data());
  argv_ptrs.push_back(nullptr);
  for (auto& s : env_text) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    Die("posix_spawn");
  }
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Child::Signal(int sig) const {
  if (!exit_) ::kill(pid_, sig);
}

bool Child::Running() {
  if (exit_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r != pid_) Die("waitpid");
  exit_ = WIFEXITED(status) ? Exit{true, WEXITSTATUS(status)} : Exit{false, WTERMSIG(status)};
  return false;
}

std::optional<Exit> Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_ = Exit{false, SIGKILL};
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_;
}

void ExpectFlagCases(const std::string& binary, const std::vector<FlagCase>& cases,
                     std::chrono::milliseconds exit_timeout) {
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    Child child(binary, c.args, {}, cwd.path());
    std::optional<Exit> exit = child.Wait(exit_timeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, c.exit_code);
    EXPECT_EQ(child.Stdout(), c.out);
    std::string err = child.Stderr();
    if (c.err_contains.empty()) {
      EXPECT_EQ(err, "");
    }
    for (const std::string& part : c.err_contains) {
      EXPECT_NE(err.find(part), std::string::npos) << err;
    }
    // Nothing was opened or created where the program ran.
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

void ExpectConfigReads(const std::string& binary, const std::string& default_config,
                       const std::vector<ReadCase>& cases, std::chrono::milliseconds timeout) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    const std::vector<std::string> names = {default_config, "second.json"};
    for (const std::string& name : names) {
      ASSERT_EQ(::mkfifo((cwd.path() / name).c_str(), 0600), 0) << name;
    }
    Child child(binary, c.args, {}, cwd.path());
    // A writer's open without waiting succeeds only once a reader has the
    // pipe open.
    std::string read;
    Eventually(
        [&] {
          for (const std::string& name : names) {
            const int fd = ::open((cwd.path() / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            read = name;
            const bool written = ::write(fd, "{} {}", 5) == 5;
            EXPECT_TRUE(written);
            ::close(fd);
            return true;
          }
          return !child.Running();
        },
        timeout);
    std::optional<Exit> exit = child.Wait(timeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, c.exit_code);
    EXPECT_EQ(read, c.read);
    const std::string err = child.Stderr();
    EXPECT_NE(err.find(c.err_contains), std::string::npos) << err;
  }
}

bool Accepting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

ForcedStop StopWithRepeatedSignals(Child& child, uint16_t port, std::chrono::milliseconds timeout) {
  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !Accepting(port); }, std::chrono::seconds(5)))
      << "still accepting after SIGTERM";
  child.Signal(SIGTERM);
  child.Signal(SIGINT);
  ForcedStop stop;
  stop.exit = child.Wait(timeout);
  stop.after_signal = std::chrono::steady_clock::now() - signalled;
  return stop;
}

bool Child::WaitListening(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    if (Accepting(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// One answer from `socket`; a read failure gives status 0.
Reply ReadReply(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 << 20);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  Reply reply;
  const auto& msg = parser.get();
  reply.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    reply.headers.emplace(
        Lower(std::string_view(field.name_string().data(), field.name_string().size())),
        std::string(field.value()));
  }
  reply.body = msg.body();
  return reply;
}

// A connection to the service whose reads give up after `timeout` seconds,
// so that a hung service fails the test instead of blocking it.
bool Connect(tcp::socket& socket, uint16_t port, time_t timeout) {
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  timeval tv{.tv_sec = timeout, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return true;
}

}  // namespace

Reply SendRaw(uint16_t port, std::string_view raw) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  if (!Connect(socket, port, 30)) return {};
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(raw.data(), raw.size()), ec);
  if (ec) return {};
  boost::beast::flat_buffer buffer;
  return ReadReply(socket, buffer);
}

void ExpectAnsweredOnItsHead(uint16_t port, std::string_view lines, int status,
                             std::string_view body) {
  // Past every cap, and within them (a body the server would read first).
  for (std::string_view length : {"5000000000", "1000"}) {
    for (std::string_view expect : {"", "Expect: 100-continue\r\n"}) {
      SCOPED_TRACE(std::string(length) + (expect.empty() ? " bytes" : " bytes, with Expect"));
      // The fastest of three: a loaded test machine may stall one, while a
      // service that waits for the body takes its 15-s deadline every time.
      auto fastest = std::chrono::steady_clock::duration::max();
      for (int i = 0; i < 3; ++i) {
        const HeadAnswer a =
            SendHead(port, std::string(lines) + std::string(expect) +
                               "Content-Length: " + std::string(length) + "\r\n\r\n");
        EXPECT_EQ(a.reply.status, status);
        EXPECT_EQ(a.reply.body, body);
        EXPECT_EQ(a.reply.Header("Connection"), "close");
        EXPECT_TRUE(a.closed);
        fastest = std::min(fastest, a.took);
      }
      EXPECT_LT(fastest, std::chrono::milliseconds(100));
    }
  }
}

HeadAnswer SendHead(uint16_t port, std::string_view head) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  if (!Connect(socket, port, 5)) return {};
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(head.data(), head.size()), ec);
  if (ec) return {};
  HeadAnswer out;
  const auto sent = std::chrono::steady_clock::now();
  boost::beast::flat_buffer buffer;
  out.reply = ReadReply(socket, buffer);
  out.took = std::chrono::steady_clock::now() - sent;
  if (out.reply.status == 0 || buffer.size() > 0) return out;
  char byte;
  socket.read_some(asio::buffer(&byte, 1), ec);
  out.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  return out;
}

std::string ChunkedTrailerRequest(std::string_view target, size_t value_size) {
  std::string raw = "POST ";
  raw.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  raw.append("2\r\n{}\r\n0\r\nX-Trailer: ").append(value_size, 't').append("\r\n\r\n");
  return raw;
}

Reply Call(uint16_t port, std::string_view method, std::string_view target,
           const std::vector<std::string>& headers, std::string_view body) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  raw.append("Host: 127.0.0.1\r\nConnection: close\r\n");
  for (const auto& h : headers) raw.append(h).append("\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  raw.append("\r\n").append(body);
  return SendRaw(port, raw);
}

}  // namespace tavrin::blackbox
