// The relay scheduling of the public service: one scheduler visits the games
// in turn once a second and queues the due ones; eight workers run one relay
// cycle each for the games they take from the queue.
//
// A game is due when its relay worker is built and names a relay, it is not
// queued or in a cycle, and the tick is not earlier than its nextSync. The
// queue holds 32 games and is filled without waiting, so the scheduler never
// blocks on it. Safe for concurrent use as each function says.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>

#include "internal/central/service.h"
#include "internal/platform/context/context.h"

namespace tavrin::central {

inline constexpr size_t kQueueCapacity = 32;
inline constexpr int kWorkers = 8;
inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kCycleGap{3};
inline constexpr std::chrono::seconds kCycleTimeout{15};
inline constexpr int kDeliveriesPerCycle = 10;

// Games waiting for a worker. Safe for concurrent use.
class GameQueue {
 public:
  explicit GameQueue(size_t capacity = kQueueCapacity) : capacity_(capacity) {}
  // False at once when full.
  bool TryPush(tenant* t);
  // The oldest game; nullptr once `ctx` has ended.
  tenant* Pop(const Context& ctx);
  size_t size();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<tenant*> games_;  // guarded by mu_
};

// One tick at time `tick`: visits at most games.size() games from *position
// on, moving the position past each visited one, and queues the due ones.
// The first full queue ends the visits; that game stays not working and is
// the last visited at the next tick. Takes each visited game's mu (and so
// waits for a build under way). The caller is the one scheduler.
void VisitDue(std::span<tenant* const> games, size_t* position, SteadyTime tick, GameQueue& queue);

// A cycle of `t` has ended at `now`: it may be taken again from now + 3 s.
void EndCycle(tenant& t, SteadyTime now);

}  // namespace tavrin::central
