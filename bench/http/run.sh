#!/usr/bin/env bash
# HTTP benchmark: the daemon against nginx serving the same bytes on Unix sockets.
# Builds in Release, starts both on private paths, alternates them for ROUNDS rounds and prints
# every run, the medians and the ratio daemon/nginx. Also reports the daemon's RSS idle, under
# load and with IDLE_CONNS idle connections open.
#
# Usage: bench/http/run.sh   (env: ROUNDS=3 DURATION=10 SERVER_CPUS=0,1 LOAD_CPUS=2-5 BUILD_DIR=build-release,
#                             DAEMON_BIN=path to measure that binary instead of building one)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-5}
IDLE_CONNS=${IDLE_CONNS:-10000}
LOAD_THREADS=${LOAD_THREADS:-4}
BUILD_DIR=${BUILD_DIR:-build-release}

bash scripts/install-deps.sh
if [ -n "${DAEMON_BIN:-}" ]; then
  BIN=$(realpath "$DAEMON_BIN")  # a binary built elsewhere, e.g. an older commit to compare with
else
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"${BUILD_JOBS:-8}" --target tavro_roomwell_server >/dev/null
  BIN=$(cd "$BUILD_DIR" && pwd)/src/server/tavro_roomwell_server
fi

WORK=$(mktemp -d /tmp/roomwell-bench.XXXXXX)
DAEMON_PID=""
NGINX_PID=""
cleanup() {
  set +e  # a failing kill or wait must not skip the rest (nginx would stay up)
  if [ -n "$DAEMON_PID" ]; then kill -9 "$DAEMON_PID" 2>/dev/null; wait "$DAEMON_PID" 2>/dev/null; fi
  if [ -n "$NGINX_PID" ]; then
    kill -QUIT "$NGINX_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- the daemon ---------------------------------------------------------------------------
export HOME=$WORK/home
mkdir -p "$HOME"
export TAVRO_SOCKET_DIR=$WORK/sock
# The start-up check contacts the first profile: point it at a closed port so it ends at once.
mkdir -p "$HOME/tavro/cfg/matrix"
printf 'server_url = "http://127.0.0.1:9"\nusername = ""\npassword = ""\n' >"$HOME/tavro/cfg/matrix/bench.toml"
DSOCK=$TAVRO_SOCKET_DIR/tavro_roomwell/rpc.sock
ulimit -n "$(ulimit -Hn)"
taskset -c "$SERVER_CPUS" "$BIN" >"$WORK/daemon.out" 2>"$WORK/daemon.err" &
DAEMON_PID=$!
for _ in $(seq 100); do grep -q "Server listening on" "$WORK/daemon.out" 2>/dev/null && break; sleep 0.05; done
grep -q "Server listening on" "$WORK/daemon.out" || { echo "daemon did not start"; cat "$WORK/daemon.err"; exit 1; }

# --- nginx with the same bytes -------------------------------------------------------------
HEALTH='{"service":"tavro_roomwell","status":"ok","version":"0.1.0"}'
req() { printf '{"jsonrpc":"2.0","id":1,"method":"%s"%s}' "$1" "${2:-}"; }
req list_profiles >"$WORK/list_profiles.json"
req get_config >"$WORK/get_config.json"
req update_config ',"params":{"ui_port":4000}' >"$WORK/update_config.json"
canned() { curl -s --unix-socket "$DSOCK" -X POST --data-binary @"$WORK/$1.json" http://localhost/rpc; }
LP_ANSWER=$(canned list_profiles)
GC_ANSWER=$(canned get_config)
UC_ANSWER=$(canned update_config)
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
NSOCK1=$WORK/nginx/h1.sock
NSOCK2=$WORK/nginx/h2.sock
esc() { printf '%s' "$1" | sed "s/'/\\\\'/g"; }
cat >"$WORK/nginx/nginx.conf" <<NGINX
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log crit;
worker_rlimit_nofile 65536;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {
    listen unix:$NSOCK1;
    listen unix:$NSOCK2 http2;
    default_type application/json;
    location = /health { return 200 '$(esc "$HEALTH")'; }
    location = /list_profiles { return 200 '$(esc "$LP_ANSWER")'; }
    location = /get_config { return 200 '$(esc "$GC_ANSWER")'; }
    location = /update_config { return 200 '$(esc "$UC_ANSWER")'; }
  }
}
NGINX
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' \
  >"$WORK/nginx/logs/stdout" 2>&1 &
NGINX_PID=$!
for _ in $(seq 100); do [ -S "$NSOCK2" ] && break; sleep 0.05; done

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$DAEMON_PID/status"; }
RSS_IDLE=$(rss_kib)
RSS_PEAK=$RSS_IDLE

# h2load prints "finished in Xs, N req/s, ..."; pick the req/s figure.
run_h2load() {  # socket proto path [datafile]
  local sock=$1 proto=$2 path=$3 data=${4:-}
  local args=(-D "$DURATION" --warm-up-time=1 -t "$LOAD_THREADS" -B "unix:$sock")
  if [ "$proto" = h1 ]; then args+=(--h1 -c 64 -m 1); else args+=(-c 16 -m 32); fi
  if [ -n "$data" ]; then args+=(-d "$data" -H 'content-type: application/json'); fi
  taskset -c "$LOAD_CPUS" h2load "${args[@]}" "http://localhost$path" 2>&1 |
    awk '/^finished in/ {gsub(",", "", $4); print $4} /requests:/ && /failed/ {for (i=1;i<=NF;i++) if ($(i+1) ~ /^failed/) f=$i} END {if (f+0 > 0) print "FAILED " f > "/dev/stderr"}'
}

ROWS=(
  "GET /health|h1|/health||/health|"
  "GET /health|h2|/health||/health|"
  "POST /rpc list_profiles|h1|/rpc|list_profiles|/list_profiles|list_profiles"
  "POST /rpc list_profiles|h2|/rpc|list_profiles|/list_profiles|list_profiles"
  "POST /rpc get_config|h1|/rpc|get_config|/get_config|get_config"
  "POST /rpc get_config|h2|/rpc|get_config|/get_config|get_config"
  "POST /rpc update_config|h1|/rpc|update_config|/update_config|update_config"
  "POST /rpc update_config|h2|/rpc|update_config|/update_config|update_config"
)

if [ -n "${DAEMON_BIN:-}" ]; then WHAT="binary $BIN"; else WHAT="commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"; fi
echo "$WHAT, $(nproc) processors, daemon and nginx on CPUs $SERVER_CPUS," \
  "h2load ($LOAD_THREADS threads) on CPUs $LOAD_CPUS, $ROUNDS rounds of ${DURATION} s (+1 s warm-up), load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A D N R
for round in $(seq "$ROUNDS"); do
  for row in "${ROWS[@]}"; do
    IFS='|' read -r name proto dpath ddata npath ndata <<<"$row"
    dfile=""; [ -n "$ddata" ] && dfile=$WORK/$ddata.json
    nfile=""; [ -n "$ndata" ] && nfile=$WORK/$ndata.json
    # Sample the daemon's RSS while it is under load.
    ( while :; do rss_kib >>"$WORK/rss.samples"; sleep 0.2; done ) &
    SAMPLER=$!
    d=$(run_h2load "$DSOCK" "$proto" "$dpath" "$dfile")
    kill "$SAMPLER" 2>/dev/null; wait "$SAMPLER" 2>/dev/null || true
    r=$(sort -n "$WORK/rss.samples" | tail -1); [ "${r:-0}" -gt "$RSS_PEAK" ] && RSS_PEAK=$r
    if [ "$proto" = h1 ]; then ns=$NSOCK1; else ns=$NSOCK2; fi
    n=$(run_h2load "$ns" "$proto" "$npath" "$nfile")
    echo "round $round  $name ($proto): daemon $d req/s, nginx $n req/s"
    D["$name|$proto"]+="$d "
    N["$name|$proto"]+="$n "
    R["$name|$proto"]+="$(awk -v a="$d" -v b="$n" 'BEGIN {if (b > 0) printf "%.4f", a/b}') "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
echo
# The last column pairs each daemon run with the nginx run right after it, which cancels much of
# the drift on a shared machine; the medians of the columns before it need not agree with it.
echo "| route | protocol | daemon req/s | nginx req/s | daemon/nginx | median of round ratios |"
echo "|---|---|---|---|---|---|"
for row in "${ROWS[@]}"; do
  IFS='|' read -r name proto _ <<<"$row"
  dm=$(echo "${D[$name|$proto]}" | median)
  nm=$(echo "${N[$name|$proto]}" | median)
  rm_=$(echo "${R[$name|$proto]}" | median)
  ratio=$(awk -v a="$dm" -v b="$nm" 'BEGIN {if (b > 0) printf "%.2f", a/b; else print "n/a"}')
  printf '| %s | %s | %.0f | %.0f | %s | %.2f |\n' "$name" "$proto" "$dm" "$nm" "$ratio" "${rm_:-0}"
done

# --- idle connections -----------------------------------------------------------------------
RSS_BEFORE_IDLE=$(rss_kib)
python3 - "$DSOCK" "$IDLE_CONNS" "$WORK/idle.ready" <<'PY' &
import socket, sys, time, resource
path, n, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = []
for _ in range(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    conns.append(s)
open(ready, "w").write(str(len(conns)))
time.sleep(30)
PY
IDLE_PID=$!
for _ in $(seq 600); do [ -f "$WORK/idle.ready" ] && break; sleep 0.1; done
sleep 1
RSS_IDLE_CONNS=$(rss_kib)
HEALTH_WITH_IDLE=$(curl -s -m 5 --unix-socket "$DSOCK" http://localhost/health || echo "no answer")
kill "$IDLE_PID" 2>/dev/null || true
wait "$IDLE_PID" 2>/dev/null || true
echo
echo "| daemon RSS | KiB |"
echo "|---|---|"
echo "| idle after start | $RSS_IDLE |"
echo "| peak sampled under load | $RSS_PEAK |"
echo "| before idle connections | $RSS_BEFORE_IDLE |"
echo "| with $(cat "$WORK/idle.ready" 2>/dev/null || echo '?') idle connections | $RSS_IDLE_CONNS |"
echo
echo "GET /health with the idle connections open: $HEALTH_WITH_IDLE"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
