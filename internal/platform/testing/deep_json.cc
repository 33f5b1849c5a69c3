/*
 * Checks that the JSON reader accepts exactly 10000 nested levels and refuses 10001 with its
 * syntax error. SmallDefaultStack uses glibc's default-attribute calls to shrink the stack that
 * new threads receive, and it restores the previous size when destroyed.
 */
#include "internal/platform/testing/deep_json.h"

#include <cstdlib>

#include "internal/platform/json/json.h"

namespace tavrin::testutil {
namespace {

// Depth 2 gives "[[]]".
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

size_t DefaultStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) != 0) std::abort();
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

void SetDefaultStackSize(size_t size) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) std::abort();
  const bool ok =
      pthread_attr_setstacksize(&attr, size) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) std::abort();
}

}  // namespace

std::string ReadDeepJSON() {
  Result<json::Value> deepest = json::Parse(Nested(10000));
  if (!deepest) return "depth 10000 refused: " + deepest.error().message();
  Result<json::Value> too_deep = json::Parse(Nested(10001));
  if (too_deep) return "depth 10001 read";
  if (!too_deep.error().Is(json::kSyntaxError)) {
    return "depth 10001: unexpected error " + too_deep.error().message();
  }
  return "ok";
}

// The old size is saved before it is changed, so the destructor can restore it.
SmallDefaultStack::SmallDefaultStack(size_t size) : saved_(DefaultStackSize()) {
  SetDefaultStackSize(size);
}

SmallDefaultStack::~SmallDefaultStack() { SetDefaultStackSize(saved_); }

}  // namespace tavrin::testutil
