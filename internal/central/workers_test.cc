#include "internal/central/workers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::central {
namespace {

using namespace std::chrono_literals;

const SteadyTime kT = SteadyTime{} + 1000s;

// Games built (or not) with a relay URL (or none). No database: the
// scheduler reads only the relay worker's settings.
class SchedulerTest : public ::testing::Test {
 protected:
  tenant& Add(bool built, std::string relay_url = "https://relay.example") {
    config::CentralGame entry;
    entry.Config.Game.ID = "g" + std::to_string(games_.size());
    auto t = std::make_unique<tenant>(std::move(entry));
    if (built) {
      sync::Worker w;
      w.Config.RelayURL = std::move(relay_url);
      t->worker = std::make_shared<const sync::Worker>(std::move(w));
    }
    games_.push_back(std::move(t));
    list_.push_back(games_.back().get());
    return *games_.back();
  }

  // Everything queued, in order.
  static std::vector<std::string> Drain(GameQueue& q) {
    std::vector<std::string> ids;
    while (q.size() > 0) ids.push_back(q.Pop(Context())->config.Config.Game.ID);
    return ids;
  }

  std::vector<std::unique_ptr<tenant>> games_;
  std::vector<tenant*> list_;
};

TEST_F(SchedulerTest, QueuesOnlyDueGames) {
  Add(true);                      // g0: due
  Add(false);                     // g1: API not built
  Add(true, "");                  // g2: no relay
  Add(true).working = true;       // g3: queued or in a cycle
  Add(true).nextSync = kT + 1ms;  // g4: not yet
  Add(true).nextSync = kT;        // g5: due at its time exactly
  GameQueue q;
  size_t position = 0;
  VisitDue(list_, &position, kT, q);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"g0", "g5"}));
  EXPECT_TRUE(games_[0]->working);
  EXPECT_TRUE(games_[5]->working);
  EXPECT_FALSE(games_[1]->working);
  EXPECT_EQ(position, 0u);  // all six visited, wrapped
}

TEST_F(SchedulerTest, FullQueueEndsTheTickAndTheNextBeginsAfterThatGame) {
  for (int i = 0; i < 4; ++i) Add(true);
  GameQueue q(2);
  size_t position = 0;
  VisitDue(list_, &position, kT, q);
  EXPECT_EQ(position, 3u);
  EXPECT_FALSE(games_[2]->working);  // found the queue full
  EXPECT_FALSE(games_[3]->working);  // not visited
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"g0", "g1"}));

  // g0 and g1 still in their cycles: the next tick takes g3, then g2 last.
  VisitDue(list_, &position, kT + 1s, q);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"g3", "g2"}));
}

TEST_F(SchedulerTest, OneCycleAtATimeAndTheNextThreeSecondsAfterItEnded) {
  tenant& g = Add(true);
  GameQueue q;
  size_t position = 0;
  VisitDue(list_, &position, kT, q);
  ASSERT_EQ(Drain(q).size(), 1u);
  // Still in its cycle ten ticks later: never queued twice.
  VisitDue(list_, &position, kT + 10s, q);
  EXPECT_EQ(q.size(), 0u);

  EndCycle(g, kT + 10500ms);
  EXPECT_FALSE(g.working);
  VisitDue(list_, &position, kT + 13s, q);
  EXPECT_EQ(q.size(), 0u);
  VisitDue(list_, &position, kT + 13500ms, q);
  EXPECT_EQ(Drain(q).size(), 1u);
}

TEST_F(SchedulerTest, QueueRefusesWhenFullAndPopEndsWithTheContext) {
  tenant& a = Add(true);
  GameQueue q(1);
  EXPECT_TRUE(q.TryPush(&a));
  EXPECT_FALSE(q.TryPush(&a));
  EXPECT_EQ(q.Pop(Context()), &a);

  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  EXPECT_EQ(q.Pop(ctx), nullptr);
  EXPECT_EQ(q.Pop(Context().WithTimeout(1ms)), nullptr);
}

}  // namespace
}  // namespace tavrin::central
