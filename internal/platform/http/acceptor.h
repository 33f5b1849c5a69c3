// The server's listener, held to the connection cap (connection_limit.h).
//
// Accepts on the first I/O loop's thread and hands each client to the loops
// in turn, with the Slot that counts it. At the cap it accepts no more: when
// a client waits in the listen queue it has the ConnectionLimit make room
// (a connection closed on its own loop), and otherwise it waits on the
// listener until one comes; either way the Slot's release, or a connection
// turning idle, resumes it. A failed accept (EMFILE, ENFILE) is logged and
// retried after 5 ms, doubling up to 50 ms: out of descriptors the listener
// stays readable, so retrying at once would spin.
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

namespace tavrin::http {

class Acceptor {
 public:
  // Takes over an accepted client; it must keep the Slot until the socket
  // closes. Runs on the first loop's thread.
  using Admit = std::function<void(boost::asio::ip::tcp::socket, IoLoop&, ConnectionLimit::Slot)>;

  // `loops`, `limit`, `logger`, `faults` and `stopping` (set once no more
  // clients are to be taken) must outlive the acceptor.
  Acceptor(const std::vector<std::unique_ptr<IoLoop>>& loops, ConnectionLimit& limit,
           const log::Logger& logger, log::RateLimitedLine& faults,
           const std::atomic<bool>& stopping, Admit admit);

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
  void Accept();
  void RetryAccept(const boost::system::error_code& ec);
  void AwaitClientAtCap();
  void MakeRoom();

  const std::vector<std::unique_ptr<IoLoop>>& loops_;
  ConnectionLimit& limit_;
  const log::Logger& logger_;
  log::RateLimitedLine& faults_;
  const std::atomic<bool>& stopping_;
  const Admit admit_;
  uint16_t port_ = 0;

  // On the first loop's thread once started.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::chrono::milliseconds retry_delay_{0};
  size_t next_loop_ = 0;
};

}  // namespace tavrin::http
