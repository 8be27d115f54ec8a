#!/usr/bin/env bash
# SIGKILL in the middle of a storm of update_config calls, KILLS times over one home: after each
# kill the configuration file must parse and be exactly one of the variants written (never a
# part, a mix or empty). Prints how many writes were confirmed, how many were cut off, and how
# many temporary files the kills left beside the file.
#
# Usage: bench/robustness/kill_storm.sh   (env: KILLS=50 WRITERS=8)
source "$(dirname "$0")/common.sh"
KILLS=${KILLS:-50}
WRITERS=${WRITERS:-8}

machine
python3 - "$BIN" "$WORK" "$KILLS" "$WRITERS" <<'PY'
import json, os, random, signal, socket, subprocess, sys, threading, time, tomllib

binary, work, kills, writers = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
home = os.path.join(work, "home")
os.makedirs(os.path.join(home, "tavro/cfg/matrix"), exist_ok=True)
with open(os.path.join(home, "tavro/cfg/matrix/bench.toml"), "w") as f:
    f.write('server_url = "http://127.0.0.1:9"\nusername = ""\npassword = ""\n')
sock = os.path.join(home, "tavro/var/sockets/tavro_roomwell/rpc.sock")
config = os.path.join(home, "tavro/cfg/tavro_roomwell.toml")
# Lengths from tens of bytes to 16 KiB, so that a torn or mixed file matches no variant.
variants = [(3000 + i, "/v%d/" % i + chr(ord("a") + i) * (32 << i)) for i in range(10)]

def call(port, path):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "update_config",
                       "params": {"ui_port": port, "server_socket_path": path}}).encode()
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(sock)
    s.sendall(b"POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.endswith(b'"result":true}')

confirmed = cut = bad = 0
rng = random.Random(7)
for k in range(kills):
    out = open(os.path.join(work, "out.txt"), "w")
    daemon = subprocess.Popen([binary], env={"HOME": home, "PATH": "/usr/bin:/bin"}, stdout=out,
                              stderr=subprocess.STDOUT)
    for _ in range(500):
        if "Server listening on" in open(os.path.join(work, "out.txt")).read():
            break
        time.sleep(0.01)
    stop = threading.Event()
    counts = {"ok": 0, "cut": 0}
    lock = threading.Lock()

    def writer(w):
        n = 0
        while not stop.is_set():
            port, path = variants[(w * 3 + n) % len(variants)]
            n += 1
            try:
                ok = call(port, path)
            except OSError:
                ok = False
            with lock:
                counts["ok" if ok else "cut"] += 1
            if not ok:
                return

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    time.sleep(rng.uniform(0.005, 0.08))
    daemon.send_signal(signal.SIGKILL)
    daemon.wait()
    stop.set()
    for t in threads:
        t.join()
    confirmed += counts["ok"]
    cut += counts["cut"]
    if not os.path.exists(config):
        if confirmed:
            print("round %d: file missing after confirmed writes" % k)
            bad += 1
        continue
    text = open(config, "rb").read()
    try:
        table = tomllib.loads(text.decode())
        held = (table.get("ui_port"), table.get("server_socket_path"))
        ok = len(table) == 2 and held in variants
    except Exception as e:  # not UTF-8 or not TOML
        ok = False
    if not ok:
        print("round %d: file is no variant (%d bytes): %r" % (k, len(text), text[:80]))
        bad += 1

left = [n for n in os.listdir(os.path.dirname(config)) if n != "tavro_roomwell.toml" and n != "matrix"]
print("%d kills, %d writers: %d writes confirmed, %d cut off, %d bad files, %d temporary files left"
      % (kills, writers, confirmed, cut, bad, len(left)))
sys.exit(1 if bad else 0)
PY
echo PASS
