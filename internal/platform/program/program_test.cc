/*
 * Tests the program helpers one at a time: the open-file limit inside a forked child,
 * ListenerResult with either a stop or a result first, Task's stop-then-join ending, RunOnThread's
 * thread, result and exception handling, Deferred's reverse order, Finish's exit status and error
 * line, and ServeUntilStopped against a real server on a loopback port. Each test builds its own
 * objects, so no test depends on another having run first.
 */
#include "internal/platform/program/program.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/platform/http/router.h"
#include "internal/platform/log/log.h"
#include "internal/platform/testing/deep_json.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/platform/time/time.h"

namespace tavrin::program {
namespace {

// In a child: the test process keeps its own limit.
TEST(RaiseOpenFileLimitTest, SoftLimitRisesToTheHardOne) {
  // The hard limit read here is the value that the child's raised soft limit must reach.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The child lowers the soft limit to 32, so the hard limit has to sit well above that for the
  // rise to show; the test skips below 64.
  if (lim.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // The limit is changed only in a forked child, so the test process and the tests after this one
  // keep the limit they started with.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Each failure in the child exits with its own status (2 when setting fails, 3 when reading
  // fails, 1 when the limits are wrong), so the parent's one check covers them all; _exit skips
  // the test framework's exit handlers in the child.
  if (pid == 0) {
    rlimit low = lim;
    low.rlim_cur = 32;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    RaiseOpenFileLimit();
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) ::_exit(3);
    ::_exit(now.rlim_cur == lim.rlim_max && now.rlim_max == lim.rlim_max ? 0 : 1);
  }
  int status = 0;
  // The parent reaps the child and passes only on a normal exit with status 0; death by a signal
  // or any other status fails the test.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ListenerResultTest, StopFirstGivesNothingAndResultFirstGivesIt) {
  ListenerResult stopped;
  std::stop_source stop;
  // The stop is requested before the wait, so WaitUnless must return at once with nothing, even
  // though no result is ever put.
  stop.request_stop();
  EXPECT_FALSE(stopped.WaitUnless(stop.get_token()).has_value());

  ListenerResult failed;
  // The result is put before anyone waits and stays queued until it is read; the token is never
  // stopped, so only the result can end the wait.
  failed.Put(Fail(Error("bind failed")));
  std::optional<Status> got = failed.WaitUnless(std::stop_source().get_token());
  // The outer optional says a result came; the inner Status carries the listener's failure and its
  // message unchanged.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "bind failed");
}

TEST(TaskTest, EndingStopsThenJoins) {
  std::stop_source stop;
  std::atomic<bool> returned = false;
  {
    // The body spins until the stop is requested, and only the stop callback requests it, so a
    // destructor that joined before calling stop would hang here.
    Task task(
        [&] {
          while (!stop.stop_requested()) std::this_thread::yield();
          returned = true;
        },
        [&] { stop.request_stop(); });
  }
  // The destructor joined the thread, so the body's write to `returned` is complete when it is
  // read here.
  EXPECT_TRUE(returned);
}

TEST(RunOnThreadTest, GivesTheBodysResultFromAnotherThread) {
  const std::thread::id caller = std::this_thread::get_id();
  // It starts as the caller's id, so a body that never ran leaves the inequality below failing.
  std::thread::id ran_on = caller;
  ASSERT_OK(RunOnThread([&] {
    ran_on = std::this_thread::get_id();
    return OkStatus();
  }));
  EXPECT_NE(ran_on, caller);

  // A failing body's error passes through RunOnThread with its message intact.
  const Status failed = RunOnThread([] { return Fail(Error("load config: bad")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "load config: bad");

  // An exception thrown on the body's thread comes back as a failure whose message is the
  // exception's text.
  const Status thrown = RunOnThread([]() -> Status { throw std::runtime_error("no thread"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "no thread");
}

// The tasks (relay and enrollment workers, the listener) and the program's
// own thread, which parses the configuration, read the deepest JSON.
TEST(RunOnThreadTest, TasksAndTheProgramThreadReadDeepJSON) {
  // `small` stays alive across both reads below, so the task and the RunOnThread body both run
  // while its setting is in force.
  testutil::SmallDefaultStack small;
  std::string in_task;
  {
    // A null stop is allowed here: the body ends on its own, so the destructor only joins.
    Task task([&] { in_task = testutil::ReadDeepJSON(); }, nullptr);
  }
  EXPECT_EQ(in_task, "ok");
  std::string in_program;
  ASSERT_OK(RunOnThread([&] {
    in_program = testutil::ReadDeepJSON();
    return OkStatus();
  }));
  EXPECT_EQ(in_program, "ok");
}

TEST(DeferredTest, StepsRunInReverseOrder) {
  std::string order;
  {
    Deferred first([&] { order += "1"; });
    Deferred second([&] { order += "2"; });
  }
  // Locals are destroyed in reverse order of declaration, so "2" is appended before "1".
  EXPECT_EQ(order, "21");
}

TEST(FinishTest, ExitStatusAndOneErrorLine) {
  // A fixed clock makes the timestamp in the logged line the same on every run.
  const FakeClock clock = FakeClock::AtUnixSeconds(1700000000);
  const struct {
    const char* name;
    std::function<Status()> run;
    int want;
    std::vector<std::string> lines;
  } cases[] = {
      {"success", [] { return OkStatus(); }, 0, {}},
      {"error",
       [] { return Status(Fail(Error("bind: in use"))); },
       1,
       {"2023/11/14 22:13:20 ERROR x stopped error=\"bind: in use\""}},
      {"start-up throws",
       []() -> Status {
         // Its message begins with "start thread" and goes on with text from the system, so this
         // case checks only the prefix of the line.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "start thread");
       },
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    // A fresh sink for each case keeps one case's lines out of the next case's check.
    const log::Logger logger(sink, clock);
    EXPECT_EQ(Finish(logger, "x stopped", c.run), c.want);
    // Cases with a known full line, or with no line at all, compare every line; the thrown case
    // has a system-dependent tail, so it checks that there is exactly one line and what it starts
    // with.
    if (c.want == 0 || !c.lines.empty()) {
      EXPECT_EQ(sink.Lines(), c.lines);
    } else {
      ASSERT_EQ(sink.Lines().size(), 1u);
      EXPECT_TRUE(
          sink.Lines()[0].starts_with("2023/11/14 22:13:20 ERROR x stopped error=\"start thread"))
          << sink.Lines()[0];
    }
  }
}

// Builds a real server on a loopback address with one I/O thread for each test; the router has no
// routes, since only starting, serving and shutting down are exercised.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Options o;
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    o.listen = "127.0.0.1:0";
    o.io_threads = 1;
    auto server = http::Server::New(o, router_, logger_);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  http::Router router_;
  log::CaptureSink sink_;
  log::Logger logger_{sink_};
  std::unique_ptr<http::Server> server_;
};

TEST_F(ServeTest, StopShutsDownAndIsSuccess) {
  ListenerResult listener;
  std::stop_source stop;
  // The task has no stop callback: its join at the end of the test returns only because
  // ServeUntilStopped has already shut the server down and Serve has returned.
  Task listener_task([&] { listener.Put(server_->Serve()); }, nullptr);
  // The stop is already requested, so ServeUntilStopped takes the shutdown path at once.
  stop.request_stop();
  ASSERT_OK(ServeUntilStopped(*server_, listener, stop.get_token(), std::chrono::seconds(5)));
}

TEST_F(ServeTest, ListenerFailureIsReturnedAndClosedIsSuccess) {
  ListenerResult failed;
  // The result is queued and the token is never stopped, so the listener's end wins and its error
  // comes back unchanged.
  failed.Put(Fail(Error("address in use")));
  Status got =
      ServeUntilStopped(*server_, failed, std::stop_source().get_token(), std::chrono::seconds(5));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "address in use");

  ListenerResult closed;
  // A listener that ends with kServerClosed counts as a normal end, which gives success.
  closed.Put(Fail(http::kServerClosed));
  ASSERT_OK(
      ServeUntilStopped(*server_, closed, std::stop_source().get_token(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tavrin::program
