#include "internal/platform/http/budget.h"

#include <cassert>
#include <utility>

namespace tavrin::http {

struct BodyBudget::Loop {
  using List = boost::intrusive::list<BudgetWaiter, boost::intrusive::constant_time_size<false>>;
  // Apart, so that a large ask at the front never holds up a small one the
  // share could serve.
  List small, large;
  // Set by the one whose wake is on its way, cleared by Resume before it
  // looks: a release after that look wakes the loop again.
  std::atomic<bool> wake_posted{false};
  std::atomic<bool> has_waiters{false};

  void NoteEmpty() {
    if (small.empty() && large.empty()) has_waiters.store(false);
  }
};

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool Charge::TryGrow(size_t n, bool small) {
  if (n == 0) return true;
  if (!budget_ || !budget_->Take(n, small)) return false;
  bytes_ += n;
  return true;
}

void Charge::Shrink(size_t keep) {
  if (bytes_ <= keep) return;
  const size_t n = bytes_ - keep;
  bytes_ = keep;
  budget_->Give(n);
}

BodyBudget::BodyBudget(size_t limit, size_t loops, std::function<void(size_t)> wake)
    : limit_(limit), large_limit_(limit - limit / 8), wake_(std::move(wake)) {
  assert(limit >= 4 * kSmallBody);
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
}

BodyBudget::~BodyBudget() = default;

bool BodyBudget::Take(size_t n, bool small) {
  const size_t cap = small ? limit_ : large_limit_;
  size_t cur = used_.load();
  do {
    if (n > cap || cur > cap - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  const size_t now = cur + n;
  for (size_t peak = peak_.load(std::memory_order_relaxed);
       now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed);) {
  }
  return true;
}

void BodyBudget::Give(size_t n) {
  used_.fetch_sub(n);
  if (waiting_.load() > 0) Wake();
}

void BodyBudget::Wake() {
  for (size_t i = 0; i < loops_.size(); ++i) {
    Loop& l = *loops_[i];
    if (l.has_waiters.load() && !l.wake_posted.exchange(true)) wake_(i);
  }
}

bool BodyBudget::GrowOrWait(size_t loop, Charge& charge, size_t n, bool small, BudgetWaiter& w) {
  Loop& l = *loops_[loop];
  Loop::List& list = small ? l.small : l.large;
  // Those already waiting go first, or a stream of asks could starve an
  // earlier one for ever.
  const bool first = list.empty();
  if (first && charge.TryGrow(n, small)) return true;
  w.charge_ = &charge;
  w.want_ = n;
  w.small_ = small;
  w.loop_ = loop;
  list.push_back(w);
  l.has_waiters.store(true);
  waiting_.fetch_add(1);
  // Counted before this second look: a Give between the first look and the
  // count sees the count, or this look sees its bytes.
  if (first && charge.TryGrow(n, small)) {
    w.unlink();
    waiting_.fetch_sub(1);
    l.NoteEmpty();
    return true;
  }
  return false;
}

void BodyBudget::Cancel(BudgetWaiter& w) {
  if (!w.is_linked()) return;
  w.unlink();
  waiting_.fetch_sub(1);
  loops_[w.loop_]->NoteEmpty();
  // One that leaves the front may let those behind it go.
  Wake();
}

void BodyBudget::Resume(size_t loop) {
  Loop& l = *loops_[loop];
  l.wake_posted.store(false);
  for (Loop::List* list : {&l.small, &l.large}) {
    while (!list->empty()) {
      BudgetWaiter& w = list->front();
      if (!w.charge_->TryGrow(w.want_, w.small_)) break;
      list->pop_front();
      waiting_.fetch_sub(1);
      l.NoteEmpty();
      w.Granted();  // may ask again: it then queues behind the rest
    }
  }
}

size_t BodyBudget::TakePeak() { return peak_.exchange(used_.load(), std::memory_order_relaxed); }

}  // namespace tavrin::http
