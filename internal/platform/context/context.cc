#include "internal/platform/context/context.h"

#include <mutex>
#include <vector>

namespace tavrin {

const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Keeps the ancestors alive while the links below can still fire.
  std::shared_ptr<State> parent;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;
};

std::shared_ptr<Context::State> Context::NewChild() const {
  auto child = std::make_shared<State>();
  if (state_) {
    child->deadline = state_->deadline;
    child->parent = state_;
    std::stop_source src = child->source;
    child->links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        state_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); })));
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
  std::stop_source src = child->source;
  child->links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(token), std::function<void()>([src]() mutable { src.request_stop(); })));
  return Context(std::move(child));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto child = NewChild();
  std::stop_source src = child->source;
  return {Context(std::move(child)), [src]() mutable { src.request_stop(); }};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

Status Context::Err() const {
  if (!state_) return OkStatus();
  if (state_->source.stop_requested()) return Fail(kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(kDeadlineExceeded);
  return OkStatus();
}

}  // namespace tavrin
