#include "internal/platform/context/context.h"

#include <mutex>

namespace tavrin {

const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

namespace {
using Link = std::stop_callback<std::function<void()>>;

std::unique_ptr<Link> Forward(std::stop_token from, std::stop_source to) {
  return std::make_unique<Link>(std::move(from),
                                std::function<void()>([to]() mutable { to.request_stop(); }));
}
}  // namespace

// Cancellation is read through `parent` (Err walks up), so a child costs no
// callback on its parent's stop state until someone asks for its token: a
// request context that nothing waits on never touches the server-wide
// source, whose lock every connection would otherwise share.
struct Context::State {
  // Keeps the ancestors alive while `from_parent` can still fire.
  std::shared_ptr<State> parent;
  // Only cancellable nodes have a source; a deadline-only child's token is
  // its parent's.
  std::stop_source source{std::nostopstate};
  std::optional<Clock::time_point> deadline;
  std::once_flag linked;
  std::unique_ptr<Link> from_parent;           // made once, by Token
  std::unique_ptr<Link> from_token;            // WithStopToken's
  std::shared_ptr<std::atomic<int>> sleepers;  // WithSleepers'; else the parent's

  std::stop_token Token() {
    if (!source.stop_possible()) return parent ? parent->Token() : std::stop_token();
    if (parent) {
      std::call_once(linked, [this] {
        std::stop_token up = parent->Token();
        if (up.stop_possible()) from_parent = Forward(std::move(up), source);
      });
    }
    return source.get_token();
  }
};

std::shared_ptr<Context::State> Context::NewChild() const {
  auto child = std::make_shared<State>();
  if (state_) {
    child->deadline = state_->deadline;
    child->parent = state_;
  }
  return child;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = NewChild();
  if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
  return Context(std::move(child));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithStopToken(std::stop_token token) const {
  auto child = NewChild();
  child->source = std::stop_source();
  child->from_token = Forward(std::move(token), child->source);
  return Context(std::move(child));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto child = NewChild();
  child->source = std::stop_source();
  std::stop_source src = child->source;
  return {Context(std::move(child)), [src]() mutable { src.request_stop(); }};
}

Context Context::WithSleepers(std::shared_ptr<std::atomic<int>> sleepers) const {
  auto child = NewChild();
  child->sleepers = std::move(sleepers);
  return Context(std::move(child));
}

std::atomic<int>* Context::Sleepers() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->sleepers) return s->sleepers.get();
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->Token();
}

Status Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->source.stop_requested()) return Fail(kCanceled);
  }
  if (state_ && state_->deadline && Clock::now() >= *state_->deadline) {
    return Fail(kDeadlineExceeded);
  }
  return OkStatus();
}

}  // namespace tavrin
