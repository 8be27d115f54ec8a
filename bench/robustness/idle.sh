#!/usr/bin/env bash
# Idle connections: IDLE connections held open (silent, half a request line, the HTTP/2 preface)
# while GET /health is answered on both protocols and h2load runs beside them. Prints the
# daemon's RSS and descriptors idle, while held and after release, and the /health times.
#
# Usage: bench/robustness/idle.sh   (env: IDLE=10000)
source "$(dirname "$0")/common.sh"
IDLE=${IDLE:-10000}

machine
start_daemon
base_rss=$(rss_kib)
base_fds=$(fds)
echo "idle daemon: RSS $base_rss KiB, descriptors $base_fds"

mkfifo "$WORK/hold"
python3 "$ROOT/bench/robustness/clients.py" idle "$SOCK" "$IDLE" <"$WORK/hold" >"$WORK/idle.txt" &
CLIENT_PIDS+=($!)
exec 3>"$WORK/hold"  # the clients hold on until this closes
for _ in $(seq 1 600); do grep -q held "$WORK/idle.txt" 2>/dev/null && break; sleep 0.1; done
grep -q held "$WORK/idle.txt" || { echo "FAIL: the clients did not connect" >&2; exit 1; }
for _ in $(seq 1 100); do [ "$(fds)" -ge $((base_fds + IDLE)) ] && break; sleep 0.1; done
echo "with $IDLE idle: RSS $(rss_kib) KiB, descriptors $(fds)"

times=()
for _ in $(seq 1 20); do times+=("$(health_ms)"); done
echo "GET /health while held (20 calls, ms): ${times[*]}"
echo "status http1 $(health), http2 $(health_h2)"
h2load -B "unix:$SOCK" -c 100 -n 20000 -t 2 http://localhost/health 2>&1 | grep -E '^(finished|requests:)'
ok=$(health)

exec 3>&-
wait "${CLIENT_PIDS[0]}" 2>/dev/null || true
CLIENT_PIDS=()
for _ in $(seq 1 100); do [ "$(fds)" -le "$base_fds" ] && break; sleep 0.1; done
echo "after release: RSS $(rss_kib) KiB (after malloc_trim: $(trimmed_rss) KiB), descriptors $(fds), health $(health)"
alive || { echo "FAIL: the daemon died" >&2; exit 1; }
[ "$ok" = 200 ] || { echo "FAIL: /health not answered while held" >&2; exit 1; }
echo "PASS: $IDLE idle connections held, /health answered"
