#!/usr/bin/env bash
# Benchmark of the relay, not a test (CI does not run it). Builds Release,
# installs wrk and nginx-light when missing, and on loopback runs the relay
# against nginx as the platform (HTTPS with a certificate of the run's own
# authority, trusted through SSL_CERT_FILE, answering every report at once
# with a valid receipt). It measures:
#   1. deliveries per second over a window in which the backlog never
#      empties, against the cap of 8 tasks x 4 attempts a second = 32/s
#      (target >= 0.95 of it);
#   2. in the same run and with the same wrk settings, signed POST
#      R/gift-codes (signed before the load, a code each, so every request
#      writes) beside the game service's GET /healthz;
#   3. deliveries per second again with 100000 delivered and 10000 due events
#      in the store, to show what the backlog count and the due-event finder
#      cost on the one connection.
# The events are written straight into the relay's SQLite file while the
# relay is stopped (one recursive insert), so the backlog is known exactly.
#
# Environment (all optional):
#   TAVRIN_BENCH_BUILD     build directory              (default: build-bench)
#   TAVRIN_BENCH_DURATION  length of each wrk run       (default: 10s)
#   TAVRIN_BENCH_THREADS   wrk threads                  (default: 4)
#   TAVRIN_BENCH_WINDOW    delivery window in seconds   (default: 20)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TAVRIN_BENCH_BUILD:-$repo/build-bench}
case $build in /*) ;; *) build=$repo/$build ;; esac
duration=${TAVRIN_BENCH_DURATION:-10s}
wrk_threads=${TAVRIN_BENCH_THREADS:-4}
window=${TAVRIN_BENCH_WINDOW:-20}
connections=256
cap=32
relay_token=bench-only-not-a-secret-relay-0123456789
relay_secret=bench-only-signing-secret
game_token=bench-only-not-a-secret-0123456789abcdef
machine=bench-machine
app_type=self_game
app_id=71

. bench/common.sh

# --- tools ------------------------------------------------------------------
missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v curl >/dev/null 2>&1 || missing+=(curl)
command -v sqlite3 >/dev/null 2>&1 || missing+=(sqlite3)
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
install_missing "${missing[@]}"
nginx_bin=/usr/sbin/nginx

# --- build ------------------------------------------------------------------
mkdir -p "$build"
say "bench: building Release in $build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
         -DTAVRIN_BUILD_BENCH=ON &&
       cmake --build "$build" -j "$(nproc)" \
         --target tavrin-relay tavrin-game-service tavrin-bench-relay-sign; } \
     >"$build/bench-relay-build.log" 2>&1; then
  tail -n 40 "$build/bench-relay-build.log" >&2
  die "build failed (log: $build/bench-relay-build.log)"
fi
relay_bin=$build/cmd/tavrin-relay/tavrin-relay
service_bin=$build/cmd/tavrin-game-service/tavrin-game-service
sign_bin=$build/bench/tavrin-bench-relay-sign

# --- work directory, ports, certificates, configuration ----------------------
work=$build/bench-relay-run
rm -rf "$work"
mkdir -p "$work/platform" "$work/game/data"

relay_port=$(free_port)
platform_port=$(free_port "$relay_port")
service_port=$(free_port "$relay_port" "$platform_port")
relay_url=http://127.0.0.1:$relay_port
service_url=http://127.0.0.1:$service_port
R=/v1/relay/games/bench

p=$work/platform
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=tavrin-bench-authority -keyout "$p/ca.key" -out "$p/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$p/server.key" -out "$p/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$p/san.ext"
openssl x509 -req -in "$p/server.csr" -CA "$p/ca.pem" -CAkey "$p/ca.key" -CAcreateserial \
  -days 2 -extfile "$p/san.ext" -out "$p/server.pem" 2>/dev/null

write_relay_config() {  # DIR
  mkdir -p "$1"
  cat >"$1/relay.json" <<EOF
{
  "listen": "127.0.0.1:$relay_port",
  "databasePath": "relay.db",
  "platformUrl": "https://127.0.0.1:$platform_port",
  "games": [
    {"id": "bench", "tokenEnv": "TAVRIN_BENCH_RELAY_TOKEN", "machineId": "$machine",
     "secretEnv": "TAVRIN_BENCH_RELAY_SECRET", "applicationType": "$app_type",
     "applicationId": $app_id}
  ]
}
EOF
}

cat >"$work/game/config.json" <<EOF
{
  "listen": "127.0.0.1:$service_port",
  "databasePath": "data/game.db",
  "game": {
    "platforms": {"app": ["password"]},
    "id": "bench",
    "prefix": "bn",
    "tokenEnv": "TAVRIN_BENCH_TOKEN"
  }
}
EOF

export TAVRIN_BENCH_RELAY_TOKEN=$relay_token TAVRIN_BENCH_RELAY_SECRET=$relay_secret
export TAVRIN_BENCH_TOKEN=$game_token SSL_CERT_FILE=$p/ca.pem
# The relay reaches the platform directly.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

relay_pid=
nginx_pid=
service_pid=
cleanup() {
  stop_pid "$service_pid" TERM
  stop_pid "$relay_pid" TERM
  stop_pid "$nginx_pid" TERM
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- platform -----------------------------------------------------------------
user_line=
[ "$(id -u)" -ne 0 ] || user_line="user root;"
sed -e "s|@USER@|$user_line|" -e "s|@PREFIX@|$p|g" -e "s|@PORT@|$platform_port|" \
  bench/platform_nginx.conf.in >"$p/nginx.conf"
say "bench: starting the platform (nginx, HTTPS) on 127.0.0.1:$platform_port"
"$nginx_bin" -p "$p" -e "$p/error.log" -c "$p/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_ready "https://127.0.0.1:$platform_port/api/bounty/game/report" "$nginx_pid" --cacert "$p/ca.pem" ||
  { cat "$p/error.log" >&2; die "nginx did not come up"; }

# --- relay stores -------------------------------------------------------------
sql() { sqlite3 -cmd '.timeout 10000' "$@"; }

# A migrated store for game "bench" with `pending` due events and
# `delivered` delivered ones, all older than the run.
make_store() {  # DIR DELIVERED PENDING
  local dir=$1
  write_relay_config "$dir"
  # Backup mode opens and migrates the store, writes a snapshot, starts nothing.
  "$relay_bin" -config "$dir/relay.json" -backup "$dir/migrated-snapshot.db" 2>"$dir/setup.log" ||
    { cat "$dir/setup.log" >&2; die "the relay could not create its store"; }
  sql "$dir/relay.db" <<EOF
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$2)
INSERT INTO events(game_id,event_id,payload,digest,state,attempts,result,created_at)
SELECT 'bench','old-'||i,
  '{"cdkey":"BENCH","eventId":"old-'||i||'","gameId":"bench","occurredAt":"2026-01-02T03:04:05Z","playerId":"p-'||i||'"}',
  lower(hex(randomblob(32))),'delivered',1,
  '{"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0}',1600000000000+i
FROM n WHERE $2>0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$3)
INSERT INTO events(game_id,event_id,payload,digest,created_at)
SELECT 'bench','due-'||i,
  '{"cdkey":"BENCH","data":{"level":'||(i%50)||'},"eventId":"due-'||i||'","fieldLabels":{"level":"Level"},"gameId":"bench","occurredAt":"2026-01-02T03:04:05Z","playerId":"p-'||i||'"}',
  lower(hex(randomblob(32))),1700000000000+i
FROM n;
-- Rows written by hand: the kept counts are rebuilt from them.
DELETE FROM event_counts;
INSERT INTO event_counts(game_id,state,n) SELECT game_id,state,COUNT(*) FROM events GROUP BY game_id,state;
COMMIT;
EOF
}

start_relay() {  # DIR
  (cd "$1" && exec "$relay_bin" -config relay.json 2>"$1/relay.log") &
  relay_pid=$!
  wait_ready "$relay_url/healthz" "$relay_pid" || { cat "$1/relay.log" >&2; die "the relay did not come up"; }
}

delivered() { sql "$1/relay.db" "SELECT count(*) FROM events WHERE state='delivered'"; }
undelivered() { sql "$1/relay.db" "SELECT count(*) FROM events WHERE state!='delivered'"; }
now() { date +%s.%N; }

# measure DIR NAME: deliveries per second over the window, after 2 s of warm-up.
declare -A rate left
measure() {
  local dir=$1 d0 d1 t0 t1
  sleep 2
  d0=$(delivered "$dir"); t0=$(now)
  say "bench: counting deliveries for ${window} s ($2)"
  sleep "$window"
  d1=$(delivered "$dir"); t1=$(now)
  left[$2]=$(undelivered "$dir")
  [ "${left[$2]}" -gt 0 ] || die "the backlog emptied during the window ($2); seed more events"
  rate[$2]=$(awk -v a="$d0" -v b="$d1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.2f", (b - a) / (e - s) }')
  [ "$(sql "$dir/relay.db" "SELECT count(*) FROM events WHERE state='failed' OR last_error!=''")" = 0 ] ||
    die "some deliveries failed ($2): $(sql "$dir/relay.db" "SELECT last_error,count(*) FROM events WHERE last_error!='' GROUP BY 1")"
}

# A backlog of 3000 events lasts about 94 s at the cap: the window and the
# loads below never see it empty.
fresh=$work/relay-fresh
make_store "$fresh" 0 3000
say "bench: starting the relay on $relay_url (3000 due events)"
start_relay "$fresh"
measure "$fresh" fresh

# --- loads ------------------------------------------------------------------
load_start=$(cut -d" " -f1-3 /proc/loadavg)
declare -A rps total non2xx notes

say "bench: signing 300000 gift-code commands"
"$sign_bin" -secret-env TAVRIN_BENCH_RELAY_SECRET -machine "$machine" -application "$app_id" \
  -prefix "bench-$$" -count 300000 >"$work/commands.tsv"
export TAVRIN_BENCH_COMMANDS=$work/commands.tsv TAVRIN_BENCH_THREADS_N=$wrk_threads
export TAVRIN_BENCH_MACHINE=$machine TAVRIN_BENCH_TYPE=$app_type
load gift_codes "$relay_url$R/gift-codes" bench/gift_codes.lua
commands_stored=$(sql "$fresh/relay.db" "SELECT count(*) FROM code_commands")

say "bench: starting the game service on $service_url"
(cd "$work/game" && exec "$service_bin" -config config.json 2>"$work/game/service.log") &
service_pid=$!
wait_ready "$service_url/healthz" "$service_pid" ||
  { cat "$work/game/service.log" >&2; die "the game service did not come up"; }
load healthz "$service_url/healthz" bench/get.lua
stop_pid "$service_pid" TERM
service_pid=
load_end=$(cut -d" " -f1-3 /proc/loadavg)
stop_pid "$relay_pid" TERM
relay_pid=
[ "$(wc -l <"$fresh/relay.log")" = 1 ] || say "bench: the relay logged more than its start line: $(cat "$fresh/relay.log")"

# --- a store with history -----------------------------------------------------
full=$work/relay-full
say "bench: seeding 100000 delivered and 10000 due events"
make_store "$full" 100000 10000
start_relay "$full"
measure "$full" full
stop_pid "$relay_pid" TERM
relay_pid=
# The plan the relay's statistics give the lease search: a search by the
# primary key walks the game's whole history on every attempt.
lease_plan=$(sql "$full/relay.db" "EXPLAIN QUERY PLAN SELECT event_id FROM events WHERE game_id='bench' AND state IN ('pending','accepted','sending') AND next_at<=0 AND lease_until<=0 ORDER BY created_at,event_id LIMIT 1" |
  sed -n 's/^.*\(SEARCH .*\)$/\1/p' | head -n 1)
cleanup
nginx_pid=

# --- report -----------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v >= l) ? "met" : "NOT MET" }'; }
r_fresh=$(ratio "${rate[fresh]}" "$cap")
r_full=$(ratio "${rate[full]}" "$cap")
ok_commands=$((total[gift_codes] - non2xx[gift_codes]))

printf '\nTavrin relay benchmark on 127.0.0.1 (%s processors)\n' "$(getconf _NPROCESSORS_ONLN)"
printf 'load average of the machine: %s before the loads, %s after\n' "$load_start" "$load_end"
printf '\ndeliveries to the platform over %s s, cap 8 tasks x 4/s = %s/s\n' "$window" "$cap"
printf '%-48s %10s %8s %10s  %s\n' "store" "per second" "ratio" "left after" "target >= 0.95"
printf '%-48s %10s %8s %10s  %s\n' "3000 due events" "${rate[fresh]}" "$r_fresh" "${left[fresh]}" "$(verdict "$r_fresh" 0.95)"
printf '%-48s %10s %8s %10s  %s\n' "100000 delivered + 10000 due events" "${rate[full]}" "$r_full" "${left[full]}" "$(verdict "$r_full" 0.95)"
printf 'lease search on the store with history: %s\n' "$lease_plan"
printf '\nwrk -t%s -c%s -d%s, same settings for both\n' "$wrk_threads" "$connections" "$duration"
printf '%-48s %12s%s\n' "relay   signed POST R/gift-codes (a code each)" "${rps[gift_codes]}" "${notes[gift_codes]}"
printf '%-48s %12s%s\n' "service GET /healthz" "${rps[healthz]}" "${notes[healthz]}"
printf 'write check: %s commands answered 2xx, %s rows stored\n' "$ok_commands" "$commands_stored"
printf 'gift-code intake / game /healthz: %s (for information; deliveries ran meanwhile)\n' \
  "$(ratio "${rps[gift_codes]}" "${rps[healthz]}")"
printf 'raw outputs: %s\n' "$work"
