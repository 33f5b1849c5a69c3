/*
 * Catches SIGINT and SIGTERM through an asio signal_set served by one io_context thread. The first
 * delivery requests stop on the source, and the handler re-arms itself so that later deliveries
 * are absorbed. Release posts the clearing and cancelling onto that same thread, waits for them,
 * then joins it, so the flag and the set are only ever touched there.
 */
#include "internal/platform/signals/signals.h"

#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <future>
#include <mutex>
#include <string>

#include "internal/platform/thread/thread.h"

namespace tavrin::signals {

namespace asio = boost::asio;

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

struct StopOnSignal::Impl {
  explicit Impl(std::stop_source s) : source(std::move(s)), set(io) {}

  void Arm() {
    set.async_wait([this](const boost::system::error_code& ec, int) {
      // A signal caught before Release may complete after it: no re-arming then.
      if (ec || released_on_thread) return;
      source.request_stop();
      Arm();  // repeats are absorbed until released
    });
  }

  std::stop_source source;
  asio::io_context io;
  asio::signal_set set;
  tavrin::thread::Thread thread;
  std::once_flag released;
  bool released_on_thread = false;  // touched only on `thread`
};

StopOnSignal::StopOnSignal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StopOnSignal>> StopOnSignal::Start(std::stop_source source) {
  auto impl = std::make_unique<Impl>(std::move(source));
  boost::system::error_code ec;
  impl->set.add(SIGINT, ec);
  // SIGTERM is added only when adding SIGINT succeeded, so `ec` reports the first failure.
  if (!ec) impl->set.add(SIGTERM, ec);
  if (ec) return Fail(Error("catch signals: " + ec.message()));
  impl->Arm();
  Impl* raw = impl.get();
  // The thread gets a raw pointer, and the Impl outlives it because Release joins the thread
  // before impl_ is destroyed.
  raw->thread = thread::Thread([raw] { raw->io.run(); });
  return std::unique_ptr<StopOnSignal>(new StopOnSignal(std::move(impl)));
}

void StopOnSignal::Release() {
  std::call_once(impl_->released, [this] {
    Impl* impl = impl_.get();
    std::promise<void> done;
    asio::post(impl->io, [impl, &done] {
      impl->released_on_thread = true;
      boost::system::error_code ec;
      // Removing the last registration restores SIG_DFL.
      impl->set.clear(ec);
      impl->set.cancel(ec);
      done.set_value();
    });
    // Once the set is cleared and cancelled and the handler has seen the flag, no wait is pending
    // and io.run runs out of work, which lets the join below return.
    done.get_future().wait();
    impl->thread.join();
  });
}

StopOnSignal::~StopOnSignal() { Release(); }

}  // namespace tavrin::signals
