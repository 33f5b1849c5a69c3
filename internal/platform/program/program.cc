#include "internal/platform/program/program.h"

#include <cstdlib>
#include <exception>

namespace tavrin::program {

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

void ListenerResult::Put(Status result) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Status> ListenerResult::WaitUnless(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return result_.has_value(); });
  return result_;
}

Status RunOnThread(const std::function<Status()>& body) {
  Status status;
  auto guarded = [&] {
    try {
      status = body();
    } catch (const std::exception& e) {
      status = Fail(Error(e.what()));
    }
  };
  try {
    thread::Thread(guarded).join();
  } catch (const std::exception& e) {
    status = Fail(Error(e.what()));
  }
  return status;
}

Result<std::unique_ptr<Stopper>> Stopper::Start() {
  std::unique_ptr<Stopper> stopper(new Stopper());
  auto catcher = signals::StopOnSignal::Start(stopper->source_);
  if (!catcher) return std::unexpected(std::move(catcher).error());
  stopper->catcher_ = std::move(*catcher);
  return stopper;
}

void Stopper::End() {
  source_.request_stop();
  if (catcher_) catcher_->Release();
}

Status ServeUntilStopped(http::Server& server, ListenerResult& listener, std::stop_token stop,
                         std::chrono::steady_clock::duration shutdown_timeout) {
  if (std::optional<Status> served = listener.WaitUnless(stop)) {
    if (!*served && served->error().Is(http::kServerClosed)) return OkStatus();
    return *served;
  }
  Status shutdown = server.Shutdown(std::chrono::steady_clock::now() + shutdown_timeout);
  if (!shutdown) {
    server.CloseNow();
    return shutdown;
  }
  return OkStatus();
}

}  // namespace tavrin::program
