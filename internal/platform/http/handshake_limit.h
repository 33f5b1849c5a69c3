// The TLS handshakes in progress, held to a bound for the whole server.
//
// A handshake is in progress from its client's first byte (when the
// connection makes its OpenSSL state, tls_stream.h) until it ends. Its state
// costs tens of KB, and a client that sends one byte and falls silent would
// hold that until the header deadline. Each I/O loop keeps its handshakes in
// a list, oldest first, touched only on that loop's thread, and holds them to
// its share of the bound (bound / loops, at least one): connections are
// dealt to the loops in turn, so the shares fill alike, and a handshake costs
// no lock or atomic read-modify-write.
//
// At a loop's share, a new handshake closes the one that has been in
// progress longest rather than wait for it: an honest handshake ends within
// milliseconds of its first byte, so the oldest is the likeliest to be a
// client that trickles or stalls, and waiting would queue honest clients
// behind every stalled one, each freeing its place only at its deadline.
// An honest client is closed only when a loop's share of newer handshakes
// begins before its own ends.
//
// Why each place is given back exactly once: a place is the link of one
// Handshake into its loop's list, and the loop's count moves only with that
// link (up in Begin as it links, down in End as it unlinks), so the count is
// the list's length at every moment. End does nothing for a Handshake that
// is not linked, so a second End, or the destructor after it, gives back
// nothing more. The connection ends its handshake in End when the handshake
// completes, fails or times out (its completion) and in its Close (every
// other ending: evicted here or at the connection cap, the stop, a fault),
// and the Handshake member's destructor calls End for a connection
// destroyed without either.
//
// Threads: a HandshakeList and its Handshakes are for their loop's thread
// only, except in_progress, which any thread may read.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavrin::http {

class HandshakeList;

// One connection's place among the handshakes in progress; a member of the
// connection, neither copied nor moved.
class Handshake : public boost::intrusive::list_base_hook<> {
 public:
  // `evict` closes the connection, whose close ends this handshake.
  explicit Handshake(std::function<void()> evict) : evict_(std::move(evict)) {}
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

 private:
  friend class HandshakeList;
  std::function<void()> evict_;
  HandshakeList* list_ = nullptr;  // while in progress
};

class HandshakeList {
 public:
  explicit HandshakeList(size_t share) : share_(share) {}
  HandshakeList(const HandshakeList&) = delete;
  HandshakeList& operator=(const HandshakeList&) = delete;

  // `h` begins; at the share, the handshake in progress longest is closed
  // first. `h` must not be in progress.
  void Begin(Handshake& h);
  // `h` has ended; nothing when it is not in progress.
  void End(Handshake& h);
  size_t in_progress() const { return count_.load(std::memory_order_relaxed); }

 private:
  const size_t share_;
  boost::intrusive::list<Handshake, boost::intrusive::constant_time_size<false>> list_;
  std::atomic<size_t> count_{0};  // written on the loop's thread only
};

// The server's lists, one per loop.
class HandshakeLimit {
 public:
  // `bound` handshakes at once in all, at least one per loop.
  HandshakeLimit(size_t bound, size_t loops);

  HandshakeList& loop(size_t i) { return *loops_[i]; }
  // Handshakes in progress on all loops now.
  size_t in_progress() const;

 private:
  std::vector<std::unique_ptr<HandshakeList>> loops_;
};

}  // namespace tavrin::http
