// The server's listener, held to the connection cap (connection_limit.h).
//
// Accepts on the first I/O loop's thread and hands each client to the loops
// in turn, with the Slot that counts it; the clients already queued are
// taken in the same turn, up to a batch. At the cap it accepts no more: when
// clients wait in the listen queue it has the ConnectionLimit make room for
// as many (connections closed on their own loop, up to a batch at once),
// and otherwise it waits on the listener until one comes; either way the
// Slot's release, or a connection turning idle, resumes it.
//
// Out of descriptors (EMFILE, ENFILE) the listener stays readable, so
// retrying at once would spin, and waiting would leave the client hanging
// in the queue: the acceptor keeps one spare descriptor, closes it, accepts
// the waiting client into its place and closes that at once (the client
// sees the close), then takes the spare again, from a second descriptor
// that is never given up, without a moment in which another thread could
// take the freed number. Any other failure, or one
// the spare cannot cure, is retried after 5 ms, doubling up to 50 ms. Either
// is logged on a rate-limited line of its own: the first, then one per 10 s
// with the count of the rest.
//
// Listen, Start and Close are safe from any thread (Listen before Start);
// everything else runs on the first loop's thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/http/connection_limit.h"
#include "internal/platform/http/io_loop.h"
#include "internal/platform/log/log.h"
#include "internal/platform/log/rate_limit.h"

namespace tavrin::http {

class Acceptor {
 public:
  // Takes over an accepted client; it must keep the Slot until the socket
  // closes. Runs on the thread of the loop given, the client's own.
  using Admit = std::function<void(boost::asio::ip::tcp::socket, IoLoop&, ConnectionLimit::Slot)>;

  // `loops`, `limit`, `logger`, `faults` and `stopping` (set once no more
  // clients are to be taken) must outlive the acceptor.
  Acceptor(const std::vector<std::unique_ptr<IoLoop>>& loops, ConnectionLimit& limit,
           const log::Logger& logger, log::RateLimitedLine& faults,
           const std::atomic<bool>& stopping, Admit admit);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Binds `endpoint` (SO_REUSEADDR) and listens; `listen` names it in errors.
  Status Listen(const boost::asio::ip::tcp::endpoint& endpoint, const std::string& listen);
  // The bound port; 0 before Listen.
  uint16_t port() const { return port_; }
  // Starts accepting.
  void Start();
  // Accepts again after a pause at the cap; ConnectionLimit's resume.
  void Resume();
  // Stops accepting and closes the listener.
  void Close();

 private:
  // Clients taken in one turn of the loop; rooms made at the cap at once.
  static constexpr int kAcceptBatch = 64;
  static constexpr size_t kEvictBatch = 64;

  void Accept();
  // Counts an accepted client and hands it over.
  void Take(boost::asio::ip::tcp::socket socket, IoLoop& target);
  // Clients in the listen queue.
  size_t QueuedClients();
  void RetryAccept(const boost::system::error_code& ec);
  // Sheds the client waiting in the queue through the spare; false when
  // there was no spare to give up.
  bool ShedWaitingClient();
  // Holds the spare again; false when no descriptor was to be had.
  bool RetakeSpare();
  void AwaitClientAtCap();
  void MakeRoom();

  const std::vector<std::unique_ptr<IoLoop>>& loops_;
  ConnectionLimit& limit_;
  const log::Logger& logger_;
  log::RateLimitedLine& faults_;
  log::RateLimitedLine accept_errors_;
  const std::atomic<bool>& stopping_;
  const Admit admit_;
  uint16_t port_ = 0;

  // On the first loop's thread once started.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::chrono::milliseconds retry_delay_{0};
  size_t next_loop_ = 0;
  int spare_ = -1;    // a descriptor held to be given up for a shed client
  int reserve_ = -1;  // never given up: what the spare is duplicated from
};

}  // namespace tavrin::http
