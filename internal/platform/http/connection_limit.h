// The server's open connections under a cap, and the ones that make room
// for new clients at that cap.
//
// One count for the whole server: the acceptor takes a Slot for every
// socket it accepts, and the Slot gives it back when the connection closes,
// whichever way it ends (or when the Slot is destroyed unreleased). Each I/O
// loop keeps two lists, oldest first, touched only on that loop's thread, so
// a request costs no lock: its idle connections (waiting for a request's
// first byte: new, or kept alive after an answer), and its connections still
// waiting for their request (in the TLS handshake, reading headers, or
// reading a body before its handler has started or after its answer was
// made without it), each listed from when it
// began to wait (the accept, or the request's first byte). At the cap the
// acceptor pauses and one connection is closed to admit the waiting client:
// the oldest idle one, or, when none is idle anywhere, the one that has
// waited longest for its request. Longest waiting rather than least
// progress: an honest request arrives within milliseconds, while bytes
// trickled in one at a time would count as progress. An idle connection
// whose request bytes have arrived but are not yet read (Evict refuses) is
// not idle and stays. A connection that closes, turns idle or begins to wait
// anywhere resumes the acceptor.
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
class IdleList;

// What a loop's lists hold: a connection that can be closed to make room,
// in one list at a time. `Evict` runs on the connection's own loop: it closes
// the connection and returns true, or returns false when it keeps its place
// (bytes of a request have come), and then it stays listed.
class IdleConnection : public boost::intrusive::list_base_hook<
                           boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual bool Evict() = 0;

 protected:
  ~IdleConnection() = default;

 private:
  friend class IdleList;
  int64_t idle_since_ns_ = 0;
  IdleList* list_ = nullptr;  // the list it is in
};

class IdleList {
 public:
  explicit IdleList(ConnectionLimit& limit) : limit_(limit) {}
  IdleList(const IdleList&) = delete;
  IdleList& operator=(const IdleList&) = delete;

  // `c` waits; it must not be in any list.
  void Add(IdleConnection& c);
  // `c` no longer waits; nothing when it is not in this list.
  void Remove(IdleConnection& c);
  // Closes the oldest connection that lets itself be closed, among the
  // first few, and then up to `n - 1` more of the oldest that have waited
  // at least half as long as it; how many it closed.
  size_t EvictOldest(size_t n = 1);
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

  // Where room can be made: a loop, and which of its lists.
  struct Room {
    size_t loop = 0;
    bool idle = true;  // else its connections waiting for their request
  };

  bool Full() const { return open_.load() >= cap_; }
  // After a connection was accepted while not Full.
  Slot Take();
  // At the cap: pauses the acceptor until a connection closes, turns idle or
  // begins to wait, and gives the loop whose idle connection is the oldest,
  // or, with none idle anywhere, whose connection waiting for its request
  // has waited longest, where EvictOldest must then run; nullopt when no
  // connection is in any list, or while the room last given is still being
  // made (its end resumes the acceptor).
  std::optional<Room> PauseAtCap();
  // On `room.loop`'s thread: closes the oldest connection of that list and
  // up to `n - 1` more (IdleList::EvictOldest), then lets the acceptor look
  // again. A client waiting in the listen queue costs the acceptor and the
  // evicting loop a hand-off each; clients waiting together share them.
  void EvictOldest(Room room, size_t n = 1);
  // No resume after this: the server is going away.
  void Stop() { stopped_.store(true); }

  IdleList& idle(size_t loop) { return *idle_[loop]; }
  IdleList& waiting(size_t loop) { return *waiting_[loop]; }
  size_t open() const { return open_.load(); }

 private:
  friend class IdleList;
  // Resumes a paused acceptor.
  void Wake();

  size_t cap_ = SIZE_MAX;
  std::function<void()> resume_;
  std::vector<std::unique_ptr<IdleList>> idle_;
  std::vector<std::unique_ptr<IdleList>> waiting_;
  std::atomic<size_t> open_{0};
  // Set by the acceptor before it looks for room, cleared by the one who
  // resumes it: seen in one order with `open_` and each list's oldest_ns, so
  // a close or a listed connection after the look always resumes it.
  std::atomic<bool> paused_{false};
  // From PauseAtCap's room to the end of its EvictOldest: a second room
  // asked for meanwhile would close connections for clients already served.
  std::atomic<bool> evicting_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tavrin::http
