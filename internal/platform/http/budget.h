// The one budget of request-body bytes a server holds ahead of its handlers.
//
// Every body byte the server reads before a handler takes it (the read
// ahead of a blocking handler, a handler's on-demand read on its way across)
// is covered by a Charge first; a read that finds the budget spent is not
// started: the connection waits, its socket unread and its deadlines
// running, until a Charge gives bytes back. Bodies that stay small (declared
// or read so far at most kSmallBody bytes) may use the whole budget; larger
// ones stop an eighth short of it, so that while uploads hold what they can,
// the small requests that make up most traffic are still read and served.
//
// Every budgeted byte is given back exactly once: `used_` grows only in
// TryGrow, by the amount a Charge then adds to its own `bytes_`, and shrinks
// only where a Charge subtracts from `bytes_` (Shrink, Release); `bytes_` is
// owned by one Charge at a time (moves leave the source empty) and the
// destructor releases what is left, so the sum of live Charges equals
// `used_` at every moment. A waiter asks for bytes but holds none until it
// is granted: granting moves them into its Charge under the same rule.
//
// Threads: TryGrow, Shrink and Release are safe from any thread and take no
// lock (one compare-and-swap or one subtraction). Each I/O loop has its own
// list of waiters, touched only on that loop's thread (GrowOrWait, Cancel,
// Resume); a release with waiters anywhere calls `wake(loop)` for each loop
// that has some, at most once until that loop has resumed them.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace tavrin::http {

// Bodies up to this size draw on the share kept for small requests.
inline constexpr size_t kSmallBody = 64 * 1024;

class BodyBudget;

// Bytes held in the budget; empty when default-built. One owner at a time;
// its own methods are not for concurrent use, but any thread may own it.
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.bytes_ = 0;
  }
  Charge& operator=(Charge&& other) noexcept;
  ~Charge() { Release(); }

  // Adds `n` bytes when the budget has room for them now; `small`: the body
  // is at most kSmallBody bytes with them.
  bool TryGrow(size_t n, bool small);
  // Gives back what is held past `keep` bytes.
  void Shrink(size_t keep);
  void Release() { Shrink(0); }
  size_t bytes() const { return bytes_; }

 private:
  friend class BodyBudget;
  explicit Charge(BodyBudget* budget) : budget_(budget) {}
  BodyBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

// A read waiting for bytes; lives on one loop.
class BudgetWaiter : public boost::intrusive::list_base_hook<
                         boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  // On the waiter's loop, once its Charge holds the bytes it asked for.
  virtual void Granted() = 0;

 protected:
  ~BudgetWaiter() = default;

 private:
  friend class BodyBudget;
  Charge* charge_ = nullptr;
  size_t want_ = 0;
  size_t loop_ = 0;
  bool small_ = false;
};

class BodyBudget {
 public:
  // `limit` bytes in all (at least 4 * kSmallBody); `loops` waiter lists;
  // `wake(loop)` must make Resume(loop) run on that loop's thread later (a
  // post), never at once on the caller's.
  BodyBudget(size_t limit, size_t loops, std::function<void(size_t)> wake);
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  Charge NewCharge() { return Charge(this); }

  // On loop `loop`'s thread: grows `charge` by `n` now (true), or lists `w`
  // to be granted that much later, in order of asking (false). `w` must not
  // be waiting already; `charge` must outlive the wait.
  bool GrowOrWait(size_t loop, Charge& charge, size_t n, bool small, BudgetWaiter& w);
  // On `w`'s loop: it waits no more; nothing when it was not waiting.
  void Cancel(BudgetWaiter& w);
  // On loop `loop`'s thread, after `wake(loop)`: grants its waiters in order
  // while the budget has room for each.
  void Resume(size_t loop);

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The most `used` has been since the last call; resets it to `used`.
  size_t TakePeak();

 private:
  friend class Charge;
  struct Loop;

  bool Take(size_t n, bool small);
  void Give(size_t n);
  void Wake();

  const size_t limit_;
  const size_t large_limit_;  // what bodies past kSmallBody may use
  std::function<void(size_t)> wake_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
  // Listed waiters on every loop: a Give that reads 0 here has no one to
  // wake, since a waiter is counted before it tries the budget once more.
  std::atomic<size_t> waiting_{0};
};

}  // namespace tavrin::http
