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

# Each tree says when it starts and how it ended (counts, skip reasons,
# minutes); a failing tree does not stop the others, so that the last line
# gives the verdict of all three, and any failure still fails the script.
trees=3
results=()
failures=0
say() { printf 'test.sh: %s\n' "$*"; }
minutes_since() { awk -v a="$1" -v b="$(date +%s)" 'BEGIN { printf "%.1f", (b - a) / 60 }'; }

# "N tests: P passed, F failed, S skipped (COUNT x REASON; ...)" from the
# tree's JUnit file and CTest's log, which keeps each test's output.
summary() {  # DIR
  local junit=$1/Testing/junit.xml log=$1/Testing/Temporary/LastTest.log n f s reasons
  [ -f "$junit" ] || { echo "no test results"; return; }
  attr() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$junit" | head -n 1; }
  n=$(attr tests) f=$(attr failures) s=$(attr skipped)
  [ -n "$n" ] && [ -n "$f" ] && [ -n "$s" ] || { echo "no test results"; return; }
  printf '%s tests: %s passed, %s failed, %s skipped' "$n" "$((n - f - s))" "$f" "$s"
  [ "$s" -gt 0 ] && [ -f "$log" ] || { echo; return; }
  # GoogleTest writes "FILE:LINE: Skipped" and then the reason.
  reasons=$(awk '/: Skipped$/ { if ((getline r) <= 0 || r == "" || r ~ /^\[  SKIPPED \]/) r = "no reason given"; n[r]++ }
    END { for (r in n) { printf "%s%d x %s", sep, n[r], r; sep = "; " } }' "$log")
  printf ' (%s)\n' "${reasons:-reasons not in the log}"
}

run_tree() {  # NUMBER NAME DIR CMAKE-ARGUMENT...
  local number=$1 name=$2 dir=$3 start status=0 outcome=passed detail
  shift 3
  start=$(date +%s)
  say "tree $number of $trees ($name, $dir) starts"
  if cmake -S . -B "$dir" -G Ninja -DTAVRIN_WERROR=ON "$@" && cmake --build "$dir" -j "$jobs"; then
    rm -f "$dir/Testing/junit.xml"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --progress --no-tests=error \
      --output-junit "$PWD/$dir/Testing/junit.xml" || status=$?
    detail=$(summary "$dir")
  else
    status=1
    detail="the build failed"
  fi
  [ "$status" -eq 0 ] || outcome=failed
  say "tree $number of $trees ($name) $outcome after $(minutes_since "$start") min: $detail"
  results+=("$name $outcome")
  return "$status"
}

begin=$(date +%s)
# The optimiser finds warnings a plain build misses; assertions stay on in
# every tree. Debug information is kept small where a report needs no more
# than line tables: it dominates the build time.
run_tree 1 optimised build/test -DCMAKE_CXX_FLAGS=-O2 || failures=$((failures + 1))
run_tree 2 sanitizer build/sanitize -DTAVRIN_SANITIZE=ON "-DCMAKE_CXX_FLAGS=-O1 -g1" ||
  failures=$((failures + 1))
# ThreadSanitizer needs a tree of its own: it cannot be combined with AddressSanitizer.
run_tree 3 ThreadSanitizer build/tsan -DTAVRIN_TSAN=ON "-DCMAKE_CXX_FLAGS=-O1 -g" ||
  failures=$((failures + 1))

verdict="all $trees trees passed"
[ "$failures" -eq 0 ] || verdict="FAILED: $failures of $trees trees failed"
joined=$(IFS=,; echo "${results[*]}")
say "$verdict (${joined//,/, }) in $(minutes_since "$begin") min"
[ "$failures" -eq 0 ]
