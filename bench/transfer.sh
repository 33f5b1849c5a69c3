#!/usr/bin/env bash
# Benchmark of tavrin-transfer, not a test (CI does not run it). Builds
# Release, starts a throwaway PostgreSQL cluster (scripts/postgres.sh, as the
# test suite does; run as root or postgres), and with one bound game file
# of about 1.1 million rows across the big tables:
#   times PostgreSQL's COPY of the same rows from CSV into one fresh schema
#   (one transaction, same tables and indexes) beside storage::Transfer into
#   another, and prints rows per second of each, the ratio and whether
#   Transfer reaches 0.5x COPY;
#   then times the binary's whole run (copy, read-back, report) into a fresh
#   schema.
#
# Environment (all optional):
#   TAVRIN_BENCH_BUILD  build directory           (default: build-bench)
#   TAVRIN_BENCH_ROWS   scale of the file         (default: 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TAVRIN_BENCH_BUILD:-$repo/build-bench}
case $build in /*) ;; *) build=$repo/$build ;; esac
rows=${TAVRIN_BENCH_ROWS:-1000000}
game=bench-transfer

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

# --- build ------------------------------------------------------------------
if [ -z "${TAVRIN_BENCH_INSIDE:-}" ]; then
  mkdir -p "$build"
  say "bench: building Release in $build"
  if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
           -DTAVRIN_BUILD_BENCH=ON &&
         cmake --build "$build" -j "$(nproc)" --target tavrin-transfer tavrin-bench-transfer; } \
       >"$build/bench-build.log" 2>&1; then
    tail -n 40 "$build/bench-build.log" >&2
    die "build failed (log: $build/bench-build.log)"
  fi
fi
transfer_bin=$build/cmd/tavrin-transfer/tavrin-transfer
bench_bin=$build/bench/tavrin-bench-transfer

# --- a throwaway cluster ------------------------------------------------------
# The same throwaway cluster as the test suite's; this script runs again
# inside it with the cluster's URL set.
if [ -z "${TAVRIN_BENCH_INSIDE:-}" ]; then
  TAVRIN_BENCH_INSIDE=1 TAVRIN_BENCH_BUILD=$build exec bash scripts/postgres.sh bash "$0"
fi
url=$TAVRIN_TEST_POSTGRES_URL
work=$build/bench-transfer
rm -rf "$work"
mkdir -p "$work/data"

# --- COPY beside Transfer -----------------------------------------------------
"$bench_bin" "$work/data" "$url" "$game" "$rows"

# --- the binary's whole run ---------------------------------------------------
# The same file into a fresh schema: drop the one Transfer filled.
schema=tv_$(printf %s "$game" | sha256sum | cut -c1-32)
PGOPTIONS="-c client_min_messages=warning" psql -q -d "$url" -c "DROP SCHEMA $schema CASCADE"
cat >"$work/data/config.json" <<EOF
{
  "databasePath": "game.db",
  "game": {"platforms": {"app": ["password"]}, "id": "$game", "prefix": "bb",
           "tokenEnv": "TAVRIN_BENCH_TOKEN"}
}
EOF
start=$(date +%s.%N)
env TAVRIN_BENCH_TOKEN=bench-only-not-a-secret-0123456789abcdef \
  TAVRIN_PUBLIC_DATABASE_URL="$url" "$transfer_bin" --config "$work/data/config.json" \
  --direction=sqlite-to-postgres --offline-confirm >"$work/report.json"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" \
  'BEGIN { printf "binary whole run      %.2f s (copy, read-back and report)\n", e - s }'
