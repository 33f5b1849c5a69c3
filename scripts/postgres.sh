#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL 15 cluster:
#   bash scripts/postgres.sh COMMAND [ARGS...]
# The cluster lives in a fresh temporary directory owned by the postgres user
# (mode 0700), listens on 127.0.0.1 only, on a free port, with its socket in
# that directory, so neither the Debian package's own cluster nor anything
# else is touched. Local connections use peer authentication, TCP ones
# SCRAM with a random password. The command sees the superuser's URL in
# TAVRIN_TEST_POSTGRES_URL; the cluster is stopped and removed however the
# script ends, and the command's exit status is the script's.
#
# Run as root (initdb refuses root, so the server runs as postgres through
# runuser) or as the postgres user itself.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

bindir=$(pg_config --bindir)
if [ ! -x "$bindir/initdb" ] || ! "$bindir/postgres" --version | grep -q ' 15\.'; then
  echo "postgres.sh: PostgreSQL 15 server binaries not found in $bindir" >&2
  exit 1
fi

as_postgres=()
if [ "$(id -u)" -eq 0 ]; then
  as_postgres=(runuser -u postgres --)
elif [ "$(id -un)" != postgres ]; then
  echo "postgres.sh: run as root or as postgres" >&2
  exit 1
fi

# Owned by postgres itself: pg_ctl writes its log file here, which it cannot
# do below a directory only root may write.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-pg.XXXXXXXX")
started=0
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -f "$tmp/data/postmaster.pid" ]; then
    "${as_postgres[@]}" "$bindir/pg_ctl" -D "$tmp/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

chmod 0700 "$tmp"
[ "$(id -u)" -ne 0 ] || chown postgres:postgres "$tmp"

password=$(openssl rand -hex 24)
umask 077
printf '%s\n' "$password" >"$tmp/pwfile"
[ "$(id -u)" -ne 0 ] || chown postgres:postgres "$tmp/pwfile"
"${as_postgres[@]}" "$bindir/initdb" -D "$tmp/data" -U postgres --pwfile="$tmp/pwfile" \
  -E UTF8 --locale=C.UTF-8 --lc-collate=C --auth-local=peer --auth-host=scram-sha-256 \
  >"$tmp/initdb.log" 2>&1 || {
  cat "$tmp/initdb.log" >&2
  exit 1
}
rm -f "$tmp/pwfile"

# A port nobody listens on; the start is retried should another process
# take it first.
for attempt in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 40000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    continue
  fi
  # Durability is of no use to a cluster removed at exit.
  if "${as_postgres[@]}" "$bindir/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$tmp -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null; then
    started=1
    break
  fi
done
if [ "$started" -ne 1 ]; then
  echo "postgres.sh: the cluster did not start" >&2
  cat "$tmp/server.log" >&2 || true
  exit 1
fi

export TAVRIN_TEST_POSTGRES_URL="postgresql://postgres:$password@127.0.0.1:$port/postgres"
umask 022
# Not exec: the trap must outlive the command.
"$@"
