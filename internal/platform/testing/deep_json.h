// Deep JSON on the calling thread, for the tests of every kind of thread
// the programs start.
//
// The reader accepts 10000 nested levels and its tokeniser recurses once per
// level, so reading them takes a stack of several MiB (more under the
// sanitizers). SmallDefaultStack makes a thread started without the
// platform's thread helper fail such a test in every build.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>

namespace tavrin::testutil {

// Reads 10000 nested arrays and then 10001. "ok" when the first is read and
// the second refused with the reader's syntax error; else what went wrong.
std::string ReadDeepJSON();

// While alive, threads started without an explicit stack size get `size`
// bytes of stack. One at a time per process; not for concurrent tests.
class SmallDefaultStack {
 public:
  explicit SmallDefaultStack(size_t size = size_t{256} << 10);
  ~SmallDefaultStack();
  SmallDefaultStack(const SmallDefaultStack&) = delete;
  SmallDefaultStack& operator=(const SmallDefaultStack&) = delete;

 private:
  size_t saved_ = 0;
};

}  // namespace tavrin::testutil
