// HTTP/1.1 server, plain or TLS, for the service programs.
//
// Layers: this server owns the bytes (accept, TLS, parser, limits, time-outs,
// keep-alive); a Dispatcher (the router) picks a Handler for each parsed
// request; handlers turn a Request into a Response and never see a socket.
// Each I/O thread runs its own event loop and owns the connections given to
// it round robin; I/O threads never block. Blocking handlers run on a worker
// pool that runs one per processor at once, more while some of them block,
// on at most `max_workers` threads (see worker_pool.h). Before a blocking
// handler is submitted, its I/O thread reads the body up to the handler's
// body_cap (handler.h, body.h): a client that stalls mid-body holds its
// connection and the bytes it sent (at most cap + 1), never a worker. Those
// bytes, on all connections together, are held to body_budget (budget.h):
// at the budget a body is not read further until bytes come back, except
// that bodies of at most 64 KiB keep an eighth of it to themselves. A
// chunked body's wire bytes past twice its cap plus 64 KiB are answered 413
// and the connection closed. Before the body is read, and before "100
// Continue", the handler's admit check runs on the head; a refusal is
// answered at once, and a body still to come is not drained: the connection
// closes after the answer.
//
// Time-outs (Options): the headers must arrive within read_header_timeout of
// the accept (the TLS handshake included) or, on a kept-alive connection, of
// the next request's first byte, before which the idle clock runs; the whole
// request, body included, within request_timeout of that start; the answer
// within write_timeout of the headers' end, or it is dropped (the handler's
// effects stand). A body that has not arrived by the request deadline fails
// the handler's read, and the handler answers as it reads. A header time-out
// closes without an answer. Protocol errors get a plain-text answer and a
// close: 400 (malformed request or target, a line ended by a bare LF, a field
// line folded onto the next, HTTP/1.1 without Host, more than one Host, a
// Content-Length past 2^63-1, a body length in doubt: see framing.h), 431
// (request line and headers over header_limit together; a chunk's
// extensions, or a last chunk's extensions and trailer section, over it
// too), 505 (a well-formed version other than 1.0 and 1.1). A chunked body
// that passes those limits before its handler has answered gets the 431 in
// place of the handler's answer; in the drain after an answer, the answer
// stands and the connection closes. After an answer, up to 256 KiB of body
// the handler left unread is drained within the request deadline to keep
// the connection; otherwise it is closed.
//
// Whatever is thrown while a connection is served (its parser, its handler,
// its I/O path) ends that connection only: it is answered 431 (a length
// error) or 500 while nothing else of it is under way and no answer has
// begun, else closed, and counted in one rate-limited log line (the first,
// then one per 10 s with the count of the rest).
//
// Connections: at most max_connections are open at once, by default the
// open-file limit in force at Listen less the descriptors open then and
// reserved_files. At the cap the server closes one connection to admit each
// waiting client: its oldest idle connection (waiting for a request's first
// byte, new or kept alive, with no bytes of it arrived), or, when none is
// idle, the connection that has waited longest for its request (in the TLS
// handshake, its headers, or a body its handler has not begun); when there is
// neither it stops accepting until one closes, turns idle or begins to wait
// (see connection_limit.h). Out of descriptors the waiting client is closed
// at once through a spare descriptor (acceptor.h); failed accepts and failed
// TLS handshakes are logged on rate-limited lines, one kind each.
//
// TLS handshakes: at most max_handshakes are in progress at once (from the
// client's first byte, when a connection makes its OpenSSL state, to the
// handshake's end); at that bound a client's first byte closes the
// handshake in progress longest, without a log line (handshake_limit.h).
//
// Life: New, Listen (binds), Serve (runs until stopped). Shutdown stops
// accepting, closes at once every connection whose request has not reached
// its handler (idle, in the TLS handshake, reading headers or a body ahead of
// its handler: a request not handed to a handler is not in flight), lets the
// handlers in flight answer (with "Connection: close") and waits for every
// connection to end, up to a deadline. CloseNow closes every connection and ends every request's
// context at once without waiting; WaitHandlers then waits until every
// handler has returned. The Server object is safe for concurrent use, but
// Shutdown, CloseNow and WaitHandlers must not be called from a handler (they
// wait for it). The destructor closes at once and waits for the handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/errors/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"

namespace tavrin::http {

// Serve's result once Shutdown or CloseNow has stopped the server.
extern const ErrorKind kServerClosed;  // "server closed"

struct TLSFiles {
  std::string cert_chain_file;  // PEM, leaf first
  std::string key_file;         // PEM, unencrypted (an encrypted key fails)
};

// Descriptors a service opens beside its connections at its worst moment,
// once listening (what is open at Listen, such as the standard streams, each
// I/O loop's epoll, eventfd and timerfd, the listener and a store's writer,
// is counted then):
// - its store: SQLite keeps the database, its WAL, the shared-memory index
//   and a journal open per connection, and a store has a writer and up to 32
//   readers: 4 * 33. The public service's PostgreSQL pools hold fewer: one
//   socket per request slot (64), relay worker (8) and registry connection
//   (4).
// - outbound calls: libcurl holds the connection, the multi handle's wake-up
//   pair, the resolver's pair and the CA file while it loads it: 6 a call,
//   for 64 at once (the public service's request slots bound its calls; the
//   relay's 8 delivery tasks and the game service's two workers make fewer).
inline constexpr size_t kReservedFiles = 4 * 33 + 6 * 64;

struct Options {
  // "IP:port" or "[IPv6]:port"; an IP literal, never a host name. Port 0
  // picks a free port (see Server::port).
  std::string listen;
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds idle_timeout{60000};
  size_t header_limit = 16384;  // bytes of request line and header fields
  int io_threads = 0;           // 0: one per processor the process may use
  size_t max_workers = 512;
  size_t reserved_files = kReservedFiles;
  size_t max_connections = 0;  // 0: derived from the open-file limit at Listen
  // Request-body bytes held ahead of their handlers, for the whole server
  // (see budget.h); at least 256 KiB.
  size_t body_budget = size_t{256} << 20;
  // TLS handshakes in progress at once, for the whole server (see
  // handshake_limit.h). An honest handshake ends within milliseconds, so
  // 1024 lets hundreds of thousands a second through, and holds the
  // OpenSSL state of clients that stall after a byte to tens of MB.
  size_t max_handshakes = 1024;
  std::optional<TLSFiles> tls;  // TLS 1.2 or newer when set
};

struct ServerState;  // defined in server.cc

class Server {
 public:
  // Checks the options; loads no file and binds nothing. `dispatcher`
  // and `logger` (for the server's own plain error lines: failed accepts, TLS
  // handshakes, what a connection threw) must outlive the server.
  static Result<std::unique_ptr<Server>> New(Options options, const Dispatcher& dispatcher,
                                             const log::Logger& logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files (a failure leaves nothing bound), binds the address
  // (SO_REUSEADDR) and listens. Idempotent.
  Status Listen();
  // The bound port; 0 before Listen.
  uint16_t port() const;
  // TLS handshakes in progress now.
  size_t handshakes() const;

  // Listens if not yet done, then serves until Shutdown or CloseNow, and
  // returns kServerClosed; a bind failure is returned as it is. Serve must
  // have returned before the server is destroyed.
  Status Serve();

  // Graceful stop; fails with "graceful shutdown deadline exceeded" (kind
  // kDeadlineExceeded) when connections remain at `deadline`, leaving them
  // running (follow with CloseNow).
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes every connection and ends every request's context; does not wait.
  void CloseNow();
  // After Shutdown or CloseNow: returns once every handler has returned and
  // the server's threads have ended.
  void WaitHandlers();

 private:
  explicit Server(std::unique_ptr<ServerState> state);
  std::unique_ptr<ServerState> impl_;
};

}  // namespace tavrin::http
