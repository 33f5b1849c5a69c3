// One table of hostile clients against the three programs: each row is one
// way an attacker on the network uses its connections, run against a fresh
// child process. Every row checks that the process stays up, that its memory
// stays bounded and goes back once the attack ends, that honest clients on
// new connections keep being answered, and what the attack itself is
// answered.
//
// The counts are small by default, so the rows run with the rest of the
// suite. TAVRIN_HOSTILE_SCALE=full runs the same rows at the counts the
// targets are set for (minutes, and up to 20 000 descriptors of this
// process). The attackers are loopback-only, bounded in connections and
// time, and stop by themselves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/postgres_db.h"
#include "tests/blackbox/relay_support.h"
#include "tests/blackbox/support.h"
#include "tests/fakes/fake_platform.h"

namespace tavrin::blackbox {
namespace {
namespace hostile {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kGameBinary[] = TAVRIN_GAME_SERVICE_BINARY;
constexpr char kPublicBinary[] = TAVRIN_PUBLIC_SERVICE_BINARY;
constexpr char kToken[] = "hostile-game-token-0123456789abcdef";
constexpr char kToken2[] = "hostile-game-token-2-0123456789abcdef";
constexpr size_t kUploadCap = 4194304;  // the import routes' cap
constexpr long kMiB = 1024;             // in the KiB of /proc

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime holds freed memory in quarantine and needs
// descriptors of its own: memory figures mean nothing there, and the
// descriptor row reports false faults.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool FullScale() {
  const char* v = std::getenv("TAVRIN_HOSTILE_SCALE");
  return v != nullptr && std::string_view(v) == "full";
}

// The reduced count by default (a quarter of it in the sanitizer tree),
// the full one at full scale.
int Count(int reduced, int full) {
  if (FullScale()) return full;
  return kSanitized ? std::max(1, reduced / 4) : reduced;
}

milliseconds Hold() { return FullScale() ? 20s : 3s; }

// Answers that must come at once, and probes' bound: the sanitizer trees run
// several times slower.
milliseconds Prompt(milliseconds bound) { return kSanitized ? bound * 10 : bound; }

// ---------------------------------------------------------------------------
// The process as /proc shows it.

struct Memory {
  long rss_kib = -1;
  long hwm_kib = -1;
};

Memory ReadMemory(pid_t pid) {
  Memory m;
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) m.hwm_kib = std::atol(line.c_str() + 6);
  }
  return m;
}

// User and system time so far.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces: the fields are counted after it.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; in >> field && i <= 15; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t OpenFiles(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t CountLines(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (const std::string& line : Lines(text)) n += line.find(part) != std::string::npos;
  return n;
}

// The attackers' ends are this process's descriptors.
size_t OwnFileLimit() {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return 1024;
  if (own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &own);
  }
  return static_cast<size_t>(own.rlim_cur);
}

// ---------------------------------------------------------------------------
// The programs.

enum class Program { kGame, kPublic, kPublicTLS, kRelay };

std::string Name(Program p) {
  switch (p) {
    case Program::kGame:
      return "GameService";
    case Program::kPublic:
      return "PublicService";
    case Program::kPublicTLS:
      return "PublicServiceTLS";
    case Program::kRelay:
      return "Relay";
  }
  return "?";
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A started program and the routes the rows use on it.
struct Service {
  Program program;
  TempDir root;
  std::unique_ptr<testutil::TestDatabase> db;
  std::unique_ptr<fakes::FakePlatform> platform;
  std::unique_ptr<Child> child;
  uint16_t port = 0;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls;  // set: the program serves TLS
  std::string auth;                          // "Authorization: Bearer <token>"
  std::string token_route;                   // GET, 200 with `auth`
  // Attacks that hold a valid token use a game of their own where there is
  // a second: the public front's budget per game is spent by design.
  std::string game;  // "/v1/games/<id>" or the relay's
  std::string attack_auth;
  std::string upload_route;  // POST, 4-MiB cap, behind the token
  std::string event_route;   // POST, small cap, behind the token
  pid_t pid() const { return child->pid(); }
};

std::unique_ptr<Child> Launch(size_t file_limit, const std::string& binary,
                              std::vector<std::string> args,
                              const std::map<std::string, std::string>& env, const fs::path& cwd) {
  // Soft and hard: the programs raise their soft limit to the hard one.
  std::vector<std::string> sh = {
      "-c", "ulimit -n " + std::to_string(file_limit) + " && exec \"$0\" \"$@\"", binary};
  sh.insert(sh.end(), args.begin(), args.end());
  return std::make_unique<Child>("/bin/sh", sh, env, cwd);
}

json::object GameSection(const std::string& id, const std::string& prefix,
                         const std::string& token_env) {
  return json::object{{"platforms", {{"app", json::array{"password"}}}},
                      {"id", id},
                      {"prefix", prefix},
                      {"tokenEnv", token_env}};
}

// Null (after a test failure) when the program does not come up.
std::unique_ptr<Service> Start(Program program, size_t file_limit = 20000) {
  auto s = std::make_unique<Service>();
  s->program = program;
  s->port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(s->port);
  const fs::path conf = s->root.path() / "conf";
  fs::create_directories(conf);
  s->auth = std::string("Authorization: Bearer ") + kToken;
  s->token_route = "/v1/games/g1/capabilities";
  s->game = "/v1/games/g1";
  s->attack_auth = s->auth;
  switch (program) {
    case Program::kGame: {
      WriteFile(conf / "config.json",
                json::serialize(json::object{{"listen", listen},
                                             {"databasePath", "data/game.db"},
                                             {"game", GameSection("g1", "hg", "BB_TOKEN")}}));
      s->child = Launch(file_limit, kGameBinary, {"-config", "conf/config.json"},
                        {{"BB_TOKEN", kToken}}, s->root.path());
      break;
    }
    case Program::kPublic:
    case Program::kPublicTLS: {
      auto db = testutil::TestDatabase::Create(testutil::PostgresClusterURL());
      if (!db) {
        ADD_FAILURE() << db.error().message();
        return nullptr;
      }
      s->db = std::move(*db);
      json::object central{{"listen", listen},
                           {"databaseUrlEnv", "BB_DATABASE_URL"},
                           {"games", json::array{json::object{{"configFile", "g1.json"}},
                                                 json::object{{"configFile", "g2.json"}}}}};
      if (program == Program::kPublicTLS) {
        testutil::CertAuthority authority;
        testutil::CertifiedKey leaf = authority.Issue({"IP:127.0.0.1"});
        WriteFile(conf / "cert.pem", leaf.cert_pem);
        WriteFile(conf / "key.pem", leaf.key_pem);
        central["tlsCertFile"] = "cert.pem";
        central["tlsKeyFile"] = "key.pem";
        // Availability is under test, not the certificate.
        s->tls.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(s->tls.get(), SSL_VERIFY_NONE, nullptr);
      }
      WriteFile(conf / "g1.json",
                json::serialize(json::object{{"databasePath", "data/g1.db"},
                                             {"game", GameSection("g1", "hp", "BB_TOKEN")}}));
      WriteFile(conf / "g2.json",
                json::serialize(json::object{{"databasePath", "data/g2.db"},
                                             {"game", GameSection("g2", "hq", "BB_TOKEN_2")}}));
      WriteFile(conf / "central.json", json::serialize(central));
      s->child =
          Launch(file_limit, kPublicBinary, {"-config", "conf/central.json"},
                 {{"BB_DATABASE_URL", s->db->url()}, {"BB_TOKEN", kToken}, {"BB_TOKEN_2", kToken2}},
                 s->root.path());
      s->game = "/v1/games/g2";
      s->attack_auth = std::string("Authorization: Bearer ") + kToken2;
      break;
    }
    case Program::kRelay: {
      s->platform = std::make_unique<fakes::FakePlatform>(
          std::vector<fakes::PlatformGame>{kGameOne, kGameTwo});
      RelayLayout layout(s->root.path());
      s->platform->WriteCaFile(layout.ca);
      layout.Write(RelayConfig(s->port, s->platform->Url()));
      s->child = Launch(file_limit, kRelayBinary, {"-config", "conf/relay.json"}, RelayEnv(layout),
                        layout.root);
      s->auth = std::string("Authorization: Bearer ") + kTokenOne;
      s->token_route = R("one", "/gift-codes?after=0");
      s->game = R("two", "");
      s->attack_auth = std::string("Authorization: Bearer ") + kTokenTwo;
      break;
    }
  }
  s->upload_route = s->game + "/import";
  s->event_route = s->game + "/events";
  if (!s->child->WaitListening(s->port, 60s)) {
    ADD_FAILURE() << Name(program) << " did not start: " << s->child->Stderr();
    return nullptr;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Honest clients: one request on a new connection, bounded in time.

bool WaitFd(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left)) == 1;
}

sockaddr_in Loopback(uint16_t port, uint8_t host = 1) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl((127u << 24) | host);
  return addr;
}

// A non-blocking connection; -1 when it did not connect by `deadline`.
int ConnectBy(uint16_t port, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || !WaitFd(fd, POLLOUT, deadline) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// One exchange on a plain or TLS connection, all within `deadline`.
class Exchange {
 public:
  Exchange(const Service& s, Clock::time_point deadline)
      : deadline_(deadline), fd_(ConnectBy(s.port, deadline)) {
    if (fd_ >= 0 && s.tls) {
      ssl_ = SSL_new(s.tls.get());
      SSL_set_fd(ssl_, fd_);
      if (Drive([this] { return SSL_connect(ssl_); }) != 0) Close();
    }
  }
  ~Exchange() { Close(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Write(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      size_t done = 0;
      if (ssl_) {
        if (Drive([&] { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done); }) != 0) {
          return false;
        }
      } else {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN && WaitFd(fd_, POLLOUT, deadline_)) continue;
        if (n < 0) return false;
        done = static_cast<size_t>(n);
      }
      bytes.remove_prefix(done);
    }
    return fd_ >= 0;
  }

  // Until the server closes (true), or the deadline passes or, with
  // `head_only`, an answer's head has arrived (false).
  bool Read(std::string* out, bool head_only = false) {
    char buf[16384];
    while (fd_ >= 0) {
      if (head_only && out->find("\r\n\r\n") != std::string::npos) return false;
      size_t got = 0;
      if (ssl_) {
        const int err = Drive([&] { return SSL_read_ex(ssl_, buf, sizeof buf, &got); });
        // A close, with or without its notification, ends the answer.
        if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
          return true;
        }
        if (err != 0) return false;
      } else {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno == EAGAIN && WaitFd(fd_, POLLIN, deadline_)) continue;
        if (n < 0) return false;
        got = static_cast<size_t>(n);
      }
      out->append(buf, got);
    }
    return false;
  }

 private:
  // Runs one OpenSSL call to completion on the non-blocking socket: 0, its
  // error, or -1 when the deadline passed.
  int Drive(const std::function<int()>& call) {
    for (;;) {
      const int rc = call();
      if (rc > 0) return 0;
      const int err = SSL_get_error(ssl_, rc);
      const short want = err == SSL_ERROR_WANT_READ    ? POLLIN
                         : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                       : 0;
      if (want == 0) return err;
      if (!WaitFd(fd_, want, deadline_)) return -1;
    }
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Clock::time_point deadline_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

int StatusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

std::string Get(const std::string& target, const std::string& header = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: hostile\r\nConnection: close\r\n" +
         (header.empty() ? "" : header + "\r\n") + "\r\n";
}

// The status of the answer to `raw` on a new connection; 0 when none came by
// `limit`.
int Ask(const Service& s, std::string_view raw, milliseconds limit = 10s,
        std::string* answer = nullptr) {
  Exchange x(s, Clock::now() + limit);
  std::string got;
  if (!x.Write(raw)) return 0;
  x.Read(&got);
  if (answer) *answer = got;
  return StatusOf(got);
}

// Honest clients, one new connection every 100 ms, alternately on
// /healthz and on the token route; each must have its 200 within a second.
class Probes {
 public:
  explicit Probes(const Service& s)
      : service_(s), begun_(Clock::now()), pacer_([this](std::stop_token stop) { Run(stop); }) {}
  ~Probes() { Stop(); }

  void Stop() {
    if (!pacer_.joinable()) return;
    pacer_.request_stop();
    pacer_.join();
    for (auto& t : probes_) t.join();
    probes_.clear();
  }
  int total() const { return total_; }
  int answered() const { return answered_; }
  long slowest_ms() const { return slowest_ms_; }
  std::string failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void Run(const std::stop_token& stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      const bool token = i % 2 == 1;
      probes_.emplace_back([this, token] { One(token); });
      std::this_thread::sleep_for(100ms);
    }
  }
  void One(bool token) {
    const auto start = Clock::now();
    const milliseconds bound = Prompt(1s);
    const int status = Ask(
        service_, token ? Get(service_.token_route, service_.auth) : Get("/healthz"), bound + 1s);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ++total_;
    long seen = slowest_ms_;
    while (took.count() > seen && !slowest_ms_.compare_exchange_weak(seen, took.count())) {
    }
    if (status == 200 && took < bound) {
      ++answered_;
      return;
    }
    std::lock_guard lock(mu_);
    if (failures_.size() < 400) {
      // When it was sent tells a miss in the attack's first connects from
      // one in its steady state.
      failures_ += (token ? " token:" : " healthz:") + std::to_string(status) + "@" +
                   std::to_string(took.count()) + "ms+" +
                   std::to_string(
                       std::chrono::duration_cast<milliseconds>(start - begun_).count()) +
                   "ms";
    }
  }

  const Service& service_;
  const Clock::time_point begun_;
  std::atomic<int> total_{0};
  std::atomic<int> answered_{0};
  std::atomic<long> slowest_ms_{0};
  mutable std::mutex mu_;
  std::string failures_;             // guarded by mu_
  std::vector<std::thread> probes_;  // the pacer's own
  std::jthread pacer_;               // last: starts once the rest is built
};

// ---------------------------------------------------------------------------
// Attackers: plain non-blocking sockets on one epoll loop of their own.

struct Attack {
  std::string head;     // sent at once on connecting
  std::string pattern;  // then `body_bytes` bytes of it, repeated
  size_t body_bytes = 0;
  bool reads = true;       // false: never reads an answer
  bool reconnect = false;  // reconnects when the server closes
  int count = 0;           // connections open at once
  int max_connects = 0;    // 0: 20 per connection
};

struct FloodStats {
  int connects = 0;             // connections made
  int connect_failures = 0;     // refused, reset or timed out before connecting
  int closed = 0;               // closed by the server
  int open_at_end = 0;          // still open when the flood stopped
  int fully_sent = 0;           // that sent all their bytes
  long budget_spent_ms = -1;    // when the last connect allowed was made
  std::map<int, int> statuses;  // the first status line of each answer
  std::string Text() const {
    std::string t = "connects=" + std::to_string(connects) +
                    " connect_failures=" + std::to_string(connect_failures) +
                    " closed_by_server=" + std::to_string(closed) +
                    " open_at_end=" + std::to_string(open_at_end) +
                    " fully_sent=" + std::to_string(fully_sent) +
                    // An attack whose connects ran out before the hold ended
                    // says when: the probes after it met no attack.
                    (budget_spent_ms >= 0
                         ? " connects_ran_out_after=" + std::to_string(budget_spent_ms) + "ms"
                         : "") +
                    " answers=";
    for (const auto& [status, n] : statuses)
      t += std::to_string(status) + "x" + std::to_string(n) + ",";
    return t;
  }
};

// Runs `attack` against `port` from its own thread until Stop or ten
// minutes; spreads the connections over source addresses 127.0.0.2 to .251
// so that reconnecting never exhausts one address's ports.
class Flood {
 public:
  Flood(uint16_t port, Attack attack) : port_(port), attack_(std::move(attack)) {
    // This process's descriptors bound the count.
    attack_.count = std::min<int>(attack_.count, static_cast<int>(OwnFileLimit()) - 400);
    if (attack_.max_connects == 0) attack_.max_connects = 20 * attack_.count;
    if (!attack_.pattern.empty()) {
      while (block_.size() < 65536) block_ += attack_.pattern;
      block_ += attack_.pattern;
    }
    begun_ = Clock::now();
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Flood() { Stop(); }

  FloodStats Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return stats_;
  }
  int open() const { return open_; }
  FloodStats stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  struct Conn {
    int fd = -1;
    bool connecting = true;
    size_t sent = 0;
    bool answered = false;
  };

  size_t Total() const { return attack_.head.size() + attack_.body_bytes; }

  void Open(int epoll, Conn& c, int slot) {
    c = Conn{};
    if (launched_ >= attack_.max_connects) return;
    if (++launched_ == attack_.max_connects && attack_.max_connects > attack_.count) {
      std::lock_guard lock(mu_);
      stats_.budget_spent_ms =
          std::chrono::duration_cast<milliseconds>(Clock::now() - begun_).count();
    }
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    const int on = 1;
    ::setsockopt(c.fd, IPPROTO_IP, 24 /* IP_BIND_ADDRESS_NO_PORT */, &on, sizeof on);
    // Kernel buffers are not the program's memory: kept small, thousands of
    // stalled uploads do not push the host's TCP memory into pressure.
    const int buffer = 65536;
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in from = Loopback(0, static_cast<uint8_t>(2 + slot % 250));
    sockaddr_in to = Loopback(port_);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ::close(c.fd);
      c.fd = -1;
      std::lock_guard lock(mu_);
      ++stats_.connect_failures;
      return;
    }
    ++open_;
    epoll_event ev{};
    // Reading while it sends: a refusal that comes early is seen before the
    // close that follows it.
    ev.events = attack_.reads ? EPOLLOUT | EPOLLIN : EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(slot);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void Close(Conn& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    --open_;
  }

  // Sends what the socket takes; false when the server has closed.
  bool Send(int epoll, Conn& c, int slot) {
    while (c.sent < Total()) {
      const char* data;
      size_t len;
      if (c.sent < attack_.head.size()) {
        data = attack_.head.data() + c.sent;
        len = attack_.head.size() - c.sent;
      } else {
        const size_t off = (c.sent - attack_.head.size()) % attack_.pattern.size();
        data = block_.data() + off;
        len = std::min(Total() - c.sent, block_.size() - off);
      }
      ssize_t n = ::send(c.fd, data, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      c.sent += static_cast<size_t>(n);
    }
    {
      std::lock_guard lock(mu_);
      ++stats_.fully_sent;
    }
    epoll_event ev{};
    // Never reading, it only hears of a close.
    ev.events = attack_.reads ? EPOLLIN : EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(slot);
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
  }

  // False when the server has closed.
  bool Receive(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      if (!c.answered) {
        c.answered = true;
        std::lock_guard lock(mu_);
        ++stats_.statuses[StatusOf(std::string_view(buf, static_cast<size_t>(n)))];
      }
    }
  }

  void Run(const std::stop_token& stop) {
    const auto until = Clock::now() + 10min;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns(static_cast<size_t>(attack_.count));
    for (int i = 0; i < attack_.count && !stop.stop_requested(); ++i) Open(epoll, conns[i], i);
    std::vector<epoll_event> events(1024);
    while (!stop.stop_requested() && Clock::now() < until) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        const int slot = static_cast<int>(events[i].data.u32);
        Conn& c = conns[static_cast<size_t>(slot)];
        if (c.fd < 0) continue;
        bool alive = true;
        if (c.connecting) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            Close(c);
            {
              std::lock_guard lock(mu_);
              ++stats_.connect_failures;
            }
            if (attack_.reconnect) Open(epoll, c, slot);
            continue;
          }
          c.connecting = false;
          std::lock_guard lock(mu_);
          ++stats_.connects;
        }
        const uint32_t got = events[i].events;
        if (got & EPOLLIN) alive = Receive(c);
        if (alive && (got & EPOLLOUT)) alive = Send(epoll, c, slot);
        if (got & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) alive = false;
        if (!alive) {
          // An answer that came before a reset is still there to read.
          if (attack_.reads && !(got & EPOLLIN)) Receive(c);
          Close(c);
          {
            std::lock_guard lock(mu_);
            ++stats_.closed;
          }
          if (attack_.reconnect) Open(epoll, c, slot);
        }
      }
    }
    std::lock_guard lock(mu_);
    stats_.open_at_end = open_;
    for (Conn& c : conns) Close(c);
    ::close(epoll);
  }

  const uint16_t port_;
  Attack attack_;
  std::string block_;  // the pattern repeated to 64 KiB and one more
  int launched_ = 0;   // the flood thread's own
  Clock::time_point begun_;
  std::atomic<int> open_{0};
  mutable std::mutex mu_;
  FloodStats stats_;     // guarded by mu_
  std::jthread thread_;  // last: starts once the rest is built
};

std::string Head(const std::string& method, const std::string& target,
                 const std::vector<std::string>& lines) {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: hostile\r\n";
  for (const std::string& line : lines) h += line + "\r\n";
  return h + "\r\n";
}

std::string Upload(const Service& s, const std::string& target, bool token, size_t declared) {
  std::vector<std::string> lines = {"Content-Type: application/json",
                                    "Content-Length: " + std::to_string(declared)};
  if (token) lines.push_back(s.attack_auth);
  return Head("POST", target, lines);
}

// ---------------------------------------------------------------------------
// What every row checks, and the figures it prints for the record.

void Figures(const std::string& line) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::cout << "hostile figures: " << info->name() << " " << line << std::endl;
}

// The process's memory once warmed by honest requests, the probes' token
// route among them: the public service builds a game on its first request,
// a one-off that would otherwise land on the first probes of the attack.
long Baseline(const Service& s) {
  for (int i = 0; i < 4; ++i) Ask(s, Get("/healthz"), 5s);
  Ask(s, Get(s.token_route, s.auth), 10s);
  return ReadMemory(s.pid()).rss_kib;
}

// Alive and answering, its peak within 512 MiB, and back within its level
// before plus 64 MiB within 30 s.
void ExpectRecovered(Service& s, long before_kib, const std::string& figures) {
  ASSERT_TRUE(s.child->Running()) << "the process ended: " << s.child->Stderr().substr(0, 4000);
  const Memory peak = ReadMemory(s.pid());
  const auto start = Clock::now();
  // The sanitizer's quarantine keeps freed memory: nothing to wait for there.
  const bool back = Eventually(
      [&] { return ReadMemory(s.pid()).rss_kib <= before_kib + 64 * kMiB; }, kSanitized ? 0s : 30s);
  const long after = ReadMemory(s.pid()).rss_kib;
  Figures(figures + " rss_before=" + std::to_string(before_kib / kMiB) +
          "MiB hwm=" + std::to_string(peak.hwm_kib / kMiB) +
          "MiB rss_at_end=" + std::to_string(peak.rss_kib / kMiB) +
          "MiB rss_after=" + std::to_string(after / kMiB) + "MiB back_in=" +
          std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()) +
          "ms");
  if (!kSanitized) {
    EXPECT_LE(peak.hwm_kib, 512 * kMiB) << "peak RSS";
    EXPECT_TRUE(back) << "RSS " << after / kMiB << " MiB, before " << before_kib / kMiB << " MiB";
  }
  EXPECT_EQ(Ask(s, Get("/healthz"), 5s), 200);
}

// At least 99% of the probes answered in time. A row at reduced counts sends
// about 30, where 99% would mean none missed: one miss is let through there,
// as the host itself (a loaded test machine) may lose one.
void ExpectProbes(const Probes& p) {
  EXPECT_GT(p.total(), 0);
  const int allowed = std::max(1, p.total() / 100);
  EXPECT_GE(p.answered(), p.total() - allowed)
      << p.answered() << " of " << p.total() << " probes answered in time:" << p.failures();
}

std::string ProbeFigures(const Probes& p) {
  std::string text = "probes=" + std::to_string(p.answered()) + "/" +
                     std::to_string(p.total()) + " slowest=" + std::to_string(p.slowest_ms()) +
                     "ms";
  if (p.answered() < p.total()) text += " missed=" + p.failures();
  return text;
}

// A flood beside the probes for `hold`; returns what the attack saw.
FloodStats RunFlood(Service& s, const Attack& attack, milliseconds hold,
                    const std::string& label = "") {
  const long before = Baseline(s);
  Probes probes(s);
  Flood flood(s.port, attack);
  std::this_thread::sleep_for(hold);
  // The peak is read while the attack still holds its connections.
  const Memory during = ReadMemory(s.pid());
  const FloodStats stats = flood.Stop();
  probes.Stop();
  ExpectProbes(probes);
  ExpectRecovered(s, before,
                  label + "attackers=" + std::to_string(attack.count) + " " + stats.Text() + " " +
                      ProbeFigures(probes) +
                      " rss_during=" + std::to_string(during.rss_kib / kMiB) + "MiB");
  return stats;
}

void ExpectOnlyStatuses(const FloodStats& stats, const std::vector<int>& allowed) {
  for (const auto& [status, n] : stats.statuses) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), status), allowed.end())
        << n << " answers of " << status << "; " << stats.Text();
  }
}

// Closed, or refused: a client error, or 503 where the public front's slots
// for the game are all taken; never another server error.
void ExpectOnlyRefusals(const FloodStats& stats) {
  for (const auto& [status, n] : stats.statuses) {
    EXPECT_TRUE((status >= 400 && status < 500) || status == 503)
        << n << " answers of " << status << "; " << stats.Text();
  }
}

// ---------------------------------------------------------------------------
// The rows.

// A trailer field past the header limit, on a route without a body and
// on one whose body is read before the handler.
void OversizeTrailer(Service& s) {
  struct Case {
    std::string name;
    std::string head;
    std::vector<int> statuses;
  };
  const std::string chunked = "Transfer-Encoding: chunked";
  const Case cases[] = {
      // Refused by route or by the trailer, as the program routes it.
      {"POST /healthz", Head("POST", "/healthz", {chunked}), {404, 405, 431}},
      {"upload with the token", Head("POST", s.upload_route, {chunked, s.attack_auth}), {431}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw =
        c.head + "1\r\nx\r\n0\r\nX-Trailer: " + std::string(70000, 'a') + "\r\n\r\n";
    const int status = Ask(s, raw);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end()) << status;
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(s.child->Running()) << "the process ended: " << s.child->Stderr().substr(0, 2000);
    Figures(c.name + ": status=" + std::to_string(status));
  }
  ExpectRecovered(s, Baseline(s), "");
}

// A body past every cap declared without a credential is refused at once,
// with and without an expectation of 100 Continue.
void HugeBodyWithoutCredential(Service& s) {
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "Expect: 100-continue" : "no expectation");
    std::vector<std::string> lines = {"Content-Type: application/json",
                                      "Content-Length: 5000000000"};
    if (expect) lines.push_back("Expect: 100-continue");
    const auto deadline = Clock::now() + 3s;
    Exchange x(s, deadline);
    ASSERT_TRUE(x.Write(Head("POST", s.upload_route, lines)));
    const auto start = Clock::now();
    std::string got;
    // The first answer's head: a refusal that waits reads as none.
    x.Read(&got, /*head_only=*/true);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(StatusOf(got), 401) << got.substr(0, 200);
    EXPECT_LT(took, Prompt(100ms));
    Figures(std::string(expect ? "expect" : "plain") + ": status=" + std::to_string(StatusOf(got)) +
            " after=" + std::to_string(took.count()) + "ms");
  }
  ExpectRecovered(s, Baseline(s), "");
}

// Uploads of the route's cap stalled one byte short.
Attack NearCapUploads(const Service& s, bool token) {
  Attack a;
  a.head = Upload(s, s.upload_route, token, kUploadCap);
  a.pattern = "x";
  a.body_bytes = kUploadCap - 1;
  a.count = Count(150, 2000);
  return a;
}

void NearCapUploadsWithoutCredential(Service& s) {
  const Attack a = NearCapUploads(s, false);
  const FloodStats stats = RunFlood(s, a, Hold());
  // Refused at once, each connection closed after its answer (or reset
  // while its body was still on the way).
  EXPECT_EQ(stats.open_at_end, 0) << stats.Text();
  EXPECT_GE(stats.closed, a.count) << stats.Text();
  ExpectOnlyStatuses(stats, {401});
}

void NearCapUploadsWithToken(Service& s) {
  // Held short of the request deadline: each may still complete.
  const FloodStats stats = RunFlood(s, NearCapUploads(s, true), std::min<milliseconds>(Hold(), 8s));
  EXPECT_TRUE(stats.statuses.empty()) << stats.Text();
}

// 1 byte of a declared 1000, then silence; reconnecting when closed.
Attack SlowBodies(const Service& s, int count) {
  Attack a;
  a.head = Upload(s, s.event_route, true, 1000) + "{";
  a.reconnect = true;
  a.count = count;
  return a;
}

void SlowBodiesReconnecting(Service& s) {
  ExpectOnlyRefusals(RunFlood(s, SlowBodies(s, Count(300, 20000)), Hold()));
}

// Connections that never start their handshake, reconnecting.
Attack Silent(int count) {
  Attack a;
  a.reconnect = true;
  a.count = count;
  return a;
}

void SilentTLS(Service& s) {
  const FloodStats stats = RunFlood(s, Silent(Count(300, 20000)), Hold());
  EXPECT_TRUE(stats.statuses.empty()) << stats.Text();
}

// Each client pipelines requests for about 1 MB of answer each and never
// reads. The relay has no answer that large: its clients pipeline health
// checks for about as many bytes in all.
void NeverReadingPipeliners(Service& s) {
  std::string request;
  int pipelined = 32;
  if (s.program == Program::kRelay) {
    request = Head("GET", "/healthz", {});
    pipelined = 20000;
  } else {
    const std::string login =
        R"({"loginMethod":"password","loginName":"hostile","password":"correct horse battery"})";
    std::string answer;
    ASSERT_EQ(Ask(s,
                  Head("POST", s.game + "/auth/app/register",
                       {s.attack_auth, "Content-Type: application/json", "Connection: close",
                        "Content-Length: " + std::to_string(login.size())}) +
                      login,
                  30s, &answer),
              200)
        << answer.substr(0, 300);
    const json::value reply = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    const std::string player(reply.at("player").at("playerId").as_string());
    const std::string archive = s.game + "/archives/" + player + "/slot1";
    const std::string doc =
        "{\"expectedVersion\":0,\"data\":\"" + std::string(1000000, 'a') + "\"}";
    answer.clear();
    ASSERT_EQ(Ask(s,
                  Head("PUT", archive,
                       {s.attack_auth, "Content-Type: application/json", "Connection: close",
                        "Content-Length: " + std::to_string(doc.size())}) +
                      doc,
                  10s, &answer),
              200)
        << answer.substr(0, 300);
    request = Head("GET", archive, {s.attack_auth});
  }
  Attack a;
  for (int i = 0; i < pipelined; ++i) a.head += request;
  a.reads = false;
  a.count = Count(16, 64);
  const FloodStats stats = RunFlood(s, a, Hold());
  EXPECT_EQ(stats.connects, a.count) << stats.Text();
}

// The last round's flood: uploads with the token stalled mid-body, beside
// the token route's own requests.
void StalledUploads(Service& s) {
  Attack a;
  a.head = Upload(s, s.upload_route, true, 100000);
  a.pattern = "x";
  a.body_bytes = 50000;
  a.count = Count(200, 600);
  // Held within the 15-s request deadline, which ends a stalled upload.
  const FloodStats stats = RunFlood(s, a, std::min<milliseconds>(Hold(), 8s));
  EXPECT_EQ(stats.open_at_end, a.count) << stats.Text();
}

// At the connection cap: attackers past it reconnecting, under a 1024-file
// limit (and at full scale at the 20 000 limit with 20 000).
void AtTheCap(Program p, const std::function<Attack(const Service&, int)>& attack) {
  struct Limit {
    size_t files;
    int attackers;
  };
  std::vector<Limit> limits = {{1024, Count(600, 2000)}};
  if (FullScale()) limits.push_back({20000, 20000});
  for (const Limit& l : limits) {
    SCOPED_TRACE("file limit " + std::to_string(l.files));
    auto s = Start(p, l.files);
    ASSERT_NE(s, nullptr);
    Attack a = attack(*s, l.attackers);
    // Past the cap every attacker is turned over many times a second: the
    // connects must last the whole hold, or the probes after them meet none.
    a.max_connects = 200 * a.count;
    ExpectOnlyRefusals(RunFlood(*s, a, Hold(), "limit=" + std::to_string(l.files) + " "));
  }
}

void SlowHeadersAtTheCap(Program p) {
  AtTheCap(p, [](const Service&, int count) {
    Attack a;
    a.head = "GET /healthz HTTP/1.1\r\nHost: hostile\r\n";
    a.reconnect = true;
    a.count = count;
    return a;
  });
}
void SlowBodiesAtTheCap(Program p) { AtTheCap(p, SlowBodies); }
void SilentAtTheCap(Program p) {
  AtTheCap(p, [](const Service&, int count) { return Silent(count); });
}

// Failing handshakes write at most the first line and one per 10 s.
void FailingHandshakes(Service& s) {
  const auto start = Clock::now();
  Attack a;
  a.head = Get("/healthz");
  a.reconnect = true;
  a.count = Count(40, 200);
  // At full scale the handshakes must fail for the whole 40 s: the server
  // now gets through 20 000 of them in about two seconds.
  a.max_connects = Count(8000, 400000);
  const milliseconds hold = FullScale() ? 40s : 12s;
  RunFlood(s, a, hold);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  const size_t lines = CountLines(s.child->Stderr(), "TLS handshake error");
  Figures("handshake_lines=" + std::to_string(lines) + " in " + std::to_string(seconds.count()) +
          "s");
  EXPECT_LE(lines, 1 + static_cast<size_t>(seconds.count() + 9) / 10)
      << s.child->Stderr().substr(0, 3000);
}

// Out of descriptors: a few lines at most, and the client waiting in the
// listen queue is answered or closed, never left hanging.
void OutOfDescriptors(Program p) {
  if (kSanitized) GTEST_SKIP() << "runs without sanitizers only";
  // The limit is set just above what the program holds at rest, under the
  // cap its limit gives it: accepts run out of descriptors.
  size_t at_rest = 0;
  {
    auto probe = Start(p);
    ASSERT_NE(probe, nullptr);
    Baseline(*probe);
    at_rest = OpenFiles(probe->pid());
  }
  auto s = Start(p, at_rest + 4);
  ASSERT_NE(s, nullptr);
  const auto start = Clock::now();
  Attack a;
  a.count = 40;
  Flood flood(s->port, a);
  std::this_thread::sleep_for(1s);
  const auto asked = Clock::now();
  const int status = Ask(*s, Get("/healthz"), 3s);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
  std::this_thread::sleep_for(FullScale() ? 40s : 11s);
  const FloodStats stats = flood.Stop();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  ASSERT_TRUE(s->child->Running()) << s->child->Stderr().substr(0, 2000);
  const size_t lines = CountLines(s->child->Stderr(), "Accept error");
  Figures("file_limit=" + std::to_string(at_rest + 4) +
          " waiting_client_status=" + std::to_string(status) +
          " after=" + std::to_string(took.count()) + "ms accept_lines=" + std::to_string(lines) +
          " in " + std::to_string(seconds.count()) + "s " + stats.Text());
  // Answered, or closed at once: not left waiting for the 3 s.
  EXPECT_LT(took, 2s);
  EXPECT_LE(lines, 1 + static_cast<size_t>(seconds.count() + 9) / 10)
      << s->child->Stderr().substr(0, 3000);
  EXPECT_TRUE(Eventually([&] { return Ask(*s, Get("/healthz"), 2s) == 200; }, 10s));
}

// A stop while an upload is stalled mid-body ends at once, with status 0.
void StopWhileUploadStalled(Service& s) {
  Attack a;
  a.head = Upload(s, s.upload_route, true, 1000);
  a.pattern = "x";
  a.body_bytes = 10;
  a.count = 1;
  Flood flood(s.port, a);
  ASSERT_TRUE(Eventually([&] { return flood.stats().fully_sent == 1; }, 5s));
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  s.child->Signal(SIGTERM);
  const std::optional<Exit> exit = s.child->Wait(30s);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  Figures("exit=" + std::string(exit && exit->exited ? std::to_string(exit->code) : "signal/none") +
          " after=" + std::to_string(took.count()) + "ms");
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited && exit->code == 0) << s.child->Stderr();
  EXPECT_LT(took, Prompt(2s));
}

// 4 MiB as 1-byte chunks: refused 413, for little CPU.
void OneByteChunks(Service& s) {
  Baseline(s);
  const double cpu_before = CpuSeconds(s.pid());
  Attack a;
  a.head = Head("POST", s.upload_route,
                {s.attack_auth, "Content-Type: application/json", "Transfer-Encoding: chunked"});
  a.pattern = "1\r\nx\r\n";
  a.body_bytes = a.pattern.size() * kUploadCap;
  a.count = 1;
  a.max_connects = 1;
  const auto start = Clock::now();
  Flood flood(s.port, a);
  Eventually([&] { return flood.stats().closed == 1; }, 30s);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  const FloodStats stats = flood.Stop();
  const double cpu = CpuSeconds(s.pid()) - cpu_before;
  Figures("cpu=" + std::to_string(cpu) + "s after=" + std::to_string(took.count()) + "ms " +
          stats.Text());
  EXPECT_EQ(stats.statuses, (std::map<int, int>{{413, 1}})) << stats.Text();
  if (!kSanitized) {
    EXPECT_LT(cpu, 1.0);
  }
  ExpectRecovered(s, Baseline(s), "");
}

// ---------------------------------------------------------------------------
// The table.

const std::vector<Program> kPlain = {Program::kGame, Program::kPublic, Program::kRelay};
const std::vector<Program> kTLS = {Program::kPublicTLS};

struct Row {
  std::string name;
  std::vector<Program> programs;
  // One of: run on a started program, or start the program itself.
  std::function<void(Service&)> on_service;
  std::function<void(Program)> on_program;
};

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {"OversizeTrailer", kPlain, OversizeTrailer, nullptr},
      {"HugeBodyWithoutCredential", kPlain, HugeBodyWithoutCredential, nullptr},
      {"NearCapUploadsWithoutCredential", kPlain, NearCapUploadsWithoutCredential, nullptr},
      {"NearCapUploadsWithToken", kPlain, NearCapUploadsWithToken, nullptr},
      {"SlowBodiesReconnecting", kPlain, SlowBodiesReconnecting, nullptr},
      {"SilentTLS", kTLS, SilentTLS, nullptr},
      {"NeverReadingPipeliners", kPlain, NeverReadingPipeliners, nullptr},
      {"StalledUploads", kPlain, StalledUploads, nullptr},
      {"SlowHeadersAtTheCap", kPlain, nullptr, SlowHeadersAtTheCap},
      {"SlowBodiesAtTheCap", kPlain, nullptr, SlowBodiesAtTheCap},
      {"IdleAtTheCap", kPlain, nullptr, SilentAtTheCap},
      {"SilentTLSAtTheCap", kTLS, nullptr, SilentAtTheCap},
      {"FailingHandshakes", kTLS, FailingHandshakes, nullptr},
      {"OutOfDescriptors", kPlain, nullptr, OutOfDescriptors},
      {"StopWhileUploadStalled", kPlain, StopWhileUploadStalled, nullptr},
      {"OneByteChunks", kPlain, OneByteChunks, nullptr},
  };
  return rows;
}

struct Case {
  const Row* row;
  Program program;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Row& row : Table()) {
    for (Program p : row.programs) cases.push_back({&row, p});
  }
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.row->name << " on " << Name(c.program); }

class HostileClients : public ::testing::TestWithParam<Case> {};

TEST_P(HostileClients, Row) {
  const Case& c = GetParam();
  if ((c.program == Program::kPublic || c.program == Program::kPublicTLS) &&
      testutil::PostgresClusterURL().empty()) {
    GTEST_SKIP() << "TAVRIN_TEST_POSTGRES_URL is not set: PostgreSQL tests skipped";
  }
  OwnFileLimit();
  // A TLS probe writes through OpenSSL, which cannot ask for MSG_NOSIGNAL: a
  // connection the server closed first must fail that probe, not end this
  // process. The children get the default back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  if (c.row->on_program) {
    c.row->on_program(c.program);
    return;
  }
  auto s = Start(c.program);
  ASSERT_NE(s, nullptr);
  c.row->on_service(*s);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileClients, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.row->name + "_" + Name(info.param.program);
                         });

}  // namespace hostile
}  // namespace
}  // namespace tavrin::blackbox
