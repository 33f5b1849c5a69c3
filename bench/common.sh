# Shell pieces the benchmark scripts share; sourced, never run. The caller
# sets `work`, `duration`, `wrk_threads` and `connections` (the default of
# load()'s optional fourth argument) before load(), and
# declares the arrays rps, total, non2xx and notes.

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

# install_missing PACKAGE...: apt-get install, with no service started meanwhile.
install_missing() {
  [ $# -gt 0 ] || return 0
  local sudo_cmd=() policy=/usr/sbin/policy-rc.d own_policy=0 status=0
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  say "bench: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  # Keep a package such as nginx from starting a system server on port 80.
  if [ ! -e "$policy" ]; then
    "${sudo_cmd[@]}" sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy"
    own_policy=1
  fi
  { "${sudo_cmd[@]}" apt-get update -q && \
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "$@"; } >&2 || status=$?
  [ "$own_policy" -eq 0 ] || "${sudo_cmd[@]}" rm -f "$policy"
  [ "$status" -eq 0 ] || die "apt-get failed"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# free_port [TAKEN...]: a free loopback port other than the ones given.
free_port() {
  local p q tries=0 clash
  while [ $tries -lt 100 ]; do
    p=$((20000 + RANDOM % 30000))
    clash=0
    for q in "$@"; do [ "$p" != "$q" ] || clash=1; done
    if [ "$clash" -eq 0 ] && ! port_in_use "$p"; then
      echo "$p"
      return
    fi
    tries=$((tries + 1))
  done
  die "no free loopback port found"
}

stop_pid() {  # PID SIGNAL
  local pid=$1 signal=$2 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for i in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "bench: pid $pid did not stop in 15 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

wait_ready() {  # URL PID [CURL ARGUMENT...]
  local url=$1 pid=$2 i
  shift 2
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    curl -fsS -o /dev/null --max-time 1 "$@" "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

load() {  # NAME URL SCRIPT [CONNECTIONS]
  local out=$work/wrk-$1.txt bad sock c=${4:-$connections} t=$wrk_threads
  [ "$c" -ge "$t" ] || t=$c
  say "bench: wrk $1 ($duration, $c connections)"
  wrk -t "$t" -c "$c" -d "$duration" --timeout 5s -s "$3" "$2" >"$out" 2>&1 ||
    { cat "$out" >&2; die "wrk failed for $1"; }
  rps[$1]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  total[$1]=$(awk '/ requests in / {print $1}' "$out")
  [ -n "${rps[$1]}" ] || { cat "$out" >&2; die "no rate in wrk's output for $1"; }
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  sock=$(sed -n 's/^ *Socket errors: *//p' "$out")
  non2xx[$1]=${bad:-0}
  notes[$1]=
  [ -z "$bad" ] || notes[$1]+=" non-2xx=$bad"
  [ -z "$sock" ] || notes[$1]+=" socket errors: $sock"
  # A script may leave a warning of its own on wrk's output.
  ! grep -q "^bench-warning:" "$out" || notes[$1]+=" $(sed -n 's/^bench-warning: //p' "$out")"
}
