# Shared by the robustness scripts (sourced): builds the daemon, starts it in a private HOME,
# measures its memory and descriptors, and cleans up by process id.
#
#   BUILD_DIR   build directory (default build-robust, RelWithDebInfo)
#   SKIP_BUILD  1: use the binary already in BUILD_DIR
#   SERVER_CPUS processors for the daemon (taskset list, default: all)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build-robust}
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j"${BUILD_JOBS:-8}" --target tavro_roomwell_server >/dev/null
fi
BIN=$(cd "$BUILD_DIR" && pwd)/src/server/tavro_roomwell_server

# The daemon gets the hard open-files limit itself; the clients of this script need it too.
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /tmp/roomwell-robust.XXXXXX)
DAEMON_PID=""
CLIENT_PIDS=()
cleanup() {
  for pid in "${CLIENT_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ -n "$DAEMON_PID" ]; then kill -9 "$DAEMON_PID" 2>/dev/null || true; wait "$DAEMON_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_daemon [VAR=value ...]: a daemon with no profile files (the implicit "local" profile on
# a closed port, so that the start-up check ends at once); sets DAEMON_PID and SOCK.
start_daemon() {
  export HOME=$WORK/home
  mkdir -p "$HOME/tavro/cfg/matrix"
  printf 'server_url = "http://127.0.0.1:9"\nusername = ""\npassword = ""\n' >"$HOME/tavro/cfg/matrix/bench.toml"
  SOCK=$HOME/tavro/var/sockets/tavro_roomwell/rpc.sock
  local pin=()
  if [ -n "${SERVER_CPUS:-}" ]; then pin=(taskset -c "$SERVER_CPUS"); fi
  env "$@" "${pin[@]}" "$BIN" >"$WORK/out.txt" 2>"$WORK/err.txt" &
  DAEMON_PID=$!
  for _ in $(seq 1 500); do
    grep -q "Server listening on" "$WORK/out.txt" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "daemon did not start:" >&2
  cat "$WORK/err.txt" >&2
  return 1
}

stop_daemon() {
  kill -9 "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=""
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON_PID/status"; }
fds() { ls "/proc/$DAEMON_PID/fd" | wc -l; }
alive() { kill -0 "$DAEMON_PID" 2>/dev/null; }

# health: prints the status code of GET /health (000 when there was no answer within 5 s).
health() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 --unix-socket "$SOCK" http://localhost/health || true; }
health_h2() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 5 --http2-prior-knowledge --unix-socket "$SOCK" \
    http://localhost/health || true
}

# health_ms: wall time of one GET /health in ms.
health_ms() {
  curl -s -o /dev/null -w '%{time_total}' --max-time 5 --unix-socket "$SOCK" http://localhost/health |
    awk '{printf "%.1f", $1 * 1000}'
}

machine() {
  echo "machine: $(nproc) processors ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs))," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(uname -r)"
}

# trimmed_rss: RSS after asking the allocator to hand its free pages back (malloc_trim through
# gdb), to tell memory the daemon still holds from memory glibc keeps for reuse. "n/a" without
# gdb or with TRIM=0.
trimmed_rss() {
  if [ "${TRIM:-1}" = 0 ] || ! command -v gdb >/dev/null; then
    echo n/a
    return
  fi
  gdb -q -batch -p "$DAEMON_PID" -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
  rss_kib
}
