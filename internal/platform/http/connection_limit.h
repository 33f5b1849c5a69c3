// The server's open connections under a cap, and the idle ones that make
// room for new clients at that cap.
//
// One count for the whole server: the acceptor takes a Slot for every
// socket it accepts, and the Slot gives it back when the connection closes,
// whichever way it ends (or when the Slot is destroyed unreleased). Each I/O
// loop keeps its own list of idle connections (waiting for a request's first
// byte: new, or kept alive after an answer), oldest first, touched only on
// that loop's thread, so a request costs no lock. At the cap the acceptor
// pauses, and the loop holding the oldest idle connection closes it; a
// connection that closes or turns idle anywhere resumes the acceptor.
//
// Full, Take and PauseAtCap are the acceptor's (one thread); Slot::Release,
// Stop and the Wake behind them are safe from any thread; an IdleList and
// EvictOldest run on their loop's thread.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::http {

// The cap for an open-file limit of `file_limit` descriptors of which
// `open_files` are in use and `reserved_files` must stay free for the rest
// of the process. A limit too small for that still serves a quarter of it
// in connections (at least one): the rest of the process then competes for
// the remainder, as it would without a cap.
size_t ConnectionCap(size_t file_limit, size_t open_files, size_t reserved_files);

// The soft RLIMIT_NOFILE in force (SIZE_MAX when unlimited), and the number
// of descriptors this process has open (0 when /proc cannot tell).
size_t FileLimit();
size_t OpenFiles();

class ConnectionLimit;

// What a loop's idle list holds: a connection that can be closed to make
// room. `Evict` runs on the connection's own loop.
class IdleConnection : public boost::intrusive::list_base_hook<
                           boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual void Evict() = 0;

 protected:
  ~IdleConnection() = default;

 private:
  friend class IdleList;
  int64_t idle_since_ns_ = 0;
};

class IdleList {
 public:
  explicit IdleList(ConnectionLimit& limit) : limit_(limit) {}
  IdleList(const IdleList&) = delete;
  IdleList& operator=(const IdleList&) = delete;

  // `c` waits for a request; it must not be listed already.
  void Add(IdleConnection& c);
  // `c` is busy or closing; nothing when it is not listed.
  void Remove(IdleConnection& c);
  // Closes the oldest idle connection; false when there is none.
  bool EvictOldest();
  // When the oldest became idle (steady clock, ns); INT64_MAX when none.
  // Readable from any thread.
  int64_t oldest_ns() const { return oldest_ns_.load(); }

 private:
  void NoteFront();

  ConnectionLimit& limit_;
  boost::intrusive::list<IdleConnection, boost::intrusive::constant_time_size<false>> list_;
  std::atomic<int64_t> oldest_ns_{INT64_MAX};
};

class ConnectionLimit {
 public:
  // `loops` idle lists; `resume` restarts the acceptor (it must not accept
  // on the caller's thread: a post to the acceptor's loop).
  ConnectionLimit(size_t loops, std::function<void()> resume);
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // Before the acceptor first runs.
  void SetCap(size_t cap) { cap_ = cap; }
  size_t cap() const { return cap_; }

  // One open connection, counted until released.
  //
  // Why every connection's place is given back exactly once: a Slot is made
  // only by Take, at the accept, and is the one holder of its count; it
  // moves (acceptor, Acceptor::Admit, the session) and never copies, and a
  // move leaves the source empty. Release empties the Slot before it gives
  // the count back, so a second Release, or the destructor after it, does
  // nothing. Every way a connection can end passes through one of two
  // places: the session's Close, the one place that closes its socket
  // (idempotent: it returns at once in the closed state), which releases
  // the Slot right after the close; or the destruction of whoever holds
  // the Slot then (a client refused before a session exists, a session
  // whose construction threw, a session destroyed unclosed), whose member
  // order closes the socket first. A session is destroyed only once the
  // last reference to it has gone (every pending operation holds one, and
  // Close runs inside one), so Close and the destructor never race.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    // Idempotent.
    void Release();

   private:
    friend class ConnectionLimit;
    explicit Slot(ConnectionLimit* limit) : limit_(limit) {}
    ConnectionLimit* limit_ = nullptr;
  };

  bool Full() const { return open_.load() >= cap_; }
  // After a connection was accepted while not Full.
  Slot Take();
  // At the cap: pauses the acceptor until a connection closes or turns idle,
  // and gives the loop whose idle connection is the oldest, where
  // EvictOldest must then run; nullopt when none is idle.
  std::optional<size_t> PauseAtCap();
  // On loop `loop`'s thread: closes its oldest idle connection, or, when it
  // has none any more, lets the acceptor look again.
  void EvictOldest(size_t loop);
  // No resume after this: the server is going away.
  void Stop() { stopped_.store(true); }

  IdleList& idle(size_t loop) { return *idle_[loop]; }
  size_t open() const { return open_.load(); }

 private:
  friend class IdleList;
  // Resumes a paused acceptor.
  void Wake();

  size_t cap_ = SIZE_MAX;
  std::function<void()> resume_;
  std::vector<std::unique_ptr<IdleList>> idle_;
  std::atomic<size_t> open_{0};
  // Set by the acceptor before it looks for room, cleared by the one who
  // resumes it: seen in one order with `open_` and each list's oldest_ns, so
  // a close or an idle connection after the look always resumes it.
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tavrin::http
