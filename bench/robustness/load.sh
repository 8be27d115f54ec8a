#!/usr/bin/env bash
# Load: CLIENTS concurrent connections x REQUESTS requests each, HTTP/1.1 and HTTP/2 (prior
# knowledge), GET /health and POST /rpc (list_profiles), with h2load on the Unix socket. Every
# request must succeed. Prints h2load's summary lines and the daemon's RSS before and after.
#
# Usage: bench/robustness/load.sh   (env: CLIENTS=1000 REQUESTS=50 LOAD_THREADS=4 SERVER_CPUS=, LOAD_CPUS=)
source "$(dirname "$0")/common.sh"
CLIENTS=${CLIENTS:-1000}
REQUESTS=${REQUESTS:-50}
LOAD_THREADS=${LOAD_THREADS:-4}
pin=()
if [ -n "${LOAD_CPUS:-}" ]; then pin=(taskset -c "$LOAD_CPUS"); fi

machine
start_daemon
echo "daemon RSS idle: $(rss_kib) KiB"
printf '{"jsonrpc":"2.0","id":1,"method":"list_profiles"}' >"$WORK/rpc.json"

failed_total=0
run() {
  local label=$1
  shift
  local out
  out=$("${pin[@]}" h2load -B "unix:$SOCK" -c "$CLIENTS" -n $((CLIENTS * REQUESTS)) -t "$LOAD_THREADS" "$@" 2>&1)
  local line
  line=$(grep -E '^requests:' <<<"$out")
  local failed errored
  failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
  errored=$(sed -E 's/.* ([0-9]+) errored.*/\1/' <<<"$line")
  printf '%-28s %s | %s | %s\n' "$label" "$(grep -E '^finished in' <<<"$out")" "$line" \
    "$(grep -E '^status codes:' <<<"$out")"
  failed_total=$((failed_total + failed + errored))
}

run "http1 GET /health" --h1 http://localhost/health
run "http2 GET /health" http://localhost/health
run "http1 POST /rpc" --h1 -d "$WORK/rpc.json" -H 'content-type: application/json' http://localhost/rpc
run "http2 POST /rpc" -d "$WORK/rpc.json" -H 'content-type: application/json' http://localhost/rpc
echo "daemon RSS after: $(rss_kib) KiB (after malloc_trim: $(trimmed_rss) KiB), descriptors: $(fds), health: $(health)"
alive || { echo "FAIL: the daemon died" >&2; exit 1; }
if [ "$failed_total" != 0 ]; then
  echo "FAIL: $failed_total requests failed or errored" >&2
  exit 1
fi
echo "PASS: $CLIENTS connections x $REQUESTS requests, both protocols, no failed request"
