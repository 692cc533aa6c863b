# Sourced by the suites that need a real pcscd (scripts/test-pcsc.sh, scripts/test-windows.sh):
# pcscd with vsmartcard's vpcd in a network namespace that has only loopback, because vpcd listens
# on every interface. Clients outside the namespace reach pcscd through its socket file.
#
#   pcsc_netns_start WORKDIR   takes the machine's PC/SC lock (one pcscd per machine; other runs
#                              wait, bounded), checks that no other pcscd runs, makes the namespace
#                              $pcsc_ns and starts pcscd ($pcsc_pid, log WORKDIR/pcscd.log); returns
#                              once vpcd listens on 35963 ("Virtual PCD 00 00") and 35964 ("... 00 01")
#   pcsc_netns_stop            stops whatever runs in the namespace (virtual readers first, then
#                              pcscd, by PID), deletes the namespace and releases the lock; safe to
#                              call twice and before a start. Callers call it from their EXIT trap.
# Both say what went wrong on stderr and return non-zero (pcsc_netns_start: the caller exits).
pcsc_ns=
pcsc_pid=
pcsc_log=
pcsc_lock_fd=

pcsc_netns_start() {
  local work=$1 vpcd_lib=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
  [ "$(id -u)" -eq 0 ] || { echo "pcsc-netns: must run as root (a network namespace and pcscd)" >&2; return 1; }
  command -v ip >/dev/null && ip netns list >/dev/null 2>&1 || { echo "pcsc-netns: 'ip netns' is not available" >&2; return 1; }
  command -v pcscd >/dev/null || { echo "pcsc-netns: pcscd is not installed (scripts/install-deps.sh)" >&2; return 1; }
  [ -f "$vpcd_lib" ] || { echo "pcsc-netns: vpcd is not installed ($vpcd_lib; package vsmartcard-vpcd)" >&2; return 1; }

  # One pcscd per machine: programs running these suites at the same time take turns (bounded).
  exec {pcsc_lock_fd}>/tmp/zelta-test-pcsc.lock
  flock -w 600 "$pcsc_lock_fd" || { echo "pcsc-netns: another PC/SC test run held the lock for 10 minutes" >&2; return 1; }
  if pgrep -x pcscd >/dev/null; then
    echo "pcsc-netns: a pcscd is already running (pid $(pgrep -x pcscd | tr '\n' ' ')): stop it first; this suite starts its own" >&2
    return 1
  fi
  if [ -S /run/pcscd/pcscd.comm ] && /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect("/run/pcscd/pcscd.comm")' 2>/dev/null; then
    echo "pcsc-netns: something answers on /run/pcscd/pcscd.comm (a pcscd in another PID namespace?): stop it first" >&2
    return 1
  fi

  pcsc_ns=zelta-pcsc-$$
  pcsc_log=$work/pcscd.log
  ip netns add "$pcsc_ns" || { echo "pcsc-netns: cannot create the network namespace $pcsc_ns" >&2; pcsc_ns=; return 1; }
  ip -n "$pcsc_ns" link set lo up

  # One vpcd entry gives two readers: 00 00 on port 35963 and 00 01 on 35964.
  mkdir -p "$work/reader.conf.d"
  cat > "$work/reader.conf.d/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $vpcd_lib
CHANNELID    0x8C7B
CONF
  ip netns exec "$pcsc_ns" pcscd --foreground --config "$work/reader.conf.d" >"$pcsc_log" 2>&1 </dev/null &
  pcsc_pid=$!

  local _
  for _ in $(seq 100); do
    pcsc_listening 35963 && pcsc_listening 35964 && return 0
    kill -0 "$pcsc_pid" 2>/dev/null || { echo "pcsc-netns: pcscd exited at start" >&2; return 1; }
    sleep 0.05
  done
  echo "pcsc-netns: vpcd did not listen on 35963 and 35964 within 5 s" >&2
  return 1
}

pcsc_listening() { ip netns exec "$pcsc_ns" ss -Hltn "sport = :$1" | grep -q LISTEN; }

pcsc_netns_stop() {
  # Safe under set -e: what it stops may have gone already.
  local pid _
  if [ -n "$pcsc_ns" ]; then
    # Whatever still runs in the namespace was started by this run: the virtual readers first.
    for pid in $(ip netns pids "$pcsc_ns" 2>/dev/null || true); do
      [ "$pid" = "$pcsc_pid" ] || kill "$pid" 2>/dev/null || true
    done
  fi
  if [ -n "$pcsc_pid" ]; then
    kill "$pcsc_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pcsc_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pcsc_pid" 2>/dev/null || true
    wait "$pcsc_pid" 2>/dev/null || true
    pcsc_pid=
  fi
  if [ -n "$pcsc_ns" ]; then
    for pid in $(ip netns pids "$pcsc_ns" 2>/dev/null || true); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$pcsc_ns" 2>/dev/null || true
    pcsc_ns=
  fi
  if [ -n "$pcsc_lock_fd" ]; then
    exec {pcsc_lock_fd}>&-
    pcsc_lock_fd=
  fi
  return 0
}
