#!/usr/bin/env bash
# Slow, vanishing and never-reading clients beside normal load. Each phase runs h2load (both
# protocols) while the misbehaving clients are at it; every h2load request must succeed. After
# each phase the daemon's descriptors must be back where they started; its RSS is printed after
# each round and, at the end, after malloc_trim (what glibc keeps for reuse is not a leak;
# growth from round to round would be).
#
# Usage: bench/robustness/slow_clients.sh   (env: SLOW=200 SECONDS_SLOW=30 VANISH_ROUNDS=300
#        NEVER_READ=200 ROUNDS=3)
source "$(dirname "$0")/common.sh"
SLOW=${SLOW:-200}
SECONDS_SLOW=${SECONDS_SLOW:-30}
VANISH_ROUNDS=${VANISH_ROUNDS:-300}
NEVER_READ=${NEVER_READ:-200}
ROUNDS=${ROUNDS:-3}
CLIENTS=$ROOT/bench/robustness/clients.py

machine
start_daemon
base_fds=$(fds)
echo "idle daemon: RSS $(rss_kib) KiB, descriptors $base_fds"
failures=0

load() {
  local out
  for proto in --h1 ""; do
    out=$(h2load -B "unix:$SOCK" -c 50 -n 10000 -t 2 $proto http://localhost/health 2>&1 | grep -E '^requests:')
    grep -q ' 0 failed, 0 errored' <<<"$out" || { echo "  load ${proto:-h2}: $out"; failures=$((failures + 1)); }
  done
}

settle() {
  for _ in $(seq 1 100); do [ "$(fds)" -le "$base_fds" ] && return 0; sleep 0.1; done
  echo "  descriptors not released: $(fds) (were $base_fds)"
  failures=$((failures + 1))
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  # One byte per second for SECONDS_SLOW seconds, then the rest of the request.
  python3 "$CLIENTS" slow "$SOCK" "$SLOW" "$SECONDS_SLOW" >"$WORK/slow.txt" &
  slow_pid=$!
  CLIENT_PIDS+=($slow_pid)
  sleep 2
  times=()
  for _ in $(seq 1 $((SECONDS_SLOW / 3))); do
    load
    times+=("$(health_ms)")
    sleep 1
  done
  wait "$slow_pid" || true
  echo "  slow: $(cat "$WORK/slow.txt"); /health ms meanwhile: ${times[*]}"
  settle
  echo "  after slow clients: RSS $(rss_kib) KiB, descriptors $(fds)"

  python3 "$CLIENTS" vanish "$SOCK" "$VANISH_ROUNDS" >"$WORK/vanish.txt" &
  vanish_pid=$!
  load
  wait "$vanish_pid" || true
  settle
  echo "  $(cat "$WORK/vanish.txt") mid-request or mid-response: RSS $(rss_kib) KiB, descriptors $(fds)"

  rm -f "$WORK/hold"
  mkfifo "$WORK/hold"
  python3 "$CLIENTS" never_read "$SOCK" "$NEVER_READ" <"$WORK/hold" >"$WORK/never.txt" &
  never_pid=$!
  exec 3>"$WORK/hold"
  for _ in $(seq 1 100); do grep -q stalled "$WORK/never.txt" 2>/dev/null && break; sleep 0.1; done
  load
  echo "  $(cat "$WORK/never.txt") never reading: RSS $(rss_kib) KiB, /health $(health) $(health_h2)"
  exec 3>&-
  wait "$never_pid" || true
  settle
  echo "  after they left: RSS $(rss_kib) KiB, descriptors $(fds)"
done

echo "end: RSS $(rss_kib) KiB, after malloc_trim $(trimmed_rss) KiB, descriptors $(fds), health $(health)"
alive || { echo "FAIL: the daemon died" >&2; exit 1; }
[ "$failures" = 0 ] || { echo "FAIL: $failures checks failed" >&2; exit 1; }
echo "PASS"
