#!/usr/bin/env bash
# Fuzzes one entry point with AFL++ for a while, under AddressSanitizer and
# UndefinedBehaviorSanitizer. Not run by CI.
#
#   fuzz/run.sh <entry point> [seconds]     e.g. fuzz/run.sh json_reader 600
#
# Builds the entry points in build/fuzz-afl with gcc's trace-pc coverage
# (AFL++'s gcc plugin does not load on this compiler; fuzz/afl_driver.cc
# feeds AFL's map instead), starts from fuzz/corpus/<entry point> and leaves
# findings in build/fuzz-afl/findings/<entry point>. Copy every crash found
# into the corpus folder once it is fixed, so the replay test keeps it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
entry="${1:?usage: fuzz/run.sh <entry point> [seconds]}"
seconds="${2:-600}"
corpus="$root/fuzz/corpus/$entry"
build="$root/build/fuzz-afl"
[[ -d "$corpus" ]] || { echo "no corpus folder $corpus" >&2; exit 2; }

if ! command -v afl-fuzz >/dev/null; then
  if [[ $EUID -eq 0 ]]; then apt-get install -y afl++; else sudo apt-get install -y afl++; fi
fi

cmake -S "$root" -B "$build" -G Ninja -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_FUZZ_AFL=ON \
  -DTAVRIN_SANITIZE=ON "-DCMAKE_CXX_FLAGS=-O1 -g" \
  -DCMAKE_BUILD_TYPE=
cmake --build "$build" --target "fuzz_$entry"

# afl-fuzz wants crashes to abort and no symbolizer in the loop; the entry
# points start threads, whose stacks ASan must not mistake for leaks.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
mkdir -p "$build/findings"
exec afl-fuzz -i "$corpus" -o "$build/findings/$entry" -m none -t 5000 -V "$seconds" \
  -- "$build/fuzz/fuzz_$entry" @@
