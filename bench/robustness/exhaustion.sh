#!/usr/bin/env bash
# Open-files exhaustion: the daemon runs with a soft and hard limit of LIMIT descriptors while
# clients hold HOLD connections for HOLD_SECONDS. Prints how many "Accept error:" lines it
# logged (per second), whether it kept running and whether it serves again once they let go.
#
# Usage: bench/robustness/exhaustion.sh   (env: LIMIT=256 HOLD=1000 HOLD_SECONDS=5)
source "$(dirname "$0")/common.sh"
LIMIT=${LIMIT:-256}
HOLD=${HOLD:-1000}
HOLD_SECONDS=${HOLD_SECONDS:-5}

machine
# The limit applies to the daemon alone: a subshell lowers it and starts the daemon.
export HOME=$WORK/home
mkdir -p "$HOME/tavro/cfg/matrix"
printf 'server_url = "http://127.0.0.1:9"\nusername = ""\npassword = ""\n' >"$HOME/tavro/cfg/matrix/bench.toml"
SOCK=$HOME/tavro/var/sockets/tavro_roomwell/rpc.sock
(ulimit -n "$LIMIT" && exec "$BIN") >"$WORK/out.txt" 2>"$WORK/err.txt" &
DAEMON_PID=$!
for _ in $(seq 1 500); do grep -q "Server listening on" "$WORK/out.txt" 2>/dev/null && break; sleep 0.02; done
echo "daemon with $LIMIT descriptors: $(fds) open at start"

mkfifo "$WORK/hold"
python3 "$ROOT/bench/robustness/clients.py" idle "$SOCK" "$HOLD" <"$WORK/hold" >"$WORK/idle.txt" &
CLIENT_PIDS+=($!)
exec 3>"$WORK/hold"
sleep "$HOLD_SECONDS"
errors=$(grep -c "Accept error: " "$WORK/err.txt" || true)
echo "holding $HOLD connections for ${HOLD_SECONDS}s: $(fds) descriptors open, $errors accept errors" \
  "($(awk -v e="$errors" -v s="$HOLD_SECONDS" 'BEGIN {printf "%.1f", e / s}')/s), first: " \
  "$(grep -m1 'Accept error: ' "$WORK/err.txt" || true)"
during=$(health)
exec 3>&-
wait "${CLIENT_PIDS[0]}" 2>/dev/null || true
CLIENT_PIDS=()
sleep 0.5
echo "while exhausted a new client got: $during; after release: http1 $(health), http2 $(health_h2)," \
  "$(fds) descriptors"
alive || { echo "FAIL: the daemon died" >&2; exit 1; }
[ "$(health)" = 200 ] || { echo "FAIL: not serving after release" >&2; exit 1; }
echo PASS
