#!/usr/bin/env bash
# Benchmark of the public service's start, not a test (CI does not run it):
# how many games register within the 30-s start. Writes N game files (each
# with a WeChat app and a previous token: seven registration statements per
# game), then times tavrin-public-service from its start to its line "public
# service started": once on a database that refuses connections (loading
# the files only: the 30 s do not cover it), then on a fresh database (the
# first registration) and again on the same one (a restart). Registration
# is the difference; the games that fit in 30 s follow from its rate.
#
# Environment (all optional):
#   TAVRIN_BENCH_BUILD   build directory      (default: build-bench; built Release)
#   TAVRIN_BENCH_BINARY  a tavrin-public-service to time instead of building one
#   TAVRIN_BENCH_GAMES   games in the list    (default: 6000)
#   TAVRIN_TEST_POSTGRES_URL  a cluster to use (a fresh database in it, dropped
#                        afterwards); without it a throwaway cluster is started
#                        with scripts/postgres.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TAVRIN_BENCH_BUILD:-$repo/build-bench}
case $build in /*) ;; *) build=$repo/$build ;; esac
games=${TAVRIN_BENCH_GAMES:-6000}
binary=${TAVRIN_BENCH_BINARY:-}

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

if [ -z "$binary" ]; then
  binary=$build/cmd/tavrin-public-service/tavrin-public-service
  if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF &&
         cmake --build "$build" -j "$(nproc)" --target tavrin-public-service; } \
       >"${TMPDIR:-/tmp}/tavrin-bench-build.log" 2>&1; then
    cat "${TMPDIR:-/tmp}/tavrin-bench-build.log" >&2
    die "release build failed"
  fi
fi
[ -x "$binary" ] || die "no program at $binary"

if [ -z "${TAVRIN_TEST_POSTGRES_URL:-}" ]; then
  export TAVRIN_BENCH_BINARY=$binary
  exec bash scripts/postgres.sh bash "$repo/bench/registration.sh"
fi

bindir=$(pg_config --bindir)
url=$TAVRIN_TEST_POSTGRES_URL
base=${url%/*}
query=
case ${url##*/} in *\?*) query="?${url#*\?}" ;; esac
db=tavrin_registration_bench_$$
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-registration.XXXXXXXX")
psql_admin() { "$bindir/psql" -v ON_ERROR_STOP=1 -q "$url" -c "$1" >/dev/null; }
cleanup() {
  psql_admin "DROP DATABASE IF EXISTS $db" || true
  rm -rf "$work"
}
trap cleanup EXIT
psql_admin "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"

# The files and the environment of N games; prefixes are three letters.
mkdir -p "$work/g"
awk -v n="$games" -v dir="$work" -v port=$((20000 + RANDOM % 30000)) 'BEGIN {
  letters = "abcdefghijklmnopqrstuvwxyz"
  central = dir "/central.json"
  printf "{\"listen\":\"127.0.0.1:%d\",\"databaseUrlEnv\":\"U\",\"games\":[", port > central
  for (i = 1; i <= n; i++) {
    k = i - 1
    prefix = substr(letters, int(k / 676) % 26 + 1, 1) substr(letters, int(k / 26) % 26 + 1, 1) \
             substr(letters, k % 26 + 1, 1)
    file = dir "/g/" i ".json"
    printf "{\"databasePath\":\"data/g%d.db\",\"game\":{\"platforms\":{\"app\":[\"password\",\"wechat\"]},\"id\":\"g%d\",\"prefix\":\"%s\",\"tokenEnv\":\"T%d\",\"wechatAppId\":\"wx%08d\",\"wechatSecretEnv\":\"W%d\"}}\n", i, i, prefix, i, i, i > file
    close(file)
    printf "%s{\"configFile\":\"g/%d.json\",\"previousTokenEnv\":\"P%d\"}", (i > 1 ? "," : ""), i, i > central
    printf "T%d=bench-only-token-%06d-0123456789abcdef\n", i, i > (dir "/env")
    printf "P%d=bench-only-previous-%06d-0123456789abcdef\n", i, i > (dir "/env")
    printf "W%d=bench-only-wechat-%06d-0123456789abcdef\n", i, i > (dir "/env")
  }
  printf "]}\n" > central
}'
mapfile -t envs <"$work/env"

# start URL: seconds from the start to "public service started" (or to the
# program's end when it fails), then a SIGTERM.
start() {
  local log t0 t1 pid
  log=$(mktemp "$work/service.XXXXXX")
  t0=$(date +%s.%N)
  env "${envs[@]}" "U=$1" "$binary" -config "$work/central.json" 2>"$log" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && ! grep -q 'public service started' "$log"; do
    sleep 0.02
  done
  t1=$(date +%s.%N)
  if grep -q 'public service started' "$log"; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    wait "$pid" 2>/dev/null || true
    [ "${2:-}" = may-fail ] || { cat "$log" >&2; die "the service did not start"; }
  fi
  echo "$t1 - $t0" | bc -l
}

say "bench: $games games; loading only"
load=$(start "postgresql://127.0.0.1:1/none?connect_timeout=2" may-fail)
say "bench: first registration"
first=$(start "$base/$db$query")
say "bench: restart"
again=$(start "$base/$db$query")

report() {  # NAME SECONDS
  local reg fit
  reg=$(echo "$2 - $load" | bc -l)
  fit=$(echo "$games * 30 / $reg" | bc)
  printf '%-22s %8.2f s to started, %8.2f s registering, %6.0f games/s, ~%s games in 30 s\n' \
    "$1" "$2" "$reg" "$(echo "$games / $reg" | bc -l)" "$fit"
}
printf 'games: %s; loading the files: %.2f s\n' "$games" "$load"
report "first registration" "$first"
report "restart" "$again"
