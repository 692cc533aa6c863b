#!/usr/bin/env bash
# The database journal against a real PostgreSQL server that this script starts itself: an
# unprivileged user's cluster in a temporary folder, listening on a Unix socket in that folder
# only (listen_addresses empty: no TCP port), trust authentication for its one role. The server
# is stopped by its PID when the tests end, also when they fail. The tests (tests/journal_db/)
# run ulc against it: eight desks and a restart of the server midway, refusals, import.
# Uses the ci preset's build (made here when missing), or the build folder given as $1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
fail() { echo "test-journal-db: $*" >&2; exit 1; }

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -n "$pgbin" ] && [ -x "$pgbin/initdb" ] || fail "PostgreSQL's server is not installed (scripts/install-deps.sh: postgresql)"
if [ ! -x "$build/bin/ulc" ]; then
  cmake --preset ci
  cmake --build --preset ci -j "$(nproc)"
fi
ulc=$(realpath "$build/bin/ulc")

# The server refuses to run as root: as root, it runs as the package's postgres user.
as_server() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || fail "running as root needs the user postgres (made by the postgresql package)"
  as_server() { runuser -u postgres -- "$@"; }
fi

work=$(mktemp -d /tmp/zelta-journal-db.XXXXXX)
chmod 755 "$work"
mkdir "$work/server"
[ "$(id -u)" -ne 0 ] || chown postgres: "$work/server"
data=$work/server/data
sock=$work/server
cleanup() {
  local rc=$?
  set +e
  # The server's PID as it is now (a restart in the tests gives a new one).
  local pid
  pid=$(head -1 "$data/postmaster.pid" 2>/dev/null)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid"  # fast shutdown
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  fi
  if [ "$rc" -ne 0 ] && [ -s "$work/server/log" ]; then
    echo "--- server log (last 30 lines)" >&2
    tail -30 "$work/server/log" >&2
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT INT TERM

as_server "$pgbin/initdb" -D "$data" -A trust -U ulc --no-sync >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; fail "initdb failed"; }
# The tests stop and start the server through this script (server.sh start|stop), as the same
# user, on the same socket; pg_ctl -w waits for it with a bound (-t).
cat >"$work/server.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
case "\$1" in
  start) $( [ "$(id -u)" -eq 0 ] && echo "runuser -u postgres --" ) "$pgbin/pg_ctl" -D "$data" -l "$work/server/log" -w -t 30 \
           -o "-c listen_addresses='' -k $sock -c fsync=on" start >/dev/null ;;
  stop) $( [ "$(id -u)" -eq 0 ] && echo "runuser -u postgres --" ) "$pgbin/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null ;;
esac
EOF
bash "$work/server.sh" start || fail "the server did not start"
# Nothing of it listens on TCP (ss lists the sockets a process holds).
if command -v ss >/dev/null && ss -Hltnp | grep -q "pid=$(head -1 "$data/postmaster.pid"),"; then
  fail "the server listens on a TCP port"
fi
echo "test-journal-db: PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}') on $sock (pid $(head -1 "$data/postmaster.pid")), no TCP"

export ZELTA_ULC=$ulc ZELTA_PG_SOCKET=$sock ZELTA_PG_USER=ulc ZELTA_PG_SERVER="$work/server.sh" ZELTA_PSQL=$pgbin/psql
export ZELTA_WORK=$work
python3 tests/journal_db/journal_db_test.py -v

# The journal's cost per card against this server, once, briefly (figures: docs/journal.md).
bench=$(dirname "$ulc")/journal_bench
if [ -x "$bench" ]; then
  ZELTA_BENCH_PG="postgresql:///postgres?host=$sock&user=ulc" "$bench" --benchmark_min_time=0.05 \
    --benchmark_filter=journal/ 2>/dev/null | grep '^journal/'
fi
