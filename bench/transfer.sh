#!/usr/bin/env bash
# Benchmark of tavrin-transfer, not a test (CI does not run it). Builds
# Release, starts a throwaway PostgreSQL cluster, and with one bound game file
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
mkdir -p "$build"
say "bench: building Release in $build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
         -DTAVRIN_BUILD_BENCH=ON &&
       cmake --build "$build" -j "$(nproc)" --target tavrin-transfer tavrin-bench-transfer; } \
     >"$build/bench-build.log" 2>&1; then
  tail -n 40 "$build/bench-build.log" >&2
  die "build failed (log: $build/bench-build.log)"
fi
transfer_bin=$build/cmd/tavrin-transfer/tavrin-transfer
bench_bin=$build/bench/tavrin-bench-transfer

# --- a throwaway cluster ------------------------------------------------------
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pg_bin/initdb" ] || die "no PostgreSQL server binaries under /usr/lib/postgresql"
work=$build/bench-transfer
rm -rf "$work"
mkdir -p "$work/data" "$work/run"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  # The server refuses to run as root.
  id postgres >/dev/null 2>&1 || die "running as root needs the user postgres"
  chown -R postgres "$work"
  run_as=(runuser -u postgres --)
fi
port=$((20000 + RANDOM % 30000))
"${run_as[@]}" "$pg_bin/initdb" -D "$work/pg" -U tavrin --auth=trust --no-sync -E UTF8 \
  --locale=C >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; die "initdb failed"; }
"${run_as[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg.log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$work/run" \
  start >/dev/null || { cat "$work/pg.log" >&2; die "the cluster did not start"; }
cleanup() { "${run_as[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
url="postgres://tavrin@127.0.0.1:$port/postgres"

# --- COPY beside Transfer -----------------------------------------------------
"${run_as[@]}" "$bench_bin" "$work/data" "$url" "$game" "$rows"

# --- the binary's whole run ---------------------------------------------------
# The same file into a fresh schema: drop the one Transfer filled.
schema=tv_$(printf %s "$game" | sha256sum | cut -c1-32)
"${run_as[@]}" "$pg_bin/psql" -q -d "$url" -c "DROP SCHEMA $schema CASCADE" >/dev/null
cat >"$work/data/config.json" <<EOF
{
  "databasePath": "game.db",
  "game": {"platforms": {"app": ["password"]}, "id": "$game", "prefix": "bb",
           "tokenEnv": "TAVRIN_BENCH_TOKEN"}
}
EOF
start=$(date +%s.%N)
"${run_as[@]}" env TAVRIN_BENCH_TOKEN=bench-only-not-a-secret-0123456789abcdef \
  TAVRIN_PUBLIC_DATABASE_URL="$url" "$transfer_bin" --config "$work/data/config.json" \
  --direction=sqlite-to-postgres --offline-confirm >"$work/report.json"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" \
  'BEGIN { printf "binary whole run      %.2f s (copy, read-back and report)\n", e - s }'
