// A server for server_test to run in a process of its own, under an
// open-file limit the test must not impose on itself.
//
// Usage: server_test_child FILES RESERVED. Sets RLIMIT_NOFILE (soft and
// hard) to FILES, serves GET /hello on a worker on 127.0.0.1:0 with
// `reserved_files` RESERVED, and prints the port on a line. Then reads
// commands, one a line, answering each on a line: "hoard" takes every free
// descriptor ("hoarded N"), "free" gives them back ("freed"). Ends at the
// end of its input. The server's own lines go to standard error.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/thread/thread.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc != 3) return 2;
  const rlim_t files = std::strtoul(argv[1], nullptr, 10);
  rlimit lim{files, files};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 3;

  log::FdSink sink(STDERR_FILENO);
  const log::Logger logger(sink);
  http::Router router;
  if (!router.Handle("GET", "/hello",
                     [](http::Request&) { return http::TextResponse(200, "hello"); })) {
    return 4;
  }
  http::Options o;
  o.listen = "127.0.0.1:0";
  o.io_threads = 2;
  o.reserved_files = std::strtoul(argv[2], nullptr, 10);
  auto server = http::Server::New(o, router, logger);
  if (!server || !(*server)->Listen()) return 5;
  thread::Thread serving([&] { (void)(*server)->Serve(); });
  std::cout << (*server)->port() << std::endl;

  std::vector<int> hoard;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "hoard") {
      for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) hoard.push_back(fd);
      std::cout << "hoarded " << hoard.size() << std::endl;
    } else if (line == "free") {
      for (int fd : hoard) ::close(fd);
      hoard.clear();
      std::cout << "freed" << std::endl;
    }
  }
  (*server)->CloseNow();
  serving.join();
  (*server)->WaitHandlers();
  return 0;
}
