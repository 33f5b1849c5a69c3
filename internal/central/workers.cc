#include "internal/central/workers.h"

namespace tavrin::central {

bool GameQueue::TryPush(tenant* t) {
  {
    std::lock_guard lock(mu_);
    if (games_.size() >= capacity_) return false;
    games_.push_back(t);
  }
  cv_.notify_one();
  return true;
}

tenant* GameQueue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [this] { return !games_.empty(); }) || ctx.Done()) return nullptr;
  tenant* t = games_.front();
  games_.pop_front();
  return t;
}

size_t GameQueue::size() {
  std::lock_guard lock(mu_);
  return games_.size();
}

void VisitDue(std::span<tenant* const> games, size_t* position, SteadyTime tick, GameQueue& queue) {
  const size_t n = games.size();
  for (size_t visited = 0; visited < n; ++visited) {
    tenant& t = *games[*position % n];
    std::unique_lock lock(t.mu);
    *position = (*position + 1) % n;
    const bool due = t.worker != nullptr && !t.worker->Config.RelayURL.empty() && !t.working &&
                     tick >= t.nextSync;
    if (!due) continue;
    t.working = true;
    lock.unlock();
    if (!queue.TryPush(&t)) {
      lock.lock();
      t.working = false;
      return;
    }
  }
}

void EndCycle(tenant& t, SteadyTime now) {
  std::lock_guard lock(t.mu);
  t.working = false;
  t.nextSync = now + kCycleGap;
}

void Service::startWorkers() {
  queue_ = std::make_unique<GameQueue>(kQueueCapacity);
  for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { RunWorker(); });
  threads_.emplace_back([this] { RunScheduler(); });
}

void Service::RunScheduler() {
  std::mutex mu;
  std::condition_variable_any cv;
  // Sleeps until `at` or the end of the service; false at the end.
  auto wait_until = [&](SteadyTime at) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, ctx_.StopToken(), at, [] { return false; });
    return !ctx_.Done();
  };
  size_t position = 0;
  SteadyTime next = std::chrono::steady_clock::now() + kTick;
  bool pending = false;  // a tick that fell due during the last visits
  SteadyTime tick{};
  while (!ctx_.Done()) {
    if (pending) {
      pending = false;
    } else {
      if (!wait_until(next)) return;
      tick = next;
      next += kTick;
    }
    VisitDue(order_, &position, tick, *queue_);
    // As a ticker with room for one tick: the first tick that fell due
    // during the visits is served at once, later missed ones are dropped.
    const SteadyTime now = std::chrono::steady_clock::now();
    if (next <= now) {
      pending = true;
      tick = next;
      while (next <= now) next += kTick;
    }
  }
}

void Service::RunWorker() {
  while (tenant* t = queue_->Pop(ctx_)) {
    RunCycle(*t);
    EndCycle(*t, std::chrono::steady_clock::now());
  }
}

void Service::RunCycle(tenant& t) {
  const Context cycle = ctx_.WithTimeout(kCycleTimeout);
  if (ReadRegistry(cycle, t) != RegistryView::kServe) return;
  std::shared_ptr<const sync::Worker> worker;
  {
    std::lock_guard lock(t.mu);
    worker = t.worker;
  }
  // A failed pull changes nothing a delivery needs; the worker reports it.
  (void)worker->PullCodes(cycle);
  for (int i = 0; i < kDeliveriesPerCycle && !cycle.Done(); ++i) {
    if (!worker->Deliver(cycle)) break;
  }
}

}  // namespace tavrin::central
