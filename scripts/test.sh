#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds a normal tree and an
# AddressSanitizer + UndefinedBehaviorSanitizer tree (warnings are errors), and
# runs every test in both through CTest, the PostgreSQL ones against a
# throwaway cluster; then a ThreadSanitizer tree of the tests of code that
# runs on several threads. Any failure or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The PostgreSQL tests need a cluster: this script runs again inside a
# throwaway one (scripts/postgres.sh), which is removed however it ends.
if [ "${1:-}" != --inside-cluster ]; then
  bash scripts/setup.sh
  exec bash scripts/postgres.sh bash scripts/test.sh --inside-cluster
fi

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTAVRIN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --progress --no-tests=error
}

# The optimiser finds warnings a plain build misses; assertions stay on in
# every tree. Debug information is kept small where a report needs no more
# than line tables: it dominates the build time.
run_tree build/test -DCMAKE_CXX_FLAGS=-O2
run_tree build/sanitize -DTAVRIN_SANITIZE=ON "-DCMAKE_CXX_FLAGS=-O1 -g1"
# ThreadSanitizer needs a tree of its own: it cannot be combined with AddressSanitizer.
run_tree build/tsan -DTAVRIN_TSAN=ON "-DCMAKE_CXX_FLAGS=-O1 -g"
