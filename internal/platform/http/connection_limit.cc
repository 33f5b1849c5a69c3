#include "internal/platform/http/connection_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace tavrin::http {

size_t ConnectionCap(size_t file_limit, size_t open_files, size_t reserved_files) {
  const size_t floor = std::max<size_t>(file_limit / 4, 1);
  if (file_limit == SIZE_MAX) return SIZE_MAX;
  if (open_files >= file_limit || reserved_files >= file_limit - open_files) return floor;
  return std::max(file_limit - open_files - reserved_files, floor);
}

size_t FileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

size_t OpenFiles() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  // The listing's own descriptor is among them.
  return n > 0 ? n - 1 : 0;
}

namespace {

// Connections EvictOldest asks before it gives up: one that refuses has a
// read of its bytes on the way and leaves the list within a loop's turn.
constexpr size_t kEvictScan = 8;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void IdleList::Add(IdleConnection& c) {
  c.idle_since_ns_ = NowNs();
  c.list_ = this;
  const bool was_empty = list_.empty();
  list_.push_back(c);
  if (!was_empty) return;
  oldest_ns_.store(c.idle_since_ns_);
  // An acceptor that found no idle connection waits for one.
  limit_.Wake();
}

void IdleList::Remove(IdleConnection& c) {
  if (c.list_ != this || !c.is_linked()) return;
  const bool front = &list_.front() == &c;
  c.unlink();
  c.list_ = nullptr;
  if (front) NoteFront();
}

size_t IdleList::EvictOldest(size_t n) {
  size_t closed = 0;
  size_t asked = 0;
  const int64_t now = NowNs();
  int64_t not_after = now;  // set by the first one closed
  for (auto it = list_.begin(); it != list_.end() && closed < n && asked < n - 1 + kEvictScan;
       ++asked) {
    IdleConnection& c = *it++;
    // A batch keeps to the old end of the list: a connection that began to
    // wait a moment ago (an honest request on its way) is not swept along.
    if (closed > 0 && c.idle_since_ns_ > not_after) break;
    const int64_t since = c.idle_since_ns_;
    // A connection that closes leaves the list through Remove.
    if (!c.Evict()) continue;
    if (closed++ == 0) not_after = since + (now - since) / 2;
  }
  return closed;
}

void IdleList::NoteFront() {
  oldest_ns_.store(list_.empty() ? INT64_MAX : list_.front().idle_since_ns_);
}

ConnectionLimit::ConnectionLimit(size_t loops, std::function<void()> resume)
    : resume_(std::move(resume)) {
  for (size_t i = 0; i < loops; ++i) {
    idle_.push_back(std::make_unique<IdleList>(*this));
    waiting_.push_back(std::make_unique<IdleList>(*this));
  }
}

ConnectionLimit::Slot& ConnectionLimit::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    limit_ = other.limit_;
    other.limit_ = nullptr;
  }
  return *this;
}

void ConnectionLimit::Slot::Release() {
  if (limit_ == nullptr) return;
  ConnectionLimit* limit = limit_;
  limit_ = nullptr;
  limit->open_.fetch_sub(1);
  limit->Wake();
}

ConnectionLimit::Slot ConnectionLimit::Take() {
  open_.fetch_add(1);
  return Slot(this);
}

std::optional<ConnectionLimit::Room> ConnectionLimit::PauseAtCap() {
  paused_.store(true);
  // Seen in one order with EvictOldest's clearing and its Wake: either this
  // look sees the room made, or that Wake sees the pause.
  if (evicting_.load()) return std::nullopt;
  for (bool idle : {true, false}) {
    const auto& lists = idle ? idle_ : waiting_;
    std::optional<Room> oldest;
    int64_t since = INT64_MAX;
    for (size_t i = 0; i < lists.size(); ++i) {
      const int64_t t = lists[i]->oldest_ns();
      if (t < since) {
        since = t;
        oldest = Room{i, idle};
      }
    }
    if (oldest) {
      evicting_.store(true);
      return oldest;
    }
  }
  // A connection closed between the caller's look and the pause.
  if (!Full()) Wake();
  return std::nullopt;
}

void ConnectionLimit::EvictOldest(Room room, size_t n) {
  // A list whose connections all turned busy, or refused, meanwhile lets
  // the acceptor pick again, as every close does.
  IdleList& list = room.idle ? *idle_[room.loop] : *waiting_[room.loop];
  list.EvictOldest(std::max<size_t>(n, 1));
  evicting_.store(false);
  Wake();
}

void ConnectionLimit::Wake() {
  if (!paused_.load() || !paused_.exchange(false)) return;
  if (!stopped_.load()) resume_();
}

}  // namespace tavrin::http
