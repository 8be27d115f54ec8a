"""page_users and the whole list_users on a real Synapse with many accounts.

For each size in SIZES: a fresh Synapse from TAVRO_TEST_SYNAPSE (the end-to-end fixture), stopped
once its administrator exists, filled with fill_sqlite.py (PROFILES of the accounts get a profile
row; all when unset), started again, plus ROOMS rooms through the API at the largest size; then
the daemon (DAEMON_BIN) with one admin-mode profile.

Measured, each as curl processes in turn (A B A B ...), ROUNDS pairs, median and spread:
  - the first page (100 rows) of page_users through the daemon's socket, against curl asking the
    homeserver for the same page (the daemon's own request), with and without a search;
at the largest size also:
  - the time to the first row of `tavro-roomwell users list` (CLI_BIN) on a pipe;
  - the whole list_users: time, answer bytes, and the daemon's peak resident memory (VmHWM) before
    and after.
HOLD=seconds keeps everything running after each size's commands are printed (for an outside timer).
STEPS (default "pages cli list") picks what is measured; "rooms" adds, at the largest size (with
ROOMS rooms made; ROOMS_MINUTES stops making them after that many minutes), the first page (100)
of page_rooms with and without ROOM_SEARCH, in turns with two curl processes: B, the page's own
room list request, and C, every request the daemon makes for that page (the list, the details of
each room the list gives without a topic, each room's block status) with `--parallel-max` at the
daemon's bound (8); then the whole list_rooms once. "console" adds, at the largest size, the
time from opening the console's Users page to its first 50 rows (CONSOLE_BIN, Chromium, node).
"""

import concurrent.futures
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import daemon as daemon_mod  # noqa: E402
import homeserver  # noqa: E402

SIZES = [int(s) for s in os.environ.get("SIZES", "1000 10000 100000").split()]
PROFILES = os.environ.get("PROFILES")
ROUNDS = int(os.environ.get("ROUNDS", "10"))
ROOMS = int(os.environ.get("ROOMS", "0"))
HOLD = float(os.environ.get("HOLD", "0"))
SEARCH = os.environ.get("SEARCH", "bench_0999")
ROOMS_MINUTES = float(os.environ.get("ROOMS_MINUTES", "0"))
ROOM_SEARCH = os.environ.get("ROOM_SEARCH", "Bench room 01")  # 100 of 5,000 rooms: 0100 to 0199
BOUND = 8  # the daemon's default TAVRO_HOMESERVER_CONCURRENCY
STEPS = os.environ.get("STEPS", "pages cli list").split()


def refill(hs, count):
    """Stops the server (its directory stays), inserts the accounts, starts it again."""
    os.killpg(hs.proc.pid, 15)
    hs.proc.wait(timeout=30)
    hs._out.close()
    hs.proc = None
    args = [sys.executable, os.path.join(HERE, "fill_sqlite.py"), os.path.join(hs.dir, "homeserver.db"), str(count)]
    if PROFILES is not None:
        args += ["--profiles", PROFILES]
    subprocess.run(args, check=True)
    if not hs._start_once():
        raise RuntimeError("the homeserver's port was taken while it was stopped")


def timed(command):
    t0 = time.perf_counter()
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout
    return time.perf_counter() - t0, out


def pairs(a, b, rounds):
    ta, tb = [], []
    timed(a), timed(b)  # warm-up
    for _ in range(rounds):
        ta.append(timed(a)[0])
        tb.append(timed(b)[0])
    ratios = sorted(x / y for x, y in zip(ta, tb))
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios), (min(ratios), max(ratios))


def in_turns(commands, rounds):
    """Runs the commands one after another, rounds times, after a warm-up each. Medians of each
    command's times, and for every command after the first the median and spread of the first's
    time over its time, taken round by round."""
    times = [[] for _ in commands]
    for command in commands:
        timed(command)
    for _ in range(rounds):
        for i, command in enumerate(commands):
            times[i].append(timed(command)[0])
    out = []
    for i in range(1, len(commands)):
        ratios = sorted(a / b for a, b in zip(times[0], times[i]))
        out.append((statistics.median(ratios), (ratios[0], ratios[-1])))
    return [statistics.median(t) for t in times], out


def make_rooms(hs, count, minutes):
    """Makes up to count rooms, 8 at a time (every third without a topic); with minutes, none is
    started after that long. Returns how many were made."""
    deadline = time.monotonic() + minutes * 60 if minutes else None
    made = [0]
    lock = threading.Lock()

    def one(i):
        if deadline is not None and time.monotonic() > deadline:
            return
        hs.create_room(name=f"Bench room {i:04d}", topic=None if i % 3 == 0 else f"Topic {i}")
        with lock:
            made[0] += 1
            if made[0] % 250 == 0:
                print(f"  {made[0]} rooms after {time.monotonic() - t0:.0f} s", flush=True)

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(one, range(count)))
    print(f"{made[0]} rooms through the API in {time.monotonic() - t0:.0f} s", flush=True)
    return made[0]


def room_page_requests(hs, token, list_url):
    """Every URL the daemon asks for one page of page_rooms: the list, then the details of the
    rooms listed without a topic and the block status of every listed room."""
    with urllib.request.urlopen(urllib.request.Request(list_url, headers={"Authorization": "Bearer " + token})) as r:
        page = json.load(r)
    urls = [list_url]
    rooms = page.get("rooms", [])
    for room in rooms:
        if "topic" not in room:
            urls.append(f"{hs.url}/_synapse/admin/v1/rooms/{urllib.parse.quote(room['room_id'], safe='')}")
    for room in rooms:
        urls.append(f"{hs.url}/_synapse/admin/v1/rooms/{urllib.parse.quote(room['room_id'], safe='')}/block")
    return urls, len(rooms), page.get("total_rooms")


def measure_rooms(hs, d, token, rooms_made):
    base = f"{hs.url}/_synapse/admin/v1/rooms?limit=100"
    rows = []
    cases = (("no search", {}, ""), ("search", {"search": ROOM_SEARCH}, "&search_term=" + urllib.parse.quote(ROOM_SEARCH, safe="")))
    for label, extra, query in cases:
        a = rpc_command(d.socket_path, "page_rooms", dict({"profile": "admin", "limit": 100}, **extra))
        auth = ["-H", "Authorization: Bearer " + token]
        b = ["curl", "-sS"] + auth + [base + query]
        urls, listed, total = room_page_requests(hs, token, base + query)
        c = ["curl", "-sS", "--no-progress-meter", "--parallel", "--parallel-max", str(BOUND)] + auth + urls
        answer = json.loads(timed(a)[1])
        assert len(answer["result"]["rooms"]) == listed, answer
        print(f"{rooms_made} rooms, page_rooms {label}: {listed} rooms of {total}, {len(urls)} requests a page\n"
              f"  A: {shlex.join(a)}\n  B: {shlex.join(b).replace(token, '...')}\n"
              f"  C: curl -sS --no-progress-meter --parallel --parallel-max {BOUND} "
              f"-H 'Authorization: Bearer ...' <the {len(urls)} URLs, the list first>", flush=True)
        medians, ratios = in_turns([a, b, c], ROUNDS)
        rows.append((label, medians, ratios))
    for label, (ma, mb, mc), ((rb, sb), (rc, sc)) in rows:
        print(f"| {rooms_made:,} | {label} | {ma * 1000:.0f} ms | {mb * 1000:.1f} ms | {rb:.2f} ({sb[0]:.2f}-{sb[1]:.2f}) | "
              f"{mc * 1000:.0f} ms | {rc:.2f} ({sc[0]:.2f}-{sc[1]:.2f}) |", flush=True)
    seconds, body = timed(rpc_command(d.socket_path, "list_rooms", {"profile": "admin"}))
    rooms = json.loads(body)["result"]
    print(f"list_rooms: {len(rooms):,} rooms in {seconds:.1f} s, {len(body) / 2**20:.1f} MiB", flush=True)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def rpc_command(socket, method, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    return ["curl", "-sS", "--max-time", "1800", "--unix-socket", socket, "http://localhost/rpc", "-d", body]


def first_row_seconds(cli, env):
    t0 = time.perf_counter()
    proc = subprocess.Popen([cli, "users", "list"], env=env, stdout=subprocess.PIPE)
    proc.stdout.readline()  # the header
    proc.stdout.readline()
    first = time.perf_counter() - t0
    proc.stdout.read()
    proc.wait()
    return first, time.perf_counter() - t0


def console_first_page(binary, d):
    """Starts the console in front of the daemon (a free port) and times its Users page."""
    cfg = os.path.join(d.home, "tavro", "cfg")
    os.makedirs(cfg, exist_ok=True)
    with open(os.path.join(cfg, "tavro_roomwell.toml"), "w") as f:
        f.write(f"ui_port = 0\nserver_socket_path = {json.dumps(d.socket_path)}\n")
    out_path = os.path.join(d.root, "console.out")
    with open(out_path, "wb") as out:
        console = subprocess.Popen([binary], env={"HOME": str(d.home), "PATH": "/usr/bin:/bin"}, stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        link = None
        for _ in range(200):
            with open(out_path, errors="replace") as f:
                text = f.read()
            m = re.search(r"Console: (http://127\.0\.0\.1:\d+)/ \(open [^\n]*\)\nToken file: ([^\n]+)\n", text)
            if m:
                with open(m.group(2)) as t:
                    link = f"{m.group(1)}/#token={t.read().strip()}"
                break
            time.sleep(0.05)
        if link is None:
            raise RuntimeError("the console did not start:\n" + text)
        subprocess.run(["node", os.path.join(HERE, "console_first_page.mjs"), link, "admin", "5"], check=True)
    finally:
        console.terminate()
        console.wait()


def main():
    tree = os.environ.get("TAVRO_TEST_SYNAPSE")
    binary = os.environ.get("DAEMON_BIN")
    cli = os.environ.get("CLI_BIN")
    if not tree or not binary:
        sys.exit("set TAVRO_TEST_SYNAPSE (a Synapse tree) and DAEMON_BIN (the daemon binary)")
    for size in SIZES:
        with homeserver.Synapse(tree) as hs:
            refill(hs, size)
            rooms_made = 0
            if ROOMS and size == SIZES[-1]:
                rooms_made = make_rooms(hs, ROOMS, ROOMS_MINUTES)
            texts = {"admin": daemon_mod.profile_text(hs.url, hs.admin["localpart"], hs.admin["password"],
                                                      admin_api="synapse")}
            d = daemon_mod.Daemon(os.path.abspath(binary), texts, env={"TAVRO_HTTP_TIMEOUT_SECS": "1800"}).start()
            try:
                token = hs.admin["access_token"]
                users = f"{hs.url}/_synapse/admin/v2/users?guests=false&deactivated=true&limit=100"
                rows = []
                cases = (("no search", {}, ""), ("search", {"search": SEARCH}, "&name=" + SEARCH))
                for label, extra, query in cases if "pages" in STEPS else ():
                    a = rpc_command(d.socket_path, "page_users", dict({"profile": "admin"}, **extra))
                    b = ["curl", "-sS", "-H", "Authorization: Bearer " + token, users + query]
                    print(f"{size} accounts, {label}:\n  A: {shlex.join(a)}\n  B: {shlex.join(b)}", flush=True)
                    ma, mb, ratio, spread = pairs(a, b, ROUNDS)
                    rows.append((label, ma, mb, ratio, spread))
                for label, ma, mb, ratio, spread in rows:
                    print(f"| {size:,} | {label} | {ma * 1000:.1f} ms | {mb * 1000:.1f} ms | {ratio:.3f} "
                          f"({spread[0]:.3f}-{spread[1]:.3f}) |", flush=True)
                if HOLD:
                    print(f"holding {HOLD:.0f} s", flush=True)
                    time.sleep(HOLD)
                if size == SIZES[-1]:
                    env = {"HOME": str(d.home), "PATH": "/usr/bin:/bin"}
                    if cli and "cli" in STEPS:
                        first, whole = first_row_seconds(cli, env)
                        print(f"tavro-roomwell users list: first row after {first * 1000:.0f} ms, "
                              f"all {size:,} rows after {whole:.1f} s", flush=True)
                    if "console" in STEPS and os.environ.get("CONSOLE_BIN"):
                        console_first_page(os.environ["CONSOLE_BIN"], d)
                    if "rooms" in STEPS:
                        measure_rooms(hs, d, token, rooms_made)
                    if "list" not in STEPS:
                        continue
                    before = vm_hwm_kib(d.proc.pid)
                    seconds, body = timed(rpc_command(d.socket_path, "list_users", {"profile": "admin"}))
                    after = vm_hwm_kib(d.proc.pid)
                    answer = json.loads(body)
                    assert "result" in answer, answer
                    print(f"list_users: {len(answer['result']):,} accounts in {seconds:.1f} s, answer "
                          f"{len(body) / 2**20:.1f} MiB; daemon peak RSS {before / 1024:.1f} MiB before, "
                          f"{after / 1024:.1f} MiB after ({after * 1024 / len(body):.2f} x the answer)", flush=True)
            finally:
                d.stop()


if __name__ == "__main__":
    main()
