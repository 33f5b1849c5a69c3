#include "internal/platform/http/acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <string_view>

#include "internal/platform/log/rate_limit.h"

namespace tavrin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Acceptor::Acceptor(const std::vector<std::unique_ptr<IoLoop>>& loops, ConnectionLimit& limit,
                   const log::Logger& logger, log::RateLimitedLine& faults,
                   const std::atomic<bool>& stopping, Admit admit)
    : loops_(loops),
      limit_(limit),
      logger_(logger),
      faults_(faults),
      accept_errors_(logger),
      stopping_(stopping),
      admit_(std::move(admit)),
      retry_timer_(loops.front()->ioc) {}

Acceptor::~Acceptor() {
  if (spare_ >= 0) ::close(spare_);
  if (reserve_ >= 0) ::close(reserve_);
}

namespace {

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Status Acceptor::Listen(const tcp::endpoint& endpoint, const std::string& listen) {
  auto fail = [&](std::string_view op, const error_code& ec) {
    error_code cec;
    if (acceptor_) acceptor_->close(cec);
    acceptor_.reset();
    return Fail(Error("listen tcp " + listen + ": " + std::string(op) + ": " + ec.message()));
  };
  error_code ec;
  acceptor_.emplace(loops_.front()->ioc);
  acceptor_->open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor_->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // A shed client is accepted synchronously: with the queue empty by then,
  // that accept must fail rather than wait.
  acceptor_->non_blocking(true, ec);
  if (ec) return fail("fcntl", ec);
  if (reserve_ < 0) reserve_ = OpenSpare();
  if (spare_ < 0) spare_ = OpenSpare();
  port_ = acceptor_->local_endpoint(ec).port();
  return OkStatus();
}

void Acceptor::Start() {
  asio::post(loops_.front()->ioc, [this] { Accept(); });
}

void Acceptor::Resume() { Start(); }

void Acceptor::Close() {
  asio::post(loops_.front()->ioc, [this] {
    error_code ec;
    if (acceptor_) acceptor_->close(ec);
    retry_timer_.cancel();
  });
}

void Acceptor::Accept() {
  if (stopping_.load()) return;
  if (limit_.Full()) return AwaitClientAtCap();
  IoLoop& target = *loops_[next_loop_++ % loops_.size()];
  acceptor_->async_accept(target.ioc, [this, &target](const error_code& ec, tcp::socket socket) {
    if (stopping_.load() || ec == asio::error::operation_aborted) return;
    if (ec) return RetryAccept(ec);
    retry_delay_ = std::chrono::milliseconds(0);
    Take(std::move(socket), target);
    // The clients already in the queue are taken in this turn: a burst of
    // connections, or clients let in at the cap together, then cost one
    // pass through the loop, not one each, and the queue drains before the
    // kernel starts dropping new ones. Any failure is left to the
    // asynchronous accept, which handles it.
    for (int i = 1; i < kAcceptBatch && !stopping_.load() && !limit_.Full(); ++i) {
      IoLoop& next = *loops_[next_loop_ % loops_.size()];
      error_code aec;
      tcp::socket more = acceptor_->accept(next.ioc, aec);
      if (aec) break;
      ++next_loop_;
      Take(std::move(more), next);
    }
    Accept();
  });
}

// The connection is set up on its own loop: this thread, which every
// client passes through, only accepts and counts, so that a burst of
// connections drains from the listen queue before the kernel drops more.
void Acceptor::Take(tcp::socket socket, IoLoop& target) {
  auto drop = [this](const std::exception& e) {
    // That client is dropped (its socket and slot with it); the next is
    // accepted as usual.
    faults_.Print([&] { return std::string("http: accept error: ") + e.what(); });
  };
  try {
    asio::post(target.ioc, [this, drop, &target, socket = std::move(socket),
                            slot = limit_.Take()]() mutable {
      try {
        error_code oec;
        socket.set_option(tcp::no_delay(true), oec);
        admit_(std::move(socket), target, std::move(slot));
      } catch (const std::exception& e) {
        drop(e);
      }
    });
  } catch (const std::exception& e) {
    drop(e);
  }
}

void Acceptor::RetryAccept(const error_code& ec) {
  if ((ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system) &&
      ShedWaitingClient()) {
    accept_errors_.Print(
        [&] { return "http: Accept error: " + ec.message() + "; closed the waiting client"; });
    return Accept();
  }
  // Short, so that a freed descriptor soon serves the waiting client.
  retry_delay_ = retry_delay_.count() == 0
                     ? std::chrono::milliseconds(5)
                     : std::min(retry_delay_ * 2, std::chrono::milliseconds(50));
  accept_errors_.Print([&] {
    return "http: Accept error: " + ec.message() + "; retrying in " +
           std::to_string(retry_delay_.count()) + "ms";
  });
  retry_timer_.expires_after(retry_delay_);
  retry_timer_.async_wait([this](const error_code& tec) {
    if (!tec && !stopping_.load()) Accept();
  });
}

bool Acceptor::RetakeSpare() {
  if (spare_ >= 0) return true;
  spare_ = reserve_ >= 0 ? ::fcntl(reserve_, F_DUPFD_CLOEXEC, 0) : OpenSpare();
  return spare_ >= 0;
}

// Other threads (a store, a database client) open files too and may take
// a number freed for even a moment. The shed client's number becomes the
// spare in one step (dup3 closes the client and fills the number from the
// reserve); if the spare's number was taken before the accept, the reserve
// is given up as well, and the shut client's socket then holds its place.
bool Acceptor::ShedWaitingClient() {
  if (!RetakeSpare()) return false;
  error_code ec;
  tcp::socket shed(acceptor_->get_executor());
  for (int* given : {&spare_, &reserve_}) {
    if (*given < 0) continue;
    ::close(*given);
    *given = -1;
    shed = acceptor_->accept(ec);
    if (ec != asio::error::no_descriptors && ec != std::errc::too_many_files_open_in_system) break;
  }
  if (ec) {
    RetakeSpare();
    return false;
  }
  const int fd = shed.release(ec);
  if (ec) return RetakeSpare();
  if (reserve_ >= 0 && ::dup3(reserve_, fd, O_CLOEXEC) >= 0) {
    spare_ = fd;
    return true;
  }
  ::shutdown(fd, SHUT_RDWR);
  if (reserve_ < 0) {
    reserve_ = fd;
  } else {
    ::close(fd);
  }
  RetakeSpare();
  return true;
}

// Room is made only for a client that waits: until one comes, the
// connections that could make room stay.
void Acceptor::AwaitClientAtCap() {
  pollfd listener{acceptor_->native_handle(), POLLIN, 0};
  if (::poll(&listener, 1, 0) > 0) return MakeRoom();
  // This loop's reactor reports the next client: the edge cannot pass
  // unseen between the look above and the wait, on this one thread.
  acceptor_->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (stopping_.load() || ec == asio::error::operation_aborted) return;
    if (ec) return RetryAccept(ec);
    Accept();
  });
}

// The chosen connection is closed on its own loop; that close, or any other
// connection's close or turn to idle, resumes accepting.
// As many as wait, up to a batch: one hand-off to the evicting loop and one
// back then serve them all.
void Acceptor::MakeRoom() {
  std::optional<ConnectionLimit::Room> room = limit_.PauseAtCap();
  if (!room) return;
  const size_t n = std::clamp<size_t>(QueuedClients(), 1, kEvictBatch);
  asio::post(loops_[room->loop]->ioc, [this, r = *room, n] { limit_.EvictOldest(r, n); });
}

// Linux reports a listener's accept queue in TCP_INFO's unacked field; 1
// (someone waits: the listener was readable) where it cannot tell.
size_t Acceptor::QueuedClients() {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(acceptor_->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      info.tcpi_state != TCP_LISTEN) {
    return 1;
  }
  return info.tcpi_unacked;
}

}  // namespace tavrin::http
