// Runs every test on a thread started as the programs start theirs, so a
// test sees the stack the code it tests gets in production, not whatever
// RLIMIT_STACK gave the main thread.
#include <gtest/gtest.h>

#include "internal/platform/thread/thread.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = 1;
  tavrin::thread::Thread([&result] { result = RUN_ALL_TESTS(); }).join();
  return result;
}
