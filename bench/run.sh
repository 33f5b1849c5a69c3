#!/usr/bin/env bash
# Benchmark of the game service, not a test (CI does not run it). Builds
# Release, installs wrk and nginx-light when missing, starts the service and
# nginx on loopback and, with the same wrk settings for every load, measures:
#   GET /healthz                          beside nginx serving the same bytes
#   GET G/archives/{playerID}/{slot}      (guarded read) beside nginx, and
#                                         against our own /healthz
#   POST G/stamina/reward, fresh eventIds beside raw one-row SQLite transactions
#   the service's peak RSS (VmHWM) over the whole run and over the loads
#                                         alone (reset after the set-up)
# at 256 connections, then the service's loads again at 1 connection (one wrk
# thread), where GET G/capabilities (answered inline, no store) is the latency
# baseline of the guarded read. Prints requests per second, latencies, ratios
# and whether each target is met.
#
# Environment (all optional):
#   TAVRIN_BENCH_BUILD     build directory          (default: build-bench)
#   TAVRIN_BENCH_DURATION  length of each wrk run   (default: 10s)
#   TAVRIN_BENCH_THREADS   wrk threads              (default: 4)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TAVRIN_BENCH_BUILD:-$repo/build-bench}
case $build in /*) ;; *) build=$repo/$build ;; esac
duration=${TAVRIN_BENCH_DURATION:-10s}
wrk_threads=${TAVRIN_BENCH_THREADS:-4}
connections=256
game=bench
token=bench-only-not-a-secret-0123456789abcdef
slot=slot1

. bench/common.sh

# --- tools ------------------------------------------------------------------
missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v curl >/dev/null 2>&1 || missing+=(curl)
install_missing "${missing[@]}"
nginx_bin=/usr/sbin/nginx

# --- build ------------------------------------------------------------------
mkdir -p "$build"
say "bench: building Release in $build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
         -DTAVRIN_BUILD_BENCH=ON &&
       cmake --build "$build" -j "$(nproc)" --target tavrin-game-service tavrin-bench-raw-sqlite; } \
     >"$build/bench-build.log" 2>&1; then
  tail -n 40 "$build/bench-build.log" >&2
  die "build failed (log: $build/bench-build.log)"
fi
service_bin=$build/cmd/tavrin-game-service/tavrin-game-service
raw_bin=$build/bench/tavrin-bench-raw-sqlite

# --- work directory, ports, configuration ------------------------------------
# Both databases live here, so the service and the raw program write to the
# same file system.
work=$build/bench-run
rm -rf "$work"
mkdir -p "$work/data" "$work/raw" "$work/www" "$work/nginx"

service_port=$(free_port)
nginx_port=$(free_port "$service_port")
service_url=http://127.0.0.1:$service_port
nginx_url=http://127.0.0.1:$nginx_port

# The service sizes its I/O threads by the processors it may run on (its
# affinity, as taskset sets it); nginx gets one worker for each.
io_threads=$(nproc)

# Grants of 1 against a one-million maximum with overflow allowed: no request
# of a run reaches the cap or the one-billion ceiling, so every one writes.
# Recovery once a year keeps natural recovery rows out of the measurement.
cat >"$work/config.json" <<EOF
{
  "listen": "127.0.0.1:$service_port",
  "databasePath": "data/game.db",
  "game": {
    "platforms": {"app": ["password"]},
    "id": "$game",
    "prefix": "bn",
    "tokenEnv": "TAVRIN_BENCH_TOKEN"
  },
  "features": {
    "stamina": {
      "initial": 0,
      "maximum": 1000000,
      "recoverySeconds": 31536000,
      "allowOverflow": true
    }
  }
}
EOF

service_pid=
nginx_pid=
cleanup() {
  stop_pid "$nginx_pid" TERM
  stop_pid "$service_pid" TERM
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- service ----------------------------------------------------------------
say "bench: starting the service on $service_url ($io_threads I/O threads)"
TAVRIN_BENCH_TOKEN=$token "$service_bin" -config "$work/config.json" 2>"$work/service.log" &
service_pid=$!
wait_ready "$service_url/healthz" "$service_pid" ||
  { cat "$work/service.log" >&2; die "the service did not come up"; }

# call METHOD PATH BODY OUT: prints the status; the answer's body goes to OUT.
call() {
  local args=(-sS -o "$4" -w '%{http_code}' --max-time 10 -X "$1"
    -H "Authorization: Bearer $token")
  [ -z "$3" ] || args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" "$service_url$2"
}
G=/v1/games/$game

status=$(call POST "$G/auth/app/register" \
  '{"loginMethod":"password","loginName":"benchplayer","password":"bench-password-1"}' \
  "$work/register.json")
[ "$status" = 200 ] || die "register answered $status: $(cat "$work/register.json")"
player=$(sed -n 's/.*"playerId":"\([^"]*\)".*/\1/p' "$work/register.json")
[ -n "$player" ] || die "no playerId in $(cat "$work/register.json")"

archive_path=$G/archives/$player/$slot
archive_doc='{"expectedVersion":0,"data":{"level":17,"coins":48210,"checkpoint":"forest-3","inventory":[{"item":"sword","count":1},{"item":"potion","count":12},{"item":"arrow","count":240}],"settings":{"music":0.6,"sound":0.8,"language":"en"},"quests":{"main":7,"side":[1,2,5,9]}}}'
status=$(call PUT "$archive_path" "$archive_doc" "$work/put.json")
[ "$status" = 200 ] || die "archive save answered $status: $(cat "$work/put.json")"

# nginx serves exactly the bytes the service answers, at the same paths.
mkdir -p "$work/www$G/archives/$player"
status=$(call GET "$archive_path" "" "$work/www$archive_path")
[ "$status" = 200 ] || die "archive read answered $status"
status=$(call GET /healthz "" "$work/www/healthz")
[ "$status" = 200 ] || die "/healthz answered $status"

# --- nginx ------------------------------------------------------------------
user_line=
[ "$(id -u)" -ne 0 ] || user_line="user root;"
sed -e "s|@USER@|$user_line|" -e "s|@WORKERS@|$io_threads|" -e "s|@PREFIX@|$work/nginx|g" \
  -e "s|@PORT@|$nginx_port|" -e "s|@ROOT@|$work/www|" bench/nginx.conf.in >"$work/nginx/nginx.conf"
say "bench: starting nginx on $nginx_url ($io_threads workers)"
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
  -g 'daemon off;' &
nginx_pid=$!
wait_ready "$nginx_url/healthz" "$nginx_pid" ||
  { cat "$work/nginx/error.log" >&2; die "nginx did not come up"; }
for path in /healthz "$archive_path"; do
  curl -fsS --max-time 5 -o "$work/nginx-check" "$nginx_url$path"
  cmp -s "$work/nginx-check" "$work/www$path" || die "nginx does not serve the service's bytes for $path"
done

# --- loads ------------------------------------------------------------------
# The set-up's one Argon2id hashing (19 MiB) would be the peak of the whole
# run: keep it, then let the kernel restart the peak at the current RSS, so
# that the loads' own peak is read afterwards.
setup_hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$service_pid/status")
echo 5 >"/proc/$service_pid/clear_refs" || die "cannot reset the service's peak RSS"
load_start=$(cut -d" " -f1-3 /proc/loadavg)
export TAVRIN_BENCH_TOKEN=$token TAVRIN_BENCH_PLAYER=$player TAVRIN_BENCH_RUN=$$
declare -A rps total non2xx notes

load healthz "$service_url/healthz" bench/get.lua
load nginx_healthz "$nginx_url/healthz" bench/get.lua
load archive "$service_url$archive_path" bench/get.lua
load nginx_archive "$nginx_url$archive_path" bench/get.lua
load reward "$service_url$G/stamina/reward" bench/reward.lua
# One connection: a closed loop, so the mean latency is 1 / rate.
load healthz_1 "$service_url/healthz" bench/get.lua 1
load capabilities_1 "$service_url$G/capabilities" bench/get.lua 1
load archive_1 "$service_url$archive_path" bench/get.lua 1
TAVRIN_BENCH_RUN=$$-1 load reward_1 "$service_url$G/stamina/reward" bench/reward.lua 1

# Every answered grant must have written: the balance counts them (requests
# still in flight when wrk stopped may add a few more).
status=$(call GET "$G/stamina/players/$player" "" "$work/stamina.json")
[ "$status" = 200 ] || die "stamina read answered $status: $(cat "$work/stamina.json")"
balance=$(sed -n 's/.*"balance":\([0-9]*\).*/\1/p' "$work/stamina.json")
reward_ok=$((total[reward] + total[reward_1] - non2xx[reward] - non2xx[reward_1]))

loads_hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$service_pid/status")
hwm_kib=$((loads_hwm_kib > setup_hwm_kib ? loads_hwm_kib : setup_hwm_kib))
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status")
service_threads=$(ls "/proc/$service_pid/task" | wc -l)

# As many transactions as the write route answered, one after another.
raw_count=${total[reward]}
[ "$raw_count" -ge 1000 ] || raw_count=1000
say "bench: $raw_count raw SQLite transactions"
raw_line=$("$raw_bin" -db "$work/raw/raw.db" -count "$raw_count" -seconds 120)
raw_rps=$(sed -n 's/.*per_second=\([0-9.]*\).*/\1/p' <<<"$raw_line")

load_end=$(cut -d" " -f1-3 /proc/loadavg)
cleanup
service_pid= nginx_pid=

# --- report -----------------------------------------------------------------
verdict() {  # VALUE OP LIMIT -> "met" / "NOT MET"
  awk -v v="$1" -v l="$3" -v op="$2" \
    'BEGIN { ok = (op == ">=") ? (v >= l) : (v <= l); print ok ? "met" : "NOT MET" }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
micros() { awk -v r="$1" 'BEGIN { printf "%.0f", (r > 0) ? 1e6 / r : 0 }'; }

r_health=$(ratio "${rps[healthz]}" "${rps[nginx_healthz]}")
r_archive=$(ratio "${rps[archive]}" "${rps[healthz]}")
r_archive_nginx=$(ratio "${rps[archive]}" "${rps[nginx_archive]}")
r_write=$(ratio "${rps[reward]}" "$raw_rps")
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
hwm_mib=$(mib "$hwm_kib")
loads_hwm_mib=$(mib "$loads_hwm_kib")
setup_hwm_mib=$(mib "$setup_hwm_kib")
rss_mib=$(mib "$rss_kib")
v_health=$(verdict "$r_health" ">=" 0.8)
v_archive=$(verdict "$r_archive" ">=" 0.5)
v_write=$(verdict "$r_write" ">=" 1.5)
lat_caps=$(micros "${rps[capabilities_1]}")
lat_archive=$(micros "${rps[archive_1]}")
r_latency=$(ratio "$lat_archive" "$lat_caps")
v_latency=$(verdict "$r_latency" "<=" 2)
v_rss=$(verdict "$hwm_kib" "<=" 65536)

printf '\nTavrin game service benchmark: wrk -t%s -c%s -d%s on 127.0.0.1, %s service I/O threads = %s nginx workers\n' \
  "$wrk_threads" "$connections" "$duration" "$io_threads" "$io_threads"
printf "load average of the machine: %s at the start, %s at the end (%s processors)\n" "$load_start" "$load_end" "$io_threads"
printf '\n%-44s %12s\n' "load" "requests/s"
printf '%-44s %12s%s\n' "service GET /healthz" "${rps[healthz]}" "${notes[healthz]}"
printf '%-44s %12s%s\n' "nginx   GET /healthz (same bytes)" "${rps[nginx_healthz]}" "${notes[nginx_healthz]}"
printf '%-44s %12s%s\n' "service GET G/archives/{playerID}/{slot}" "${rps[archive]}" "${notes[archive]}"
printf '%-44s %12s%s\n' "nginx   GET same path (same bytes)" "${rps[nginx_archive]}" "${notes[nginx_archive]}"
printf '%-44s %12s%s\n' "service POST G/stamina/reward (fresh eventId)" "${rps[reward]}" "${notes[reward]}"
printf '%-44s %12s  (%s)\n' "raw SQLite one-row transactions" "$raw_rps" "$raw_line"
printf '\nwrite check: %s grants answered 200, stamina balance afterwards %s\n' "$reward_ok" "${balance:-?}"
printf 'service memory: peak RSS (VmHWM) %s MiB over the whole run, %s MiB during the loads (%s MiB by the end of the set-up); VmRSS %s MiB at the end, %s threads\n' \
  "$hwm_mib" "$loads_hwm_mib" "$setup_hwm_mib" "$rss_mib" "$service_threads"
printf 'guarded read beside nginx: %s x (for information)\n' "$r_archive_nginx"
printf '\n%-44s %12s %10s\n' "load at 1 connection" "requests/s" "mean us"
printf '%-44s %12s %10s%s\n' "service GET /healthz" "${rps[healthz_1]}" "$(micros "${rps[healthz_1]}")" "${notes[healthz_1]}"
printf '%-44s %12s %10s%s\n' "service GET G/capabilities" "${rps[capabilities_1]}" "$lat_caps" "${notes[capabilities_1]}"
printf '%-44s %12s %10s%s\n' "service GET G/archives/{playerID}/{slot}" "${rps[archive_1]}" "$lat_archive" "${notes[archive_1]}"
printf '%-44s %12s %10s%s\n' "service POST G/stamina/reward" "${rps[reward_1]}" "$(micros "${rps[reward_1]}")" "${notes[reward_1]}"
printf '\n%-42s %8s %8s  %s\n' "target" "value" "goal" "result"
printf '%-42s %8s %8s  %s\n' "/healthz / nginx /healthz" "$r_health" ">= 0.80" "$v_health"
printf '%-42s %8s %8s  %s\n' "guarded read / our /healthz" "$r_archive" ">= 0.50" "$v_archive"
printf '%-42s %8s %8s  %s\n' "write route / raw transaction rate" "$r_write" ">= 1.50" "$v_write"
printf '%-42s %8s %8s  %s\n' "1 conn: guarded read / capabilities time" "$r_latency" "<= 2.00" "$v_latency"
printf '%-42s %8s %8s  %s\n' "peak RSS, whole run (VmHWM, MiB)" "$hwm_mib" "<= 64" "$v_rss"
missed=0
for v in "$v_health" "$v_archive" "$v_write" "$v_rss" "$v_latency"; do [ "$v" = met ] || missed=$((missed + 1)); done
if [ "$missed" -eq 0 ]; then
  printf '\nall targets met\n'
else
  printf '\n%s of 5 targets not met\n' "$missed"
fi
printf 'raw outputs: %s\n' "$work"
