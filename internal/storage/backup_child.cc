// A backup in a process of its own, for the tests that kill one half-way:
// backup_child SOURCE DESTINATION opens the store at SOURCE (game "g") and
// writes its snapshot to DESTINATION; the failure's text goes to standard
// error with exit status 1.
//
// Linked with --wrap=link and --wrap=flock, so that a test can reach the
// moments it needs without racing for them: TAVRIN_TEST_AT_LINK=hold writes
// "held" on standard output and waits to be killed before the link;
// TAVRIN_TEST_AT_LINK=kill links, then dies at once, before the unlink;
// TAVRIN_TEST_AT_FLOCK=stop stops the process (SIGSTOP) before every lock.
// TAVRIN_TEST_UID=N, when run as root, gives up root for user N once the
// store is open, so that file permissions bind the backup.

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/storage/sqlite_store.h"

extern "C" int __real_link(const char* from, const char* to);

extern "C" int __wrap_link(const char* from, const char* to) {
  const char* at = std::getenv("TAVRIN_TEST_AT_LINK");
  const std::string_view mode = at == nullptr ? "" : at;
  if (mode == "hold") {
    if (::write(STDOUT_FILENO, "held\n", 5) != 5) std::abort();
    for (;;) ::pause();
  }
  const int rc = __real_link(from, to);
  if (mode == "kill" && rc == 0) ::raise(SIGKILL);
  return rc;
}

extern "C" int __real_flock(int fd, int operation);

extern "C" int __wrap_flock(int fd, int operation) {
  const char* at = std::getenv("TAVRIN_TEST_AT_FLOCK");
  if (at != nullptr && std::string_view(at) == "stop") ::raise(SIGSTOP);
  return __real_flock(fd, operation);
}

int main(int argc, char** argv) {
  using namespace tavrin;
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::fputs("usage: backup_child SOURCE DESTINATION\n", stderr);
    return 2;
  }
  auto db = storage::Open(Context().WithTimeout(60s), argv[1], "g");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  if (const char* uid = std::getenv("TAVRIN_TEST_UID"); uid != nullptr && ::geteuid() == 0) {
    const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
    if (::setgid(id) != 0 || ::setuid(id) != 0) {
      std::perror("setuid");
      return 1;
    }
  }
  const Status st = storage::Backup(Context().WithTimeout(300s), **db, argv[2]);
  (*db)->Close();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
