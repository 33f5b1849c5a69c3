#!/usr/bin/env bash
# Fuzzes entry points with AFL++ for a while, under AddressSanitizer and
# UndefinedBehaviorSanitizer. Not run by CI.
#
#   fuzz/run.sh [-t seconds] [-c first cpu] [-r] [-b] <entry point>...
#   e.g. fuzz/run.sh -t 600 -c 4 json_reader records http_server
#
# Builds the entry points in build/fuzz-afl with gcc's trace-pc coverage
# (AFL++'s gcc plugin does not load on this compiler; fuzz/afl_driver.cc
# feeds AFL's map instead), runs them side by side, each bound to its own
# processor from the first one given on (unbound without -c), and prints one
# line of figures per entry point. Each starts from fuzz/corpus/<entry point>
# without its seeds nested over 1000 levels deep: they take tens of
# milliseconds each under AddressSanitizer and stay for the replay test.
# An input may run as long as the entry point's line in exec_ms allows
# before it counts as a hang, and be as long as its line in max_len allows;
# fuzz/dict/<entry point>.dict, where there is one, gives afl-fuzz its
# tokens. afl-fuzz is stopped 60 s after its time.
# Findings stay in build/fuzz-afl/findings/<entry point>; -r resumes from
# them instead of starting afresh. Copy every crash found into the corpus
# folder once it is fixed, so the replay test keeps it. -b only builds.
# The build runs FUZZ_JOBS (default 4) jobs at a time.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz-afl"
seconds=600
cpu=""
resume=0
build_only=0
while getopts "t:c:rb" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    c) cpu="$OPTARG" ;;
    r) resume=1 ;;
    b) build_only=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# > 0)) || {
  echo "usage: fuzz/run.sh [-t seconds] [-c first cpu] [-r] [-b] <entry point>..." >&2
  exit 2
}
for entry in "$@"; do
  [[ -d "$root/fuzz/corpus/$entry" ]] || { echo "no corpus folder fuzz/corpus/$entry" >&2; exit 2; }
done

if ! command -v afl-fuzz >/dev/null; then
  if [[ $EUID -eq 0 ]]; then apt-get install -y afl++; else sudo apt-get install -y afl++; fi
fi

# Milliseconds an input may take; an entry point that hashes passwords or
# builds a store needs more than a parser.
exec_ms() {
  case "$1" in
    game_api | public_front | http_server | relay_handler) echo 5000 ;;
    *) echo 1000 ;;
  esac
}

# The longest input afl-fuzz makes, where its own default does not do: the
# server's inputs reach past its field storage (65 533 bytes) and its read
# buffer (about 150 KiB).
max_len() {
  case "$1" in
    http_server) echo 1048576 ;;
    *) echo "" ;;
  esac
}

# The deepest bracket nesting of a file.
nesting() {
  LC_ALL=C tr -cd '[]{}' <"$1" | fold -w1 |
    awk '/[[{]/ { if (++d > m) m = d } /[]}]/ { d-- } END { print m + 0 }'
}

cmake -S "$root" -B "$build" -G Ninja -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_FUZZ_AFL=ON \
  -DTAVRIN_SANITIZE=ON "-DCMAKE_CXX_FLAGS=-O1 -g" \
  -DCMAKE_BUILD_TYPE= >/dev/null
targets=()
for entry in "$@"; do targets+=("fuzz_$entry"); done
cmake --build "$build" -j "${FUZZ_JOBS:-4}" --target "${targets[@]}"
((build_only)) && exit 0

# afl-fuzz wants crashes to abort and no symbolizer in the loop; a child runs
# thousands of inputs, so leaks are left to the replay test. LSAN_OPTIONS is
# set because afl-fuzz's default for it turns off the fast unwinder on every
# malloc, which costs more than most inputs.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export LSAN_OPTIONS=symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
[[ -n "$cpu" ]] || export AFL_NO_AFFINITY=1
mkdir -p "$build/findings"
# The entry points' scratch folders; afl-fuzz kills its last child, which
# leaves its folder behind.
scratch="$(mktemp -d /dev/shm/tavrin-fuzz-run-XXXXXX 2>/dev/null || mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
pids=()
for entry in "$@"; do
  out="$build/findings/$entry"
  seeds="$build/seeds/$entry"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  for f in "$root/fuzz/corpus/$entry"/*; do
    (($(nesting "$f") <= 1000)) && cp "$f" "$seeds/"
  done
  input=(-i "$seeds")
  if ((resume)) && [[ -d "$out/default/queue" ]]; then
    input=(-i -)
  else
    rm -rf "$out"
  fi
  extra=()
  [[ -f "$root/fuzz/dict/$entry.dict" ]] && extra+=(-x "$root/fuzz/dict/$entry.dict")
  [[ -n "$(max_len "$entry")" ]] && extra+=(-G "$(max_len "$entry")")
  bind=()
  if [[ -n "$cpu" ]]; then
    bind=(-b "$cpu")
    cpu=$((cpu + 1))
  fi
  # Each child runs the seeds once before its first input (see afl_driver.cc).
  TAVRIN_FUZZ_WARMUP="$seeds" TAVRIN_FUZZ_SCRATCH="$scratch" timeout -k 10 $((seconds + 60)) \
    afl-fuzz "${input[@]}" -o "$out" -m none -t "$(exec_ms "$entry")" "${extra[@]}" \
    -V "$seconds" "${bind[@]}" \
    -- "$build/fuzz/fuzz_$entry" @@ >"$build/findings/$entry.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

field() { sed -n "s/^$1 *: *//p" "$2"; }
printf '%-16s %10s %8s %7s %8s %6s %9s\n' target execs exec/s paths crashes hangs stability
for entry in "$@"; do
  f="$build/findings/$entry/default/fuzzer_stats"
  if [[ ! -f "$f" ]]; then
    echo "$entry: no figures, see $build/findings/$entry.log"
    status=1
    continue
  fi
  # exec/s over the whole run; the file's own figure is a recent average.
  execs="$(field execs_done "$f")"
  run="$(field run_time "$f")"
  printf '%-16s %10s %8s %7s %8s %6s %9s\n' "$entry" "$execs" "$((execs / (run > 0 ? run : 1)))" \
    "$(field corpus_count "$f")" "$(field saved_crashes "$f")" "$(field saved_hangs "$f")" \
    "$(field stability "$f")"
done
exit "$status"
