#!/usr/bin/env bash
# `tavro-roomwell profiles` from exec to exit against curl making the same call over the socket.
# Both run as processes of their own, one after another, many times (hyperfine, no shell in
# between); the figure is the ratio of the medians.
#
# Environment: RUNS (500), WARMUP (50), BUILD_DIR (build-release), BUILD_JOBS (4),
# CLI_BIN and DAEMON_BIN (measure those binaries instead of building them).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
RUNS=${RUNS:-500}
WARMUP=${WARMUP:-50}
BUILD_DIR=${BUILD_DIR:-build-release}
BUILD_JOBS=${BUILD_JOBS:-4}

"$root/scripts/install-deps.sh"
if [ -z "${CLI_BIN:-}" ] || [ -z "${DAEMON_BIN:-}" ]; then
  cmake -S "$root" -B "$root/$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF \
        ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
  cmake --build "$root/$BUILD_DIR" -j"$BUILD_JOBS" --target tavro_roomwell_server tavro-roomwell >/dev/null
fi
CLI_BIN=${CLI_BIN:-$root/$BUILD_DIR/src/cli/tavro-roomwell}
DAEMON_BIN=${DAEMON_BIN:-$root/$BUILD_DIR/src/server/tavro_roomwell_server}

work=$(mktemp -d /tmp/rwcli.XXXXXX)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Two profiles whose homeserver is a closed port: the start-up check fails at once.
mkdir -p "$work/home/tavro/cfg/matrix"
for name in example staging; do
  printf 'server_url = "http://127.0.0.1:9"\nusername = "roomwell"\npassword = "x"\n' \
    > "$work/home/tavro/cfg/matrix/$name.toml"
done
socket="$work/home/tavro/var/sockets/tavro_roomwell/rpc.sock"
HOME="$work/home" "$DAEMON_BIN" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "the daemon did not start:"; cat "$work/daemon.out"; exit 1; }

body='{"jsonrpc":"2.0","id":1,"method":"describe_profiles"}'
cli=("$CLI_BIN" --socket "$socket" profiles)
curl_cmd=(curl -s --unix-socket "$socket" -H 'Content-Type: application/json' -d "$body" http://localhost/rpc)
echo "tavro-roomwell: $("${cli[@]}" | head -1) ..."
echo "curl:           $("${curl_cmd[@]}" | head -c 100) ..."

quote() { printf '%q ' "$@"; }
hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --export-json "$work/result.json" \
  -n tavro-roomwell "$(quote "${cli[@]}")" -n curl "$(quote "${curl_cmd[@]}")" >"$work/hyperfine.txt"
cat "$work/hyperfine.txt"

python3 - "$work/result.json" <<'PY'
import json, statistics, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
med = {name: statistics.median(r["times"]) * 1000 for name, r in results.items()}
print(f"median tavro-roomwell profiles: {med['tavro-roomwell']:.2f} ms, curl: {med['curl']:.2f} ms, "
      f"ratio {med['tavro-roomwell'] / med['curl']:.2f} x curl (runs: {len(results['curl']['times'])} each)")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), processors: $(nproc)"
