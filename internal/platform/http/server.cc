#include "internal/platform/http/server.h"

#include <malloc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/acceptor.h"
#include "internal/platform/http/body.h"
#include "internal/platform/http/budget.h"
#include "internal/platform/http/connection_limit.h"
#include "internal/platform/http/framing.h"
#include "internal/platform/http/handshake_limit.h"
#include "internal/platform/http/io_loop.h"
#include "internal/platform/http/tls_stream.h"
#include "internal/platform/http/worker_pool.h"
#include "internal/platform/log/rate_limit.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::http {

const ErrorKind kServerClosed{"server closed"};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

// Unread body drained after an answer to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;
// A waiting connection's buffer past this is given back.
constexpr size_t kIdleBuffer = 16 * 1024;
// How long a closing connection keeps reading after its last answer, so that
// unread request bytes do not turn the close into a reset that eats it.
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

template <class S>
std::string_view SV(const S& s) {
  return std::string_view(s.data(), s.size());
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool ServerOwnedField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
         EqualFold(name, "Transfer-Encoding");
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// False when the header section in `text`, as far as it has arrived, has a
// line ended by a bare LF or a field line folded onto the next (obs-fold):
// readers before us may split either differently, and then a field, or a
// whole request, hides inside another. Checks from `from` on and moves it past
// what it checked (npos once the blank line has come), so a header that
// arrives a byte at a time is still scanned once.
bool PlainLines(std::string_view text, size_t& from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i == 0 || text[i - 1] != '\r') return false;
    // The blank line ends the section: what follows is body.
    if (i >= 3 && text[i - 2] == '\n' && text[i - 3] == '\r') {
      from = std::string_view::npos;
      return true;
    }
    if (i + 1 == text.size()) {
      from = i;  // the next line's first byte decides
      return true;
    }
    if (text[i + 1] == ' ' || text[i + 1] == '\t') return false;
  }
  if (from != std::string_view::npos) from = text.size();
  return true;
}

std::string StatusLine(int version, int status) {
  std::string_view reason =
      SV(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  if (reason == "<unknown-status>") {
    line += "status code " + std::to_string(status);
  } else {
    line += reason;
  }
  line += "\r\n";
  return line;
}

std::string StatusText(int status) {
  return std::to_string(status) + " " +
         std::string(
             SV(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)))));
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Result<tcp::endpoint> ParseListen(std::string_view listen) {
  auto bad = [&] { return Fail(Error("invalid listen address \"" + std::string(listen) + "\"")); };
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = listen.substr(0, colon);
  std::string_view port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();
  }
  if (host.empty() || port.empty() || port.size() > 5) return bad();
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad();
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return bad();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return tcp::endpoint(addr, static_cast<uint16_t>(value));
}

Result<std::unique_ptr<ssl::context>> LoadTLS(const TLSFiles& files) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  // tls_server rather than tlsv12_server: the latter pins 1.2 and shuts out 1.3.
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return Fail(Error("configure TLS: cannot set the minimum version"));
  }
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  // A connection between records holds no record buffers.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // An encrypted key fails to load instead of prompting on the terminal.
  ctx->set_password_callback([](size_t, ssl::context::password_purpose) { return std::string(); },
                             ec);
  ctx->use_certificate_chain_file(files.cert_chain_file, ec);
  if (ec) return Fail(Error("load TLS certificate " + files.cert_chain_file + ": " + ec.message()));
  ctx->use_private_key_file(files.key_file, ssl::context::pem, ec);
  if (ec) return Fail(Error("load TLS key " + files.key_file + ": " + ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Fail(Error("load TLS key " + files.key_file + ": key does not match the certificate"));
  }
  return ctx;
}

// What an exception says, for a log line.
std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// What a flood freed stays in the C library's arenas as free chunks between
// live ones (blocks past the mmap threshold go back when freed: see
// program::TuneAllocator); a trim gives those pages back. It walks every
// arena, so it runs on a worker, and only once use has fallen this far
// below its peak.
constexpr size_t kTrimConnections = 1024;
constexpr size_t kTrimBodyBytes = size_t{16} << 20;
constexpr auto kMemoryLook = std::chrono::seconds(1);

void GiveBackFreeHeap() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  (void)::malloc_trim(0);
#endif
}

bool IsLengthError(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::length_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

class SessionBase;

struct ServerState {
  ServerState(Options o, const Dispatcher& d, const log::Logger& l, size_t loops)
      : opt(std::move(o)),
        dispatcher(d),
        logger(l),
        faults(l),
        handshake_errors(l),
        limit(loops, [this] { acceptor->Resume(); }),
        budget(opt.body_budget, loops,
               [this](size_t loop) {
                 asio::post(io[loop]->ioc, [this, loop] { budget.Resume(loop); });
               }),
        handshakes(opt.max_handshakes, loops),
        pool(opt.max_workers) {
    auto [ctx, cancel] = Context().WithCancel();
    // Handlers' waits tell the pool that they sleep, so it runs another.
    base = ctx.WithSleepers(pool.Sleepers());
    cancel_all = std::move(cancel);
  }
  ~ServerState();

  void CreateSession(tcp::socket socket, IoLoop& io, ConnectionLimit::Slot slot);
  void Unregister(uint64_t id);
  void HandlerStarted();
  void HandlerEnded();
  void StopThreads();
  void WatchMemory();
  void StopWatchingMemory();

  const Options opt;
  const Dispatcher& dispatcher;
  const log::Logger& logger;
  // Whatever a connection's work threw: it ends that connection only.
  log::RateLimitedLine faults;
  // Failed TLS handshakes, which any client can cause at will.
  log::RateLimitedLine handshake_errors;
  std::unique_ptr<ssl::context> tls;
  tcp::endpoint endpoint;
  // Before `io`: the loops' connections hold its slots and idle lists.
  ConnectionLimit limit;
  BodyBudget budget;
  HandshakeLimit handshakes;
  std::vector<std::unique_ptr<IoLoop>> io;
  WorkerPool pool;
  Context base;  // parent of every request context
  std::function<void()> cancel_all;
  std::atomic<bool> shutting_down{false};  // no new requests, close when idle
  std::atomic<bool> closing{false};        // close everything now

  std::optional<Acceptor> acceptor;  // made in New, once the loops are

  // On io[0]'s thread once serving.
  std::optional<asio::steady_timer> memory_timer;
  size_t open_peak = 0;  // connections, since the last trim
  size_t body_peak = 0;  // budgeted bytes, since the last trim

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;                                             // guarded by mu
  bool serving = false;                                               // guarded by mu
  bool stopped = false;                                               // guarded by mu
  uint16_t port = 0;                                                  // guarded by mu
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> sessions;  // guarded by mu
  uint64_t next_session = 0;                                          // guarded by mu
  std::atomic<size_t> handlers{0};

  std::once_flag threads_stopped;
};

// What the server needs of a connection whatever its stream type. Every
// method runs on the connection's own I/O thread.
class SessionBase : public std::enable_shared_from_this<SessionBase>, public IdleConnection {
 public:
  virtual ~SessionBase() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual void Start() = 0;
  virtual void NotifyShutdown() = 0;
  virtual void Close() = 0;
};

namespace {

// A deadline that re-arms its timer only when it must fire earlier than the
// wait already pending, and otherwise looks again when that wait ends: a
// kept-alive connection's deadlines move later at every phase of every
// request, and re-arming a loop's earliest timer costs a timerfd_settime.
struct LazyTimer {
  explicit LazyTimer(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
  std::optional<SteadyClock::time_point> deadline;  // none: nothing to fire
  bool waiting = false;                             // a wait is pending on `timer`
  uint64_t gen = 0;                                 // a handler of an older generation does nothing
};

struct Exchange {
  uint64_t seq = 0;
  Request request;
  Response response;
  std::function<void()> cancel;
  bool keep_alive = false;
};

// A body read requested by a handler thread and served on the I/O thread.
struct BodyRead {
  size_t max = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;                           // guarded by mu
  Result<std::string> result = std::string();  // guarded by mu

  void Complete(Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
};

template <class Stream>
class Session : public SessionBase {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

  Session(ServerState& server, IoLoop& io, uint64_t id, Stream stream, ConnectionLimit::Slot slot)
      : server_(server),
        io_(io),
        id_(id),
        slot_(std::move(slot)),
        handshake_([this] {
          // Made to give way to a newer handshake: not a failure to log.
          evicted_ = true;
          auto keep = Self();  // alive through its own close
          Close();
        }),
        stream_(std::move(stream)),
        buf_(server.opt.header_limit + 2 * kBodyChunk),
        reader_(stream_, buf_, server.budget, io.index, io.Scratch(),
                [this](const std::function<void()>& f) { Shield(f); }),
        conn_timer_(io.ioc),
        body_timer_(io.ioc),
        accepted_(SteadyClock::now()) {
    io_.sessions.fetch_add(1, std::memory_order_relaxed);
  }

  ~Session() override {
    Unlist();
    io_.sessions.fetch_sub(1, std::memory_order_relaxed);
    server_.Unregister(id_);
  }

  asio::any_io_executor executor() override { return io_.ioc.get_executor(); }

  void Start() override {
    Shield([&] {
      if (server_.shutting_down.load()) return Close();
      ArmConnTimer(accepted_ + server_.opt.read_header_timeout);
      if constexpr (kTLS) {
        Enter(State::kHandshake);
        // The OpenSSL state is made when the client first speaks.
        stream_.lowest_layer().async_wait(
            tcp::socket::wait_read, Guard([this](const error_code& ec) {
              if (ec || closed()) return Close();
              // One that leaves before a byte has had no handshake to fail.
              error_code aec;
              if (stream_.lowest_layer().available(aec) == 0) return Close();
              handshakes().Begin(handshake_);
              stream_.Begin();
              stream_.async_handshake(ssl::stream_base::server,
                                      Guard([this](const error_code& hec) { OnHandshake(hec); }));
            }));
      } else {
        WaitFirstByte();
      }
    });
  }

  // A request whose handler has not started is not in flight: the stop does
  // not wait for a client that may never finish sending it.
  void NotifyShutdown() override {
    if (!ReachedHandler()) return Close();
    // The answer is ready and the connection will not be kept: the drain
    // that waits on the client ends now and the answer goes out. Through its
    // deadline, so that a read it has yet to start ends too.
    if (state_ == State::kDraining) Arm(body_timer_, SteadyClock::now(), &Session::BodyExpired);
  }

  bool Evict() override {
    // Bytes that came, read or not, are a request on its way, not idleness.
    if (state_ == State::kWaiting && Arrived()) return false;
    evicted_ = true;
    auto keep = Self();  // alive through its own close
    Close();
    return true;
  }

  void Close() override {
    if (closed()) return;
    Enter(State::kClosed);
    Unlist();
    handshakes().End(handshake_);
    StopTimer(conn_timer_);
    StopTimer(body_timer_);
    reader_.Cancel();
    error_code ec;
    auto& sock = beast::get_lowest_layer(stream_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    slot_.Release();
    // At the write deadline the request's context ends by its own deadline,
    // which tells a handler why; anything else cancels it.
    if (ex_ && ex_->cancel && !timed_out_) ex_->cancel();
  }

  // From a handler thread.
  Result<std::string> ReadFromHandler(uint64_t seq, size_t max, const Context& ctx) {
    if (max == 0) return std::string();
    if (io_.ioc.get_executor().running_in_this_thread()) {
      return Fail(Error(kBodyRead, "read request body: not allowed on an I/O thread"));
    }
    auto op = std::make_shared<BodyRead>();
    op->max = max;
    asio::post(io_.ioc, Guard([this, op, seq] { StartHandlerRead(seq, op); }, false));
    std::unique_lock lock(op->mu);
    // A client that stalls mid-body must not hold a worker slot: the counted
    // wait lets the pool run another handler. The read itself ends at the
    // body deadline or the close, so the wait past the context's end is short.
    auto done = [&] { return op->done; };
    if (!ctx.Wait(op->cv, lock, done)) op->cv.wait(lock, done);
    return std::move(op->result);
  }

 private:
  // Where the connection is, the one fact the stop, the eviction at the cap
  // and the fault handling read. Set on the loop's thread only, at each
  // step: handshake -> waiting -> headers -> [body] -> [handler] ->
  // [draining] -> writing -> waiting again (kept alive) or closing ->
  // closed; a protocol error goes from headers or body to writing, and any
  // state may go to closed.
  enum class State {
    kHandshake,  // the TLS handshake
    kWaiting,    // for a request's first byte, new or kept alive: idle
    kHeaders,    // reading the request line and headers (and resolving them)
    kBody,       // reading the body ahead of the handler, or sending 100 Continue
    kHandler,    // the handler is out on a worker and has not answered
    kDraining,   // answered; reading the body the handler left, to keep the connection
    kWriting,    // writing an answer, the handler's or the server's own
    kClosing,    // answered and half-closed; reading what is left before the close
    kClosed,     // the socket is closed and its place given back
  };

  bool closed() const { return state_ == State::kClosed; }

  static bool WaitsForRequest(State s) {
    return s == State::kHandshake || s == State::kHeaders || s == State::kBody;
  }

  // Listed with those waiting for their request: an answer that waits for
  // the drain of a body the client does not send is held by that client.
  static bool MayMakeRoom(State s) { return WaitsForRequest(s) || s == State::kDraining; }

  // Moves to `s`. A connection waiting for its request is listed, from when
  // it began to wait, as one that may be closed at the cap (see
  // connection_limit.h); its idle listing is WaitFirstByte's.
  void Enter(State s) {
    const bool was = MayMakeRoom(state_);
    state_ = s;
    if (MayMakeRoom(s) == was) return;
    if (was) {
      io_.waiting->Remove(*this);
    } else {
      io_.waiting->Add(*this);
    }
  }

  HandshakeList& handshakes() { return server_.handshakes.loop(io_.index); }

  void Unlist() {
    io_.idle->Remove(*this);
    io_.waiting->Remove(*this);
  }
  // Whether the current request has reached its handler (or its answer).
  bool ReachedHandler() const { return state_ != State::kWaiting && !WaitsForRequest(state_); }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // Runs `f`: whatever it throws ends this connection and no other. While
  // the request is still being read and nothing else of the connection is
  // pending (`may_answer`: the caller is that read's completion, or the
  // start), the client is told: 431 for a field too large to store, 500
  // otherwise.
  template <class F>
  void Shield(F&& f, bool may_answer = true) {
    try {
      f();
    } catch (...) {
      Fault(std::current_exception(), may_answer);
    }
  }

  // The completion that runs `f` under Shield, keeping the session alive.
  template <class F>
  auto Guard(F f, bool may_answer = true) {
    return [self = Self(), f = std::move(f), may_answer](auto&&... args) mutable {
      self->Shield([&] { f(std::forward<decltype(args)>(args)...); }, may_answer);
    };
  }

  void Fault(std::exception_ptr e, bool may_answer) noexcept {
    try {
      server_.faults.Print([&] { return "http: error serving " + Remote() + ": " + Describe(e); });
      if (closed()) return;
      if (may_answer &&
          (state_ == State::kHeaders || state_ == State::kBody || state_ == State::kDraining)) {
        return ProtocolError(IsLengthError(e) ? 431 : 500);
      }
    } catch (...) {
      // Nothing more can be done for this client than the close.
    }
    Close();
  }

  std::string Remote() {
    error_code ec;
    auto remote = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    return ec ? "unknown" : FormatEndpoint(remote);
  }

  void ArmConnTimer(SteadyClock::time_point when) { Arm(conn_timer_, when, &Session::ConnExpired); }

  void ConnExpired() {
    timed_out_ = true;
    Close();
  }

  void BodyExpired() {
    body_timed_out_ = true;
    error_code ec;
    beast::get_lowest_layer(stream_).cancel(ec);
    reader_.Cancel();  // a read waiting for the budget
  }

  void Arm(LazyTimer& t, SteadyClock::time_point when, void (Session::*expired)()) {
    t.deadline = when;
    if (t.waiting && t.timer.expiry() <= when) return;
    WaitTimer(t, when, expired);
  }

  void WaitTimer(LazyTimer& t, SteadyClock::time_point at, void (Session::*expired)()) {
    t.waiting = true;
    uint64_t gen = ++t.gen;
    t.timer.expires_at(at);
    t.timer.async_wait(Guard(
        [this, &t, gen, expired](const error_code& ec) {
          if (ec || gen != t.gen || closed()) return;
          t.waiting = false;
          if (!t.deadline) return;
          if (SteadyClock::now() < *t.deadline) return WaitTimer(t, *t.deadline, expired);
          t.deadline.reset();
          (this->*expired)();
        },
        false));
  }

  // The pending wait, if any, lapses without effect.
  static void DisarmTimer(LazyTimer& t) { t.deadline.reset(); }

  static void StopTimer(LazyTimer& t) {
    ++t.gen;
    t.waiting = false;
    t.deadline.reset();
    t.timer.cancel();
  }

  void OnHandshake(const error_code& ec) {
    handshakes().End(handshake_);
    if (ec) {
      // Closed by this server at the cap, the connection failed nothing.
      if (!server_.shutting_down.load() && !evicted_) {
        server_.handshake_errors.Print([&] {
          return "http: TLS handshake error from " + Remote() + ": " +
                 (timed_out_ ? std::string("i/o timeout") : ec.message());
        });
      }
      return Close();
    }
    WaitFirstByte();
  }

  // Idle (or new) until a request's first byte: the header clock starts there.
  void WaitFirstByte() {
    if (closed()) return;
    Enter(State::kWaiting);
    if (server_.shutting_down.load()) return Close();
    if (buf_.size() > 0) return BeginRequest();
    // What a long request grew stays with the connection otherwise.
    if (buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
    if constexpr (!kTLS) {
      // The request may have come already: it is read at once, never listed
      // as idle. Otherwise the wait leaves the bytes in the socket, where
      // Evict sees them (available), until this loop turns to them; a read
      // would take them out of sight first. The look and the wait's start on
      // this one thread let no readiness pass unseen.
      if (Arrived()) return ReadFirstBytes();
      io_.idle->Add(*this);
      stream_.async_wait(tcp::socket::wait_read, Guard([this](const error_code& ec) {
                           io_.idle->Remove(*this);
                           if (ec || closed()) return Close();
                           ReadFirstBytes();
                         }));
    } else {
      // The TLS stream may hold bytes that its socket no longer shows: the
      // read itself waits. Until its first request a new connection is still
      // on its way to it (its handshake done, the request a moment behind),
      // so it is listed with those waiting for theirs, behind older ones,
      // not as idle: at the cap, idle ones go first.
      (first_ ? io_.waiting : io_.idle)->Add(*this);
      ReadFirstBytes();
    }
  }

  void ReadFirstBytes() {
    error_code ec;
    ReadNow(stream_, buf_, 4096, io_.Scratch(), ec);
    if (ec != asio::error::would_block) {
      Unlist();
      if (ec || closed()) return Close();
      return BeginRequest();
    }
    ReadLater(stream_, buf_, 4096, io_.Scratch(), Guard([this](const error_code& rec, size_t) {
                Unlist();
                if (rec || closed()) return Close();
                BeginRequest();
              }));
  }

  // Request bytes have come that no request has taken yet.
  bool Arrived() {
    error_code ec;
    return buf_.size() > 0 || beast::get_lowest_layer(stream_).available(ec) > 0 || ec;
  }

  void BeginRequest() {
    if (server_.shutting_down.load()) return Close();
    Enter(State::kHeaders);
    SteadyClock::time_point start = first_ ? accepted_ : SteadyClock::now();
    if (!first_) ArmConnTimer(start + server_.opt.read_header_timeout);
    request_deadline_ = start + server_.opt.request_timeout;
    parser_.emplace(server_.opt.header_limit);
    reader_.NewBody();
    lines_checked_ = 0;
    header_bytes_ = 0;
    ReadHeader();
  }

  // Beast's header read, with the line checks it leaves out.
  void ReadHeader() {
    auto data = buf_.data();
    if (!PlainLines(std::string_view(static_cast<const char*>(data.data()), data.size()),
                    lines_checked_)) {
      return ProtocolError(400);
    }
    if (data.size() > 0) {
      error_code ec;
      size_t used = parser_->put(data, ec);
      buf_.consume(used);
      // Beast holds the request line and the fields to the limit each; the
      // limit is for both together.
      header_bytes_ += used;
      if (header_bytes_ > server_.opt.header_limit) return ProtocolError(431);
      if (lines_checked_ != std::string_view::npos) {
        lines_checked_ = lines_checked_ > used ? lines_checked_ - used : 0;
      }
      if (ec != bhttp::error::need_more) return OnHeader(ec);
    }
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return OnHeader(bhttp::error::buffer_overflow);
    error_code ec;
    ReadNow(stream_, buf_, std::min(room, kBodyChunk), io_.Scratch(), ec);
    if (!ec) return ReadHeader();
    if (ec != asio::error::would_block) return Close();
    ReadLater(stream_, buf_, std::min(room, kBodyChunk), io_.Scratch(),
              Guard([this](const error_code& rec, size_t) {
                if (rec || closed()) return Close();
                ReadHeader();
              }));
  }

  void OnHeader(error_code ec) {
    if (closed()) return;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return ProtocolError(431);
      }
      // Beast refuses well-formed other versions and malformed ones alike.
      if (ec == bhttp::error::bad_version) return ProtocolError(WellFormedVersion() ? 505 : 400);
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return ProtocolError(400);
      }
      return Close();
    }
    auto& msg = parser_->get();
    int version = static_cast<int>(msg.version());
    if (version != 10 && version != 11) return ProtocolError(505);
    if (version == 11 && msg.find(bhttp::field::host) == msg.end()) return ProtocolError(400);
    // Two Host fields leave the target's authority ambiguous (RFC 9112 3.2).
    if (msg.count(bhttp::field::host) > 1) return ProtocolError(400);
    if (AmbiguousFraming(*parser_)) return ProtocolError(400);
    // Beast takes a length up to 2^64-1; what is past signed 64 bits no
    // reader behind us may agree on.
    if (auto n = parser_->content_length(); n && *n > uint64_t{INT64_MAX}) {
      return ProtocolError(400);
    }

    auto ex = std::make_shared<Exchange>();
    Request& req = ex->request;
    std::string_view target(msg.target().data(), msg.target().size());
    auto origin = boost::urls::parse_origin_form(target);
    if (origin) {
      req.path = std::string(SV(origin->encoded_path()));
      if (origin->has_query()) req.query = std::string(SV(origin->encoded_query()));
    } else {
      auto absolute = boost::urls::parse_absolute_uri(target);
      if (!absolute) return ProtocolError(400);
      req.path = std::string(SV(absolute->encoded_path()));
      if (req.path.empty()) req.path = "/";
      if (absolute->has_query()) req.query = std::string(SV(absolute->encoded_query()));
    }
    req.method = std::string(SV(msg.method_string()));
    req.target = std::string(target);
    req.version = version;
    for (const auto& f : msg) {
      req.headers.Add(std::string(SV(f.name_string())), std::string(SV(f.value())));
    }
    ex->seq = ++seq_;
    ex->keep_alive = msg.keep_alive();
    auto expect = msg.find(bhttp::field::expect);
    continue_expected_ = version == 11 && expect != msg.end() &&
                         EqualFold(SV(expect->value()), "100-continue") && !parser_->is_done();
    continue_sent_ = false;

    write_deadline_ = SteadyClock::now() + server_.opt.write_timeout;
    ArmConnTimer(write_deadline_);
    auto [ctx, cancel] = server_.base.WithCancel();
    req.context = ctx.WithDeadline(write_deadline_);
    ex->cancel = std::move(cancel);
    auto body = std::make_shared<SessionBody>(
        [weak = std::weak_ptr<Session>(Self()), seq = ex->seq,
         ctx = req.context](size_t max) -> Result<std::string> {
          std::shared_ptr<Session> s = weak.lock();
          if (!s) return Fail(Error(kBodyRead, "read request body: connection closed"));
          return s->ReadFromHandler(seq, max, ctx);
        },
        parser_->is_done() ? std::optional<uint64_t>(0) : DeclaredLength());
    req.SetBodySource(body);
    ex_ = ex;

    Dispatch d = server_.dispatcher.Resolve(req);
    if (!d.handler) {
      ex->response = std::move(d.answer);
      return Finish();
    }
    const Handler* h = d.handler;
    if (h->admit) {
      if (std::optional<Response> refused = h->admit(req))
        return Refuse(std::move(*refused));
    }
    if (h->execution == Execution::kInline) {
      ex->response = h->serve(req);
      return Finish();
    }
    // A body the handler may read is read here first, so that a client that
    // stalls holds no worker; one declared past the cap is refused unread.
    const size_t cap = h->body_cap;
    std::optional<uint64_t> declared = DeclaredLength();
    if (cap > 0 && !parser_->is_done() && (!declared || *declared <= cap)) {
      return ReadAhead(ex, h, std::move(body), cap == SIZE_MAX ? cap : cap + 1);
    }
    Submit(ex, h);
  }

  // A request its handler's check refused, before any body byte was read
  // and before "100 Continue": a body that came whole with the head is
  // skipped and the connection kept; the rest of one still to come is not
  // worth reading, so the connection closes after the answer.
  void Refuse(Response answer) {
    ex_->response = std::move(answer);
    // Finish's drain skips a body that is all in the buffer without a read.
    std::optional<uint64_t> rest = DeclaredLength();
    if (!parser_->is_done() && (continue_expected_ || !rest || *rest > buf_.size()))
      ex_->response.close = true;
    Finish();
  }

  // The declared Content-Length still to come; nullopt when chunked.
  std::optional<uint64_t> DeclaredLength() const {
    if (parser_->chunked()) return std::nullopt;
    auto n = parser_->content_length_remaining();
    return n ? std::optional<uint64_t>(*n) : std::optional<uint64_t>(0);
  }

  void ReadAhead(std::shared_ptr<Exchange> ex, const Handler* h, std::shared_ptr<SessionBody> body,
                 size_t max) {
    Enter(State::kBody);
    auto read = [self = Self(), ex, h, body, max] {
      self->ReadBody(max, [self, ex, h, body](Result<BodyBytes> r) {
        // A connection that is gone has no one to answer: the handler is
        // not run at all.
        if (self->closed() || self->ex_ != ex) return;
        if (self->refusal_ != 0) return self->ProtocolError(self->refusal_);
        // Nor for a client that ended its side before its body: otherwise
        // every attacker that hangs up mid-body costs a handler's run.
        if (!r && self->client_left_) return self->Close();
        if (r) {
          body->Prime(std::move(r->bytes), self->parser_->is_done(), std::nullopt,
                      std::move(r->charge));
        } else {
          body->Prime(std::string(), false, std::move(r).error());
        }
        self->Submit(ex, h);
      });
    };
    SendContinue(std::move(read));
  }

  // Runs `then` once a client that waits for "100 Continue" has been sent
  // it; at once otherwise.
  void SendContinue(std::function<void()> then) {
    if (!continue_expected_ || continue_sent_ || parser_->is_done()) return then();
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      Guard([this, then = std::move(then)](const error_code& ec, size_t) {
                        if (ec || closed()) body_broken_ = true;
                        then();
                      }));
  }

  void Submit(const std::shared_ptr<Exchange>& ex, const Handler* h) {
    if (server_.shutting_down.load()) return Close();
    server_.HandlerStarted();
    ++io_.in_flight;
    Enter(State::kHandler);
    server_.pool.Submit([self = Self(), ex, h, submitted = SteadyClock::now()] {
      try {
        ex->response = h->serve(ex->request);
      } catch (...) {
        // A handler's throw is a fault of this server, answered as one.
        std::exception_ptr e = std::current_exception();
        try {
          self->server_.faults.Print([&] { return "http: handler error: " + Describe(e); });
          ex->response = TextResponse(500, StatusText(500));
          ex->response.close = true;
        } catch (...) {
          ex->response = Response{};
          ex->response.status = 500;
          ex->response.close = true;
        }
      }
      self->io_.Answer(self->Guard(
          [s = self.get(), ex, submitted] {
            --s->io_.in_flight;
            s->io_.NoteAnswer(SteadyClock::now() - submitted);
            if (s->ex_ == ex) s->Finish();
          },
          false));
      self->server_.HandlerEnded();
    });
  }

  // Whether the request line in the buffer ends in "HTTP/<digit>.<digit>".
  bool WellFormedVersion() const {
    auto data = buf_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = text.substr(0, eol);
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view v = line.substr(sp + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
  }

  // The handler has answered; decide the connection's fate and write.
  void Finish() {
    ex_->cancel();
    if (closed()) return;
    // The handler met the refusal where it read: its answer was made without the body.
    if (refusal_ != 0) return ProtocolError(refusal_);
    bool keep =
        ex_->keep_alive && !ex_->response.close && !body_broken_ && !server_.shutting_down.load();
    if (continue_expected_ && !continue_sent_) keep = false;  // the client may not send it
    // A drain that cannot reach the body's end would only hold the answer.
    if (auto rest = DeclaredLength(); keep && rest && *rest > kMaxDrain) keep = false;
    if (keep && !parser_->is_done()) {
      Enter(State::kDraining);
      return Drain(
          [this](bool drained) { WriteResponse(drained && !server_.shutting_down.load()); });
    }
    WriteResponse(keep);
  }

  void WriteResponse(bool keep) {
    if (closed()) return;
    Enter(State::kWriting);
    const Response& res = ex_->response;
    const Request& req = ex_->request;
    header_ = StatusLine(req.version, res.status);
    bool has_date = false;
    for (const auto& [name, value] : res.headers.fields()) {
      if (ServerOwnedField(name) || !ValidFieldName(name)) continue;
      if (EqualFold(name, "Date")) has_date = true;
      header_ += name;
      header_ += ": ";
      for (char c : value) header_ += (c == '\r' || c == '\n') ? ' ' : c;
      header_ += "\r\n";
    }
    if (!has_date) {
      header_ += "Date: ";
      header_ += io_.date.Get();
      header_ += "\r\n";
    }
    header_ += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (req.version == 11 && !keep) header_ += "Connection: close\r\n";
    if (req.version == 10 && keep) header_ += "Connection: keep-alive\r\n";
    header_ += "\r\n";
    std::vector<asio::const_buffer> bufs{asio::buffer(header_)};
    if (req.method != "HEAD" && !res.body.empty()) bufs.push_back(asio::buffer(res.body));
    asio::async_write(stream_, bufs, Guard([this, keep](const error_code& ec, size_t) {
                        if (ec || closed()) return Close();
                        if (keep) return NextRequest();
                        CloseAfterAnswer(!parser_->is_done());
                      }));
  }

  void NextRequest() {
    ex_.reset();
    parser_.reset();
    first_ = false;
    continue_expected_ = continue_sent_ = false;
    ArmConnTimer(SteadyClock::now() + server_.opt.idle_timeout);
    WaitFirstByte();
  }

  // Answers the client's protocol fault, then closes.
  void ProtocolError(int status) {
    Enter(State::kWriting);
    ArmConnTimer(SteadyClock::now() + server_.opt.write_timeout);
    std::string body = StatusText(status);
    header_ = StatusLine(11, status);
    header_ += "Content-Type: text/plain; charset=utf-8\r\nDate: ";
    header_ += io_.date.Get();
    header_ +=
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    header_ += body;
    asio::async_write(stream_, asio::buffer(header_), Guard([this](const error_code& ec, size_t) {
                        if (ec || closed()) return Close();
                        CloseAfterAnswer(true);
                      }));
  }

  // With request bytes possibly unread, half-close and read briefly so that
  // the kernel does not answer them with a reset that destroys the answer.
  void CloseAfterAnswer(bool linger) {
    if (!linger || server_.closing.load()) return Close();
    Enter(State::kClosing);
    error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
    ArmConnTimer(SteadyClock::now() + kCloseLinger);
    Discard();
  }

  void Discard() {
    buf_.clear();
    ReadLater(beast::get_lowest_layer(stream_), buf_, 4096, io_.Scratch(),
              Guard(
                  [this](const error_code& ec, size_t) {
                    if (ec || closed()) return Close();
                    Discard();
                  },
                  false));
  }

  void StartHandlerRead(uint64_t seq, std::shared_ptr<BodyRead> op) {
    if (closed() || !ex_ || ex_->seq != seq) {
      return op->Complete(Fail(BodyError(error_code(asio::error::operation_aborted))));
    }
    SendContinue([this, op] {
      ReadBody(op->max, [op](Result<BodyBytes> r) {
        if (!r) return op->Complete(Fail(std::move(r).error()));
        // Handed to the handler: they are its own from here on.
        op->Complete(std::move(r->bytes));
      });
    });
  }

  Error BodyError(error_code ec) {
    if (timed_out_ || body_timed_out_) {
      return Error::WithCause(kBodyRead, "read request body: i/o timeout",
                              Error(kDeadlineExceeded));
    }
    if (server_.closing.load()) {
      return Error::WithCause(kBodyRead, "read request body: server closed", Error(kCanceled));
    }
    if (closed()) return Error(kBodyRead, "read request body: connection closed");
    if (ec == bhttp::error::body_limit) return Error(kBodyTooLarge, "request body too large");
    return Error(kBodyRead, "read request body: " + ec.message());
  }

  struct BodyBytes {
    std::string bytes;
    Charge charge;  // covers `bytes` until the handler has them
  };

  // Reads up to `max` bytes of body, within the request deadline.
  void ReadBody(size_t max, std::function<void(Result<BodyBytes>)> done) {
    if (closed() || body_broken_) return done(Fail(BodyError(asio::error::operation_aborted)));
    if (parser_->is_done()) return done(BodyBytes{});
    if (!ArmBodyTimer()) return done(Fail(BodyError(asio::error::timed_out)));
    reader_.Read(*parser_, max, Self(),
                 [this, done = std::move(done)](error_code ec, std::string out, Charge charge) {
                   DisarmTimer(body_timer_);
                   if (ec || closed()) {
                     body_broken_ = true;
                     // Framing past the header's limits (a chunk line or a
                     // trailer) is the client's to be told, as is a chunked
                     // body whose wire bytes ran past its allowance.
                     if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
                       refusal_ = 431;
                     } else if (ec == bhttp::error::body_limit) {
                       refusal_ = 413;
                     } else if (ec == bhttp::error::partial_message ||
                                ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                                ec == asio::error::connection_reset ||
                                ec == asio::error::broken_pipe) {
                       client_left_ = true;
                     }
                     return done(Fail(BodyError(ec)));
                   }
                   done(BodyBytes{std::move(out), std::move(charge)});
                 });
  }

  // Throws away the rest of the body, at most kMaxDrain bytes, within the
  // request deadline; `done(true)` once it has ended. Past the limits the
  // answer stands and the connection closes.
  void Drain(std::function<void(bool)> done) {
    if (closed() || body_broken_ || !ArmBodyTimer()) return done(false);
    reader_.Drain(*parser_, kMaxDrain, Self(), [this, done = std::move(done)](error_code ec) {
      DisarmTimer(body_timer_);
      if (ec) body_broken_ = true;
      done(!ec && !closed());
    });
  }

  // False when the request deadline has passed.
  bool ArmBodyTimer() {
    if (SteadyClock::now() >= request_deadline_) {
      body_timed_out_ = true;
      body_broken_ = true;
      return false;
    }
    Arm(body_timer_, request_deadline_, &Session::BodyExpired);
    return true;
  }

  ServerState& server_;
  IoLoop& io_;
  const uint64_t id_;
  ConnectionLimit::Slot slot_;  // released once the socket is closed
  Handshake handshake_;         // in progress from the first TLS byte to its end
  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  BodyReader<Stream> reader_;
  LazyTimer conn_timer_;  // connection deadline: header, idle, write, linger
  LazyTimer body_timer_;  // request deadline while reading the body
  const SteadyClock::time_point accepted_;
  SteadyClock::time_point request_deadline_;
  SteadyClock::time_point write_deadline_;
  State state_ = State::kWaiting;  // until Start
  bool first_ = true;
  size_t lines_checked_ = 0;  // of the header section in buf_ (see PlainLines)
  size_t header_bytes_ = 0;   // of the header section parsed so far
  bool timed_out_ = false;
  bool evicted_ = false;  // closed to make room at the cap
  bool body_timed_out_ = false;
  bool body_broken_ = false;  // a body read failed: the stream position is lost
  bool client_left_ = false;  // it ended its side (or reset) before its body had come
  bool continue_expected_ = false;
  bool continue_sent_ = false;
  int refusal_ = 0;  // the status a body read refused the request with
  uint64_t seq_ = 0;
  std::shared_ptr<Exchange> ex_;
  std::string header_;  // the answer's head, alive until written
};

}  // namespace

ServerState::~ServerState() = default;

void ServerState::CreateSession(tcp::socket socket, IoLoop& target, ConnectionLimit::Slot slot) {
  std::unique_lock lock(mu);
  if (stopped) {
    error_code ec;
    socket.close(ec);
    return;
  }
  uint64_t id = ++next_session;
  std::shared_ptr<SessionBase> s;
  if (tls) {
    s = std::make_shared<Session<LazyTLSStream>>(
        *this, target, id, LazyTLSStream(std::move(socket), *tls), std::move(slot));
  } else {
    s = std::make_shared<Session<tcp::socket>>(*this, target, id, std::move(socket),
                                               std::move(slot));
  }
  sessions.emplace(id, s);
  lock.unlock();
  asio::post(target.ioc, [s] { s->Start(); });
}

void ServerState::Unregister(uint64_t id) {
  {
    std::lock_guard lock(mu);
    sessions.erase(id);
  }
  cv.notify_all();
}

void ServerState::HandlerStarted() { handlers.fetch_add(1, std::memory_order_relaxed); }

void ServerState::HandlerEnded() {
  // Only WaitHandlers waits for the count, and only once shutting down: a
  // lock every thread takes at every request would make them queue on it.
  if (handlers.fetch_sub(1) == 1 && shutting_down.load()) {
    std::lock_guard lock(mu);  // the waiter is inside wait or sees the count first
    cv.notify_all();
  }
}

void ServerState::WatchMemory() {
  memory_timer->expires_after(kMemoryLook);
  memory_timer->async_wait([this](const error_code& ec) {
    if (ec || shutting_down.load()) return;
    const size_t open = limit.open(), used = budget.used();
    open_peak = std::max(open_peak, open);
    body_peak = std::max(body_peak, budget.TakePeak());
    if (open_peak >= open + kTrimConnections || body_peak >= used + kTrimBodyBytes) {
      open_peak = open;
      body_peak = used;
      pool.Submit([] { GiveBackFreeHeap(); });
    }
    WatchMemory();
  });
}

void ServerState::StopWatchingMemory() {
  asio::post(io[0]->ioc, [this] { memory_timer->cancel(); });
}

void ServerState::StopThreads() {
  std::call_once(threads_stopped, [this] {
    for (auto& t : io) t->work.reset();
    for (auto& t : io) {
      if (t->thread.joinable()) t->thread.join();
    }
    pool.Stop();
  });
}

Server::Server(std::unique_ptr<ServerState> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  CloseNow();
  WaitHandlers();
}

Result<std::unique_ptr<Server>> Server::New(Options options, const Dispatcher& dispatcher,
                                            const log::Logger& logger) {
  TAVRIN_ASSIGN_OR_RETURN(tcp::endpoint endpoint, ParseListen(options.listen));
  using std::chrono::milliseconds;
  if (options.read_header_timeout <= milliseconds(0) ||
      options.request_timeout <= milliseconds(0) || options.write_timeout <= milliseconds(0) ||
      options.idle_timeout <= milliseconds(0) || options.header_limit == 0 ||
      options.io_threads < 0 || options.max_workers == 0 || options.max_handshakes == 0 ||
      options.body_budget < 4 * kSmallBody) {
    return Fail(Error("invalid HTTP server options"));
  }
  int threads = options.io_threads;
  if (threads == 0) threads = static_cast<int>(thread::UsableCpus());
  auto impl = std::make_unique<ServerState>(std::move(options), dispatcher, logger,
                                            static_cast<size_t>(threads));
  impl->endpoint = endpoint;
  try {
    for (int i = 0; i < threads; ++i) {
      auto t = std::make_unique<IoLoop>();
      t->index = static_cast<size_t>(i);
      t->idle = &impl->limit.idle(static_cast<size_t>(i));
      t->waiting = &impl->limit.waiting(static_cast<size_t>(i));
      t->faults = &impl->faults;
      // A loop makes its reactor (epoll, eventfd and timer descriptors) on
      // first use and throws when none is left; made here, a loop's first
      // connection or an accept retried while descriptors run out cannot
      // take the process down.
      tcp::socket socket(t->ioc);
      asio::steady_timer timer(t->ioc);
      impl->io.push_back(std::move(t));
    }
  } catch (const boost::system::system_error& e) {
    return Fail(Error(std::string("start HTTP server: ") + e.what()));
  }
  ServerState& s = *impl;
  s.memory_timer.emplace(s.io[0]->ioc);
  s.acceptor.emplace(s.io, s.limit, s.logger, s.faults, s.shutting_down,
                     [&s](tcp::socket socket, IoLoop& loop, ConnectionLimit::Slot slot) {
                       s.CreateSession(std::move(socket), loop, std::move(slot));
                     });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::Listen() {
  ServerState& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.listening) return OkStatus();
  if (s.stopped) return Fail(kServerClosed);
  // Loaded here rather than in New, so that a program can report that it
  // starts before a bad certificate, like a taken address, stops it.
  if (s.opt.tls && !s.tls) {
    TAVRIN_ASSIGN_OR_RETURN(s.tls, LoadTLS(*s.opt.tls));
  }
  TAVRIN_TRY(s.acceptor->Listen(s.endpoint, s.opt.listen));
  s.port = s.acceptor->port();
  s.limit.SetCap(s.opt.max_connections != 0
                     ? s.opt.max_connections
                     : ConnectionCap(FileLimit(), OpenFiles(), s.opt.reserved_files));
  s.listening = true;
  return OkStatus();
}

size_t Server::handshakes() const { return impl_->handshakes.in_progress(); }

uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::Serve() {
  TAVRIN_TRY(Listen());
  ServerState& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.stopped) return Fail(kServerClosed);
  if (s.serving) return Fail(Error("http: Serve called twice"));
  s.serving = true;
  for (auto& t : s.io) {
    IoLoop* raw = t.get();
    raw->thread = thread::Thread([raw] { raw->Run(); });
  }
  s.acceptor->Start();
  asio::post(s.io[0]->ioc, [&s] { s.WatchMemory(); });
  s.cv.wait(lock, [&] { return s.stopped; });
  return Fail(kServerClosed);
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  ServerState& s = *impl_;
  s.shutting_down.store(true);
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    for (auto& [id, w] : s.sessions) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  s.cv.notify_all();
  s.acceptor->Close();
  s.StopWatchingMemory();
  for (auto& p : live) asio::post(p->executor(), [p] { p->NotifyShutdown(); });
  live.clear();
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_until(lock, deadline, [&] { return s.sessions.empty(); })) {
      return Fail(Error(kDeadlineExceeded, "graceful shutdown deadline exceeded"));
    }
  }
  s.StopThreads();
  return OkStatus();
}

void Server::CloseNow() {
  ServerState& s = *impl_;
  s.shutting_down.store(true);
  s.closing.store(true);
  s.limit.Stop();
  s.cancel_all();
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    for (auto& [id, w] : s.sessions) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  s.cv.notify_all();
  s.acceptor->Close();
  s.StopWatchingMemory();
  for (auto& p : live) asio::post(p->executor(), [p] { p->Close(); });
}

void Server::WaitHandlers() {
  ServerState& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.handlers.load() == 0 && s.sessions.empty(); });
  }
  s.StopThreads();
}

}  // namespace tavrin::http
