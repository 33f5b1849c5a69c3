#!/usr/bin/env bash
# Benchmark of the public service, not a test (CI does not run it). Builds
# Release, starts a throwaway PostgreSQL 15 cluster with the tests' own
# script, fills a second database with `pgbench -i`, starts the public
# service with one game on loopback, registers a password player and saves
# an archive, then measures, for each number of clients, with the same
# clients and duration:
#   GET G/archives/{playerID}/{slot} (the guarded read) through wrk
#   pgbench -S -n on the same cluster (the target: the service >= 0.5x)
#   pgbench -S -n -C, a new server connection per transaction: the fair
#     baseline, since a game's pool keeps no idle connection
# and prints answers and transactions per second, both ratios, and how many
# server connections the service opened per answer; last, to read it by,
# pgbench -S -n with 4 clients (one game pool's size).
#
# Environment (all optional):
#   TAVRIN_BENCH_BUILD     build directory         (default: build-bench)
#   TAVRIN_BENCH_DURATION  seconds of each run     (default: 10)
#   TAVRIN_BENCH_CLIENTS   numbers of clients      (default: "16 64"; 16 is
#                          one game's request slots, so beyond it the extra
#                          clients mostly measure refusals, 429)
#   TAVRIN_BENCH_THREADS   wrk and pgbench threads (default: 4)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TAVRIN_BENCH_BUILD:-$repo/build-bench}
case $build in /*) ;; *) build=$repo/$build ;; esac
duration=${TAVRIN_BENCH_DURATION:-10}
client_counts=${TAVRIN_BENCH_CLIENTS:-16 64}
threads=${TAVRIN_BENCH_THREADS:-4}
game=bench
token=bench-only-not-a-secret-0123456789abcdef
slot=slot1

. bench/common.sh

# Second stage: runs inside scripts/postgres.sh with the cluster's URL.
if [ "${1:-}" = --inside-cluster ]; then
  bindir=$(pg_config --bindir)
  url=$TAVRIN_TEST_POSTGRES_URL
  base=${url%/*}
  work=$build/public-bench-run
  rm -rf "$work"
  mkdir -p "$work"
  sql() { "$bindir/psql" -v ON_ERROR_STOP=1 -q "$url" -c "$1" >/dev/null; }
  sql "CREATE DATABASE tavrin TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"
  sql "CREATE DATABASE pgbench TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"
  say "bench: pgbench -i"
  "$bindir/pgbench" -i -q "$base/pgbench" >"$work/pgbench-init.log" 2>&1 ||
    { cat "$work/pgbench-init.log" >&2; die "pgbench -i failed"; }

  port=$(free_port)
  cat >"$work/game.json" <<JSON
{"databasePath":"data/game.db","game":{"platforms":{"app":["password"]},"id":"$game","prefix":"bn","tokenEnv":"TAVRIN_BENCH_TOKEN"}}
JSON
  cat >"$work/central.json" <<JSON
{"listen":"127.0.0.1:$port","databaseUrlEnv":"TAVRIN_BENCH_DATABASE_URL","games":[{"configFile":"game.json","requestsPerMinute":1000000}]}
JSON
  service_pid=
  cleanup() {
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
      kill -TERM "$service_pid" 2>/dev/null || true
      wait "$service_pid" 2>/dev/null || true
    fi
  }
  trap cleanup EXIT
  TAVRIN_BENCH_TOKEN=$token TAVRIN_BENCH_DATABASE_URL="$base/tavrin" \
    "$build/cmd/tavrin-public-service/tavrin-public-service" -config "$work/central.json" \
    2>"$work/service.log" &
  service_pid=$!
  service_url=http://127.0.0.1:$port
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null --max-time 1 "$service_url/healthz" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log" >&2; die "the service ended"; }
    sleep 0.1
  done
  G=/v1/games/$game
  call() {
    local args=(-sS -o "$4" -w '%{http_code}' --max-time 20 -X "$1" -H "Authorization: Bearer $token")
    [ -z "$3" ] || args+=(-H 'Content-Type: application/json' --data-binary "$3")
    curl "${args[@]}" "$service_url$2"
  }
  status=$(call POST "$G/auth/app/register" \
    '{"loginMethod":"password","loginName":"benchplayer","password":"bench-password-1"}' \
    "$work/register.json")
  [ "$status" = 200 ] || die "register answered $status: $(cat "$work/register.json")"
  player=$(sed -n 's/.*"playerId":"\([^"]*\)".*/\1/p' "$work/register.json")
  archive_path=$G/archives/$player/$slot
  status=$(call PUT "$archive_path" '{"expectedVersion":0,"data":{"level":17,"coins":48210}}' \
    "$work/put.json")
  [ "$status" = 200 ] || die "archive save answered $status: $(cat "$work/put.json")"

  # Every session of the service's database, the registry's included.
  sessions() {
    "$bindir/psql" -Atq "$url" -c "SELECT sessions FROM pg_stat_database WHERE datname='tavrin'"
  }
  pg_tps() {  # CLIENTS [PGBENCH OPTION...]
    local n=$1
    shift
    "$bindir/pgbench" -S -n "$@" -c "$n" -j "$threads" -T "$duration" "$base/pgbench" 2>&1 |
      awk '/^tps = / {print $3; exit}'
  }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "n/a"}'; }

  for clients in $client_counts; do
    say "bench: wrk GET archive, $clients clients, ${duration}s"
    before=$(sessions)
    TAVRIN_BENCH_TOKEN=$token wrk -t "$threads" -c "$clients" -d "${duration}s" --timeout 5s \
      -s bench/get.lua "$service_url$archive_path" >"$work/wrk-$clients.txt" 2>&1 ||
      { cat "$work/wrk-$clients.txt" >&2; die "wrk failed"; }
    sleep 1  # backends report their sessions when they end
    opened=$(($(sessions) - before))
    total=$(awk '/ requests in / {print $1}' "$work/wrk-$clients.txt")
    seconds=$(awk '/ requests in / {sub(/s,$/, "", $4); print $4}' "$work/wrk-$clients.txt")
    bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$work/wrk-$clients.txt")
    # Only answers 200 count: a refusal is cheap and no read.
    answered=$((total - ${bad:-0}))
    rps=$(awk -v a="$answered" -v s="$seconds" 'BEGIN {printf "%.1f", a / s}')
    per_answer=$(ratio "$opened" "$answered")

    say "bench: pgbench -S -n, $clients clients"
    tps=$(pg_tps "$clients")
    say "bench: pgbench -S -n -C, $clients clients"
    tps_c=$(pg_tps "$clients" -C)
    r=$(ratio "$rps" "$tps")
    met=$(awk -v r="$r" 'BEGIN {print (r != "n/a" && r + 0 >= 0.5) ? "met" : "NOT met"}')
    printf '%s clients:\n' "$clients"
    printf '  public service GET archive: %s answers 200/s%s\n' "$rps" \
      "${bad:+ (refused or failed: $bad)}"
    printf '    server connections opened: %s (%s per answer)\n' "$opened" "$per_answer"
    printf '  pgbench -S:                 %s transactions/s; ratio %s, target >= 0.5x %s\n' \
      "$tps" "$r" "$met"
    printf '  pgbench -S -C:              %s transactions/s; ratio %s\n' "$tps_c" \
      "$(ratio "$rps" "$tps_c")"
  done
  say "bench: pgbench -S -n, 4 clients"
  printf 'pgbench -S (4 clients, one game pool): %s transactions/s\n' "$(pg_tps 4)"
  exit 0
fi

command -v wrk >/dev/null 2>&1 || die "wrk is not installed (bench/run.sh installs it)"
mkdir -p "$build"
say "bench: building Release in $build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target tavrin-public-service; } \
     >"$build/bench-build.log" 2>&1; then
  tail -n 40 "$build/bench-build.log" >&2
  die "build failed (log: $build/bench-build.log)"
fi
export TAVRIN_BENCH_BUILD=$build
exec bash scripts/postgres.sh bash "$repo/bench/public_service.sh" --inside-cluster
