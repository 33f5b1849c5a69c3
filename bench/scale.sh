#!/usr/bin/env bash
# Benchmark at size, not a test (CI does not run it). Fills a game's store with
# SQL that follows the schema, at three sizes (a nearly empty store, a tenth of
# the full one and the full one: by default 1 000 000 players, as many sessions
# with half of them expired, as many leaderboard scores and events with 98 000
# of them undelivered, and a tenth as many gift codes, claims and archives),
# then times the game API's routes at 1 and 16 clients on each size back to
# back, on SQLite (the game service) and on PostgreSQL (the public service, the
# same rows copied with tavrin-transfer), and the relay's event intake, its
# gift-code pull and its idle processor time with the backlog undelivered and
# the platform refusing. Prints each route's p50 per size and its growth from
# the nearly empty store to the full one, and flags any growth above 2x.
#
# Rows are made from one of each kind that the API itself wrote (a password
# account, an archive, an event), so their formats are the service's own. Spare
# players (20 000, without claims, scores or sessions) serve the routes that
# take a player once (reservations); they are the same at every size.
#
# Not timed: the WeChat and TapTap logins and the identity bind and unbind
# (outside parties, or a session each), the ad contexts and the provider's
# callback (a signed provider notice each), purchase confirm and cancel and an
# event's retry (one state change each), and import (a bundle of its own).
# Logins take one of 64 names registered through the API (one name is held
# to its own rate of attempts, and filled rows carry no login subject). Event posts, reservations and confirmations on the full store
# soon meet the backlog limit (98 000 undelivered of 100 000) and are then
# refused with BACKLOG_FULL: the report counts such answers beside the p50.
# Logins and registrations hash a password, two at a time by design (a third
# is refused with AUTH_BUSY), so they are timed at 1 client; identity calls
# share the logins' budget of 10 000 a minute (more are refused with
# AUTH_LIMIT), so they are timed as 200 calls in turn.
#
# Environment (all optional):
#   TAVRIN_BENCH_BUILD     build directory                (default: build-bench)
#   TAVRIN_BENCH_DURATION  length of each wrk run         (default: 3s)
#   TAVRIN_SCALE_PLAYERS   players of the full store      (default: 1000000)
#   TAVRIN_SCALE_STORES    "sqlite postgres" or either    (default: both)
#   TAVRIN_SCALE_ROUTES    an extended regular expression: only the routes
#                          whose names match are timed   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TAVRIN_BENCH_BUILD:-$repo/build-bench}
case $build in /*) ;; *) build=$repo/$build ;; esac
duration=${TAVRIN_BENCH_DURATION:-3s}
full_players=${TAVRIN_SCALE_PLAYERS:-1000000}
stores=${TAVRIN_SCALE_STORES:-sqlite postgres}
only_routes=${TAVRIN_SCALE_ROUTES:-}
game=scale
token=bench-only-not-a-secret-0123456789abcdef
relay_token=bench-only-not-a-secret-relay-0123456789
spare=50000
logins=64

. bench/common.sh

if [ "${1:-}" != --inside-cluster ]; then
  missing=()
  command -v wrk >/dev/null 2>&1 || missing+=(wrk)
  command -v curl >/dev/null 2>&1 || missing+=(curl)
  command -v sqlite3 >/dev/null 2>&1 || missing+=(sqlite3)
  install_missing "${missing[@]}"
  mkdir -p "$build"
  say "bench: building Release in $build"
  if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
           -DTAVRIN_BUILD_BENCH=ON &&
         cmake --build "$build" -j "$(nproc)" --target tavrin-game-service \
           tavrin-public-service tavrin-relay tavrin-transfer tavrin-bench-recount; } \
       >"$build/bench-scale-build.log" 2>&1; then
    tail -n 40 "$build/bench-scale-build.log" >&2
    die "build failed (log: $build/bench-scale-build.log)"
  fi
  export TAVRIN_BENCH_BUILD=$build
  case " $stores " in
    *" postgres "*) exec bash scripts/postgres.sh bash "$repo/bench/scale.sh" --inside-cluster ;;
    *) exec bash "$repo/bench/scale.sh" --inside-cluster ;;
  esac
fi

bin=$build/cmd
work=$build/bench-scale-run
rm -rf "$work"
mkdir -p "$work"
sql() { sqlite3 -cmd '.timeout 10000' "$@"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
service_pid=
cleanup() { stop_pid "$service_pid" TERM; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# Three sizes, as fractions of the full store.
sizes=(empty tenth full)
declare -A players_of=([empty]=$((full_players / 1000)) [tenth]=$((full_players / 10))
  [full]=$full_players)

write_game_config() {  # DIR PORT
  cat >"$1/game.json" <<EOF
{
  "listen": "127.0.0.1:$2",
  "databasePath": "game.db",
  "loginPerMinute": 10000,
  "game": {"platforms": {"app": ["password"]}, "id": "$game", "prefix": "bn",
           "tokenEnv": "TAVRIN_SCALE_TOKEN"},
  "features": {
    "stamina": {"initial": 1000000, "maximum": 1000000, "recoverySeconds": 31536000,
                "allowOverflow": true,
                "products": {"refill": {"amount": 20, "currency": "gems", "price": 10}}},
    "ads": {"placements": [{"id": "launch-splash", "type": "splash"}]},
    "leaderboards": [{"field": "best_score", "order": "desc"}]
  }
}
EOF
}
export TAVRIN_SCALE_TOKEN=$token

# call METHOD URL BODY OUT: prints the status; the answer goes to OUT.
call() {
  local args=(-sS -o "$4" -w '%{http_code}' --max-time 30 -X "$1" -H "Authorization: Bearer $token")
  [ -z "$3" ] || args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" "$2"
}
expect() {  # STATUS WANT WHAT OUT
  [ "$1" = "$2" ] || die "$3 answered $1: $(cat "$4")"
}

# start_game_service DIR: on a fresh port each time (a port just given up may
# still hold connections in TIME_WAIT), left in `port`.
start_game_service() {
  port=$(free_port)
  write_game_config "$1" "$port"
  (cd "$1" && exec "$bin/tavrin-game-service/tavrin-game-service" -config game.json \
    2>>"$1/service.log") &
  service_pid=$!
  wait_ready "http://127.0.0.1:$port/healthz" "$service_pid" ||
    { cat "$1/service.log" >&2; die "the game service did not come up"; }
}

# make_store SIZE: $work/SIZE/game.db at that size; leaves the bench player's
# id and session token in $work/SIZE/{player,session}.
make_store() {
  local size=$1 dir=$work/$1 n claims pending events now player G out
  n=${players_of[$size]}
  claims=$((n / 10))
  events=$n
  pending=$((98000 * n / 1000000))
  mkdir -p "$dir"
  start_game_service "$dir"
  G=http://127.0.0.1:$port/v1/games/$game
  out=$dir/answer.json
  expect "$(call POST "$G/auth/app/register" \
    '{"loginMethod":"password","loginName":"benchplayer","password":"bench-password-1"}' "$out")" \
    200 register "$out"
  player=$(sed -n 's/.*"playerId":"\([^"]*\)".*/\1/p' "$out")
  local i
  for i in $(seq 1 "$logins"); do
    expect "$(call POST "$G/auth/app/register" \
      "{\"loginMethod\":\"password\",\"loginName\":\"login$i\",\"password\":\"bench-password-1\"}" \
      "$out")" 200 register "$out"
  done
  expect "$(call PUT "$G/archives/$player/slot1" \
    '{"data":{"level":17,"coins":48210,"checkpoint":"forest-3","quests":{"main":7,"side":[1,2,5,9]}}}' \
    "$out")" 200 "archive save" "$out"
  stop_pid "$service_pid" TERM
  service_pid=
  now=$(now_ms)
  # The bench player's claim, so that it may post the template event.
  sql "$dir/game.db" "INSERT INTO gift_codes VALUES('CODE0',1,$now);
    INSERT INTO gift_claims VALUES('$(printf '%032x' 0)','$player','CODE0','claim-0','confirmed',$now,$now);"
  start_game_service "$dir"
  G=http://127.0.0.1:$port/v1/games/$game
  expect "$(call POST "$G/events" "{\"eventId\":\"template\",\"playerId\":\"$player\",\"cdkey\":\"CODE0\",\"occurredAt\":\"2026-01-02T03:04:05Z\",\"data\":{\"level\":3},\"fieldLabels\":{\"level\":\"Level\"}}" \
    "$out")" 202 "event post" "$out"
  # A live session of the bench player, for the routes that take one; made
  # before the fill, so that the first login after it still meets every
  # expired session.
  expect "$(call POST "$G/auth/app/login" \
    '{"loginMethod":"password","loginName":"benchplayer","password":"bench-password-1"}' "$out")" \
    200 login "$out"
  sed -n 's/.*"sessionToken":"\([^"]*\)".*/\1/p' "$out" >"$dir/session"
  echo "$player" >"$dir/player"
  stop_pid "$service_pid" TERM
  service_pid=
  say "bench: filling the $size store ($n players, $events events, $pending undelivered)"
  now=$(now_ms)
  sql "$dir/game.db" <<EOF
BEGIN;
CREATE TEMP TABLE n(i INTEGER PRIMARY KEY);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<$((n + spare)))
INSERT INTO n SELECT i FROM c;
CREATE TEMP TABLE t AS SELECT
  (SELECT password_hash FROM password_accounts WHERE player_id='$player') AS hash,
  (SELECT issuer FROM login_identities WHERE player_id='$player') AS issuer,
  (SELECT data FROM archives WHERE player_id='$player') AS data,
  (SELECT payload FROM events WHERE event_id='template') AS payload,
  (SELECT digest FROM events WHERE event_id='template') AS digest;
INSERT INTO players SELECT printf('bn%011d',i),'$game',$now,'app' FROM n;
INSERT INTO password_accounts SELECT printf('bn%011d',i),'$game','app','p'||i,t.hash FROM n,t WHERE i<=$n;
INSERT INTO login_identities SELECT '$game','app','password',t.issuer,lower(hex(randomblob(32))),
  printf('bn%011d',i),$now FROM n,t WHERE i<=$n;
INSERT INTO sessions(token_hash,player_id,game_id,login_method,expires_at,revoked_at,created_at)
  SELECT lower(hex(randomblob(32))),printf('bn%011d',i),'$game','password',
    CASE WHEN i%2=0 THEN $now-1000-i ELSE $now+86400000 END,NULL,$now-86400000 FROM n WHERE i<=$n;
INSERT INTO leaderboard_scores SELECT 'best_score',printf('bn%011d',i),i,1,$((now / 1000)) FROM n WHERE i<=$n;
INSERT INTO gift_codes SELECT 'CODE'||i,1,$now FROM n WHERE i<=$claims;
INSERT INTO gift_claims SELECT printf('%032x',i),printf('bn%011d',i),'CODE'||i,'claim-'||i,
  CASE WHEN i<=$((claims / 2)) THEN 'confirmed' ELSE 'reserved' END,$now,
  CASE WHEN i<=$((claims / 2)) THEN $now END FROM n WHERE i<=$claims;
INSERT INTO archives SELECT printf('bn%011d',i),'slot1',1,t.data FROM n,t WHERE i<=$claims;
INSERT INTO events(game_id,event_id,payload,digest,state,attempts,created_at)
  SELECT '$game',printf('ev%07d',i),
    replace(t.payload,'"eventId":"template"','"eventId":"'||printf('ev%07d',i)||'"'),t.digest,
    CASE WHEN i<=$((events - pending)) THEN 'delivered' ELSE 'pending' END,
    CASE WHEN i<=$((events - pending)) THEN 1 ELSE 0 END,$now-$events+i FROM n,t WHERE i<=$events;
DELETE FROM events WHERE event_id='template';
COMMIT;
EOF
  # The counts kept beside the log and the boards, rebuilt from the rows filled.
  "$build/bench/tavrin-bench-recount" "$dir/game.db" "$game"
  sql "$dir/game.db" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
}

# The routes: NAME|METHOD|PATH|BODY|CLIENTS. Paths are under G unless they
# begin with /; placeholders are bench/scale.lua's.
routes() {
  local player=$1 session=$2 half=$3
  cat <<EOF
healthz|GET|/healthz||1 16
readyz|GET|/readyz||1 16
capabilities|GET|/capabilities||1 16
register|POST|/auth/app/register|{"loginMethod":"password","loginName":"r{u}","password":"bench-password-1"}|1
login|POST|/auth/app/login|{"loginMethod":"password","loginName":"{N}","password":"bench-password-1"}|1
identities/list|POST|/users/identities/list|{"sessionToken":"$session"}|1
sessions/validate|POST|/users/sessions/validate|{"sessionToken":"$session"}|1 16
sessions/logout|POST|/users/sessions/logout|{"sessionToken":"{H}"}|1 16
gift-code|GET|/gift-codes/{K}||1 16
reservation new|POST|/gifts/reservations|{"playerId":"{F}","cdkey":"{K}","idempotencyKey":"k{u}"}|1 16
reservation read|GET|/gifts/reservations/{L}||1 16
reservation confirm|POST|/gifts/reservations/{R}/confirm||1 16
archive read|GET|/archives/{A}/slot1||1 16
archive save|PUT|/archives/{P}/s{u}|{"data":{"level":1}}|1 16
event post|POST|/events|{"eventId":"n{u}","playerId":"{C}","cdkey":"{c}","occurredAt":"2026-01-02T03:04:05Z","data":{"level":3},"fieldLabels":{"level":"Level"}}|1 16
event read|GET|/events/{E}||1 16
export first page|GET|/export?afterId=||1 16
sync-status|GET|/sync-status||1 16
stamina read|GET|/stamina/players/{P}||1 16
stamina consume|POST|/stamina/consume|{"playerId":"{P}","eventId":"c{u}","amount":1,"reason":"bench"}|1 16
stamina reward|POST|/stamina/reward|{"playerId":"{P}","eventId":"w{u}","amount":1,"reason":"bench"}|1 16
stamina logs|GET|/stamina/players/$player/logs||1 16
purchase open|POST|/stamina/purchases|{"playerId":"{P}","product":"refill","idempotencyKey":"o{u}"}|1 16
ad placements|GET|/ads/placements||1 16
splash event|POST|/ads/splash-events|{"eventId":"s{u}","playerId":"{P}","placementId":"launch-splash","event":"shown"}|1 16
leaderboards|GET|/leaderboards||1 16
score submit|POST|/leaderboards/scores|{"eventId":"l{u}","playerId":"{P}","field":"best_score","value":{n},"revision":{n}}|1 16
board top page|GET|/leaderboards/best_score||1 16
rank top player|GET|/leaderboards/best_score/players/$top||1 16
rank middle player|GET|/leaderboards/best_score/players/$half||1 16
EOF
}

declare -A p50  # STORE/SIZE/ROUTE/CLIENTS -> milliseconds
declare -A bad  # the same -> answers outside 2xx
ms() {  # wrk's latency text, e.g. 812.00us, 1.23ms, 2.01s -> milliseconds; n/a for none
  [ -n "$1" ] || { echo n/a; return; }
  awk -v v="$1" 'BEGIN { u = v; sub(/[0-9.]+/, "", u); x = v + 0;
    if (u == "us") x /= 1000; else if (u == "s") x *= 1000; else if (u == "m") x *= 60000;
    printf "%.3f", x }'
}

run_routes() {  # STORE SIZE BASE_URL PREFIX
  local store=$1 size=$2 base=$3 prefix=$4 n claims name method path body clients c out key
  n=${players_of[$size]}
  claims=$((n / 10))
  export SCALE_TOKEN=$token SCALE_PLAYERS=$n SCALE_CLAIMED=$((claims / 2)) SCALE_ARCHIVED=$claims
  export SCALE_CODES=$claims SCALE_EVENTS=$n SCALE_LOGINS=$logins
  export SCALE_RESERVED_FROM=$((claims / 2 + 1)) SCALE_RESERVED_TO=$claims
  top=$(printf 'bn%011d' "$n")
  while IFS='|' read -r name method path body clients; do
    [ -z "$only_routes" ] || [[ $name =~ $only_routes ]] || continue
    for c in $clients; do
      # Each client count takes spare players of its own: 15 000 for one
      # client, the rest for the others.
      if [ "$c" = 1 ]; then
        export SCALE_SPARE_FROM=$((n + 1)) SCALE_SPARE_COUNT=15000
      else
        export SCALE_SPARE_FROM=$((n + 15001)) SCALE_SPARE_COUNT=$((spare - 15000))
      fi
      export SCALE_METHOD=$method SCALE_BODY=$body SCALE_RUN=$RANDOM SCALE_THREADS=$c
      case $path in /healthz | /readyz) export SCALE_PATH=$path ;; *) export SCALE_PATH=$prefix$path ;; esac
      out=$work/wrk-$store-$size-$(printf %s "$name" | tr " /" "__")-$c.txt
      key=$store/$size/$name/$c
      if [ "$name" = identities/list ]; then
        # Within the logins' budget: 200 calls in turn, each timed by curl.
        for _ in $(seq 1 200); do
          curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 20 -X POST \
            -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
            --data-binary "$body" "$base$SCALE_PATH"
        done >"$out"
        p50[$key]=$(awk '{print $2 * 1000}' "$out" | sort -n | awk '{v[NR] = $1} END {printf "%.3f", v[int((NR + 1) / 2)]}')
        bad[$key]=$(awk '$1 !~ /^2/ {n++} END {if (n) print n}' "$out")
      else
        wrk -t "$c" -c "$c" -d "$duration" --timeout 20s --latency -s bench/scale.lua "$base" \
          >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed for $name"; }
        p50[$key]=$(ms "$(awk '/^ +50%/ {print $2; exit}' "$out")")
        bad[$key]=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
      fi
      say "bench: $store $size $name, $c clients: p50 ${p50[$key]} ms${bad[$key]:+, ${bad[$key]} not 2xx}"
    done
  done < <(routes "$(cat "$work/$size/player")" "$(cat "$work/$size/session")" \
    "$(printf 'bn%011d' $((n / 2)))")
}

# The first login after a mass expiry: half of the sessions expired, none
# purged yet.
declare -A first_login
time_first_login() {  # STORE SIZE BASE_URL PREFIX
  first_login[$1/$2]=$(curl -sS -o /dev/null -w '%{time_total}' --max-time 30 -X POST \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary '{"loginMethod":"password","loginName":"benchplayer","password":"bench-password-1"}' \
    "$3$4/auth/app/login" | awk '{printf "%.1f", $1 * 1000}')
}

for size in "${sizes[@]}"; do
  make_store "$size"
done

for store in $stores; do
  for size in "${sizes[@]}"; do
    dir=$work/$store-$size
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$work/$size/game.db" "$dir/game.db"
    port=$(free_port)
    write_game_config "$dir" "$port"
    if [ "$store" = sqlite ]; then
      start_game_service "$dir"
    else
      db="scale_$size"
      base=${TAVRIN_TEST_POSTGRES_URL%/*}
      "$(pg_config --bindir)/psql" -q -v ON_ERROR_STOP=1 "$TAVRIN_TEST_POSTGRES_URL" \
        -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"
      say "bench: copying the $size store to PostgreSQL"
      TAVRIN_SCALE_DATABASE_URL=$base/$db "$bin/tavrin-transfer/tavrin-transfer" \
        --config "$dir/game.json" --direction=sqlite-to-postgres --offline-confirm \
        --database-url-env TAVRIN_SCALE_DATABASE_URL >"$dir/transfer.json" ||
        die "the transfer of the $size store failed"
      "$(pg_config --bindir)/psql" -q "$base/$db" -c "ANALYZE" >/dev/null
      cat >"$dir/central.json" <<EOF
{"listen":"127.0.0.1:$port","databaseUrlEnv":"TAVRIN_SCALE_DATABASE_URL",
 "games":[{"configFile":"game.json","requestsPerMinute":1000000}]}
EOF
      (cd "$dir" && TAVRIN_SCALE_DATABASE_URL=$base/$db exec \
        "$bin/tavrin-public-service/tavrin-public-service" -config central.json \
        2>>"$dir/service.log") &
      service_pid=$!
      wait_ready "http://127.0.0.1:$port/healthz" "$service_pid" ||
        { cat "$dir/service.log" >&2; die "the public service did not come up"; }
    fi
    time_first_login "$store" "$size" "http://127.0.0.1:$port" "/v1/games/$game"
    run_routes "$store" "$size" "http://127.0.0.1:$port" "/v1/games/$game"
    stop_pid "$service_pid" TERM
    service_pid=
  done
done

# --- the relay: a backlog with the platform refusing -----------------------
declare -A relay_cpu relay_intake relay_pull
write_relay_config() {  # DIR PORT PLATFORM_PORT
  cat >"$1/relay.json" <<EOF
{"listen":"127.0.0.1:$2","databasePath":"relay.db","platformUrl":"https://127.0.0.1:$3",
 "games":[{"id":"$game","tokenEnv":"TAVRIN_SCALE_RELAY_TOKEN","machineId":"scale-machine",
           "secretEnv":"TAVRIN_SCALE_RELAY_SECRET","applicationType":"self_game","applicationId":71}]}
EOF
}
export TAVRIN_SCALE_RELAY_TOKEN=$relay_token TAVRIN_SCALE_RELAY_SECRET=bench-only-signing-secret
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
for size in empty full; do
  dir=$work/relay-$size
  mkdir -p "$dir"
  port=$(free_port)
  closed=$(free_port "$port")  # nothing listens: every delivery is refused
  write_relay_config "$dir" "$port" "$closed"
  (cd "$dir" && exec "$bin/tavrin-relay/tavrin-relay" -config relay.json 2>>"$dir/relay.log") &
  service_pid=$!
  wait_ready "http://127.0.0.1:$port/healthz" "$service_pid" ||
    { cat "$dir/relay.log" >&2; die "the relay did not come up"; }
  stop_pid "$service_pid" TERM
  service_pid=
  pending=0 commands=0
  if [ "$size" = full ]; then pending=98000 commands=100000; fi
  sql "$dir/relay.db" <<EOF
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$pending)
INSERT INTO events(game_id,event_id,payload,digest,created_at)
SELECT '$game','due-'||i,
  '{"cdkey":"BENCH","data":{"level":'||(i%50)||'},"eventId":"due-'||i||'","fieldLabels":{"level":"Level"},"gameId":"$game","occurredAt":"2026-01-02T03:04:05Z","playerId":"p-'||i||'"}',
  lower(hex(randomblob(32))),1700000000000+i FROM n WHERE $pending>0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$commands)
INSERT INTO code_commands(game_id,code,enabled,digest)
SELECT '$game','CODE'||i,1,lower(hex(randomblob(32))) FROM n WHERE $commands>0;
COMMIT;
EOF
  "$build/bench/tavrin-bench-recount" "$dir/relay.db" __tavrin_relay__
  (cd "$dir" && exec "$bin/tavrin-relay/tavrin-relay" -config relay.json 2>>"$dir/relay.log") &
  service_pid=$!
  wait_ready "http://127.0.0.1:$port/healthz" "$service_pid" ||
    { cat "$dir/relay.log" >&2; die "the relay did not come up"; }
  sleep 5  # the first cycles lease what is due
  before=$(cpu_ticks "$service_pid")
  sleep 20
  relay_cpu[$size]=$(awk -v d=$(($(cpu_ticks "$service_pid") - before)) -v t="$ticks" \
    'BEGIN {printf "%.1f", 100 * d / t / 20}')
  R=/v1/relay/games/$game
  for c in 1 16; do
    export SCALE_TOKEN=$relay_token SCALE_RUN=$RANDOM SCALE_METHOD=POST SCALE_PATH=$R/events SCALE_THREADS=$c
    export SCALE_BODY='{"eventId":"in{u}","gameId":"'$game'","playerId":"p1","cdkey":"C","occurredAt":"2026-01-02T03:04:05Z"}'
    out=$work/wrk-relay-$size-intake-$c.txt
    wrk -t "$c" -c "$c" -d "$duration" --latency -s bench/scale.lua "http://127.0.0.1:$port" >"$out" 2>&1
    relay_intake[$size/$c]=$(ms "$(awk '/^ +50%/ {print $2; exit}' "$out")")
    export SCALE_METHOD=GET SCALE_PATH="$R/gift-codes?after=$((commands / 2))" SCALE_BODY=
    out=$work/wrk-relay-$size-pull-$c.txt
    wrk -t "$c" -c "$c" -d "$duration" --latency -s bench/scale.lua "http://127.0.0.1:$port" >"$out" 2>&1
    relay_pull[$size/$c]=$(ms "$(awk '/^ +50%/ {print $2; exit}' "$out")")
  done
  stop_pid "$service_pid" TERM
  service_pid=
done

# --- report -------------------------------------------------------------------
growth() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b != "n/a") printf "%.2f", b / a; else print "n/a" }'; }
flag() { awk -v g="$1" 'BEGIN { print (g != "n/a" && g + 0 > 2) ? "  OVER 2x" : "" }'; }
printf '\nTavrin at size (%s processors, load %s); p50 in ms; sizes: %s / %s / %s players\n' \
  "$(getconf _NPROCESSORS_ONLN)" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "${players_of[empty]}" "${players_of[tenth]}" "${players_of[full]}"
over=0
for store in $stores; do
  printf '\n%-10s %-22s %4s %10s %10s %10s %8s\n' store route c empty tenth full growth
  while IFS='|' read -r name _ _ _ clients; do
    [ -z "$only_routes" ] || [[ $name =~ $only_routes ]] || continue
    for c in $clients; do
      e=${p50[$store/empty/$name/$c]} t=${p50[$store/tenth/$name/$c]} f=${p50[$store/full/$name/$c]}
      g=$(growth "$e" "$f")
      [ -z "$(flag "$g")" ] || over=$((over + 1))
      notes=
      for size in "${sizes[@]}"; do
        [ -z "${bad[$store/$size/$name/$c]}" ] || notes="$notes $size:${bad[$store/$size/$name/$c]} not 2xx"
      done
      printf '%-10s %-22s %4s %10s %10s %10s %8s%s%s\n' "$store" "$name" "$c" "$e" "$t" "$f" "$g" \
        "$(flag "$g")" "${notes:+ (${notes# })}"
    done
  done < <(routes x x x)
  g=$(growth "${first_login[$store/empty]}" "${first_login[$store/full]}")
  [ -z "$(flag "$g")" ] || over=$((over + 1))
  printf '%-10s %-22s %4s %10s %10s %10s %8s%s\n' "$store" "first login (expiry)" 1 \
    "${first_login[$store/empty]}" "${first_login[$store/tenth]}" "${first_login[$store/full]}" \
    "$g" "$(flag "$g")"
done
printf '\nrelay, 98 000 events undelivered and 100 000 commands against none, platform refusing:\n'
printf '  idle processor time of the relay: %s%% of a core (empty store: %s%%; target <= 5%%)\n' \
  "${relay_cpu[full]}" "${relay_cpu[empty]}"
for c in 1 16; do
  printf '  intake p50 at %2s clients: %s ms (empty: %s ms), growth %s%s\n' "$c" \
    "${relay_intake[full/$c]}" "${relay_intake[empty/$c]}" \
    "$(growth "${relay_intake[empty/$c]}" "${relay_intake[full/$c]}")" \
    "$(flag "$(growth "${relay_intake[empty/$c]}" "${relay_intake[full/$c]}")")"
  printf '  pull p50 at %2s clients:   %s ms (empty: %s ms), growth %s%s\n' "$c" \
    "${relay_pull[full/$c]}" "${relay_pull[empty/$c]}" \
    "$(growth "${relay_pull[empty/$c]}" "${relay_pull[full/$c]}")" \
    "$(flag "$(growth "${relay_pull[empty/$c]}" "${relay_pull[full/$c]}")")"
done
printf '\nroutes over 2x: %s; raw outputs: %s\n' "$over" "$work"
