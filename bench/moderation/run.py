"""Admin-mode list_rooms with and without the block status, and get_room against curl.

Starts Synapse from TAVRO_TEST_SYNAPSE with ROOMS rooms (every third without a topic, every
tenth blocked), then:

- list_rooms: the daemon under test (DAEMON_BIN, every room with `blocked`) and a daemon built
  before the block status existed (BASE_BIN), both with the default concurrency bound, called in
  turns (one call of each per round, ROUNDS rounds after a warm-up call each) so that the
  drift of a shared machine hits both alike;
- get_room: GET_ROUNDS calls through the service, each a `curl --unix-socket` process, against
  GET_ROUNDS `curl --parallel` processes fetching the same two homeserver URLs (the room's
  details and its block status) with the same token, in turns.

Prints medians, minimums and maximums and the ratios.
"""

import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import daemon as daemon_mod  # noqa: E402
import homeserver  # noqa: E402

ROOMS = int(os.environ.get("ROOMS", "500"))
ROUNDS = int(os.environ.get("ROUNDS", "7"))
GET_ROUNDS = int(os.environ.get("GET_ROUNDS", "50"))
CURL = "/usr/bin/curl"


def fill(hs):
    t0 = time.monotonic()
    specs = [(f"Bench room {i:04d}", None if i % 3 == 0 else f"Topic {i}") for i in range(ROOMS)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        ids = list(pool.map(lambda s: hs.create_room(name=s[0], topic=s[1]), specs))
    for room in ids[::10]:
        hs.admin_request("PUT", f"/_synapse/admin/v1/rooms/{hs.quote(room)}/block", {"block": True})
    print(f"filled: {ROOMS} rooms in {time.monotonic() - t0:.1f} s", flush=True)
    return ids


def timed_call(d, method, params):
    t0 = time.perf_counter()
    answer = d.call(method, params, timeout=600)
    elapsed = time.perf_counter() - t0
    if "error" in answer:
        raise AssertionError(f"{method} failed: {answer['error']}")
    return elapsed, answer["result"]


def run_process(args):
    t0 = time.perf_counter()
    done = subprocess.run(args, capture_output=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
    elapsed = time.perf_counter() - t0
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {done.stderr!r}")
    return elapsed, done.stdout


def summary(name, times):
    med = statistics.median(times)
    print(f"{name}: median {med * 1000:.1f} ms (min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}, "
          f"n={len(times)})", flush=True)
    return med


def main():
    tree = os.environ.get("TAVRO_TEST_SYNAPSE")
    binary = os.environ.get("DAEMON_BIN")
    base = os.environ.get("BASE_BIN")
    if not tree or not binary or not base:
        sys.exit("set TAVRO_TEST_SYNAPSE, DAEMON_BIN and BASE_BIN")
    with homeserver.Synapse(tree) as hs:
        ids = fill(hs)
        profile = {"adm": daemon_mod.profile_text(hs.url, hs.admin["localpart"], hs.admin["password"],
                                                  admin_api="synapse")}
        with daemon_mod.Daemon(os.path.abspath(binary), profile) as new, \
                daemon_mod.Daemon(os.path.abspath(base), profile) as old:
            # list_rooms, in turns.
            _, rooms = timed_call(new, "list_rooms", {"profile": "adm"})
            timed_call(old, "list_rooms", {"profile": "adm"})
            blocked = sum(1 for r in rooms if r.get("blocked") is True)
            assert len(rooms) >= ROOMS and blocked == len(ids[::10]), (len(rooms), blocked)
            with_blocked, without = [], []
            for _ in range(ROUNDS):
                with_blocked.append(timed_call(new, "list_rooms", {"profile": "adm"})[0])
                without.append(timed_call(old, "list_rooms", {"profile": "adm"})[0])
            print(f"list_rooms over {len(rooms)} rooms ({blocked} blocked):")
            a = summary("  with blocked (this commit)", with_blocked)
            b = summary("  without (BASE_BIN)", without)
            print(f"  ratio with/without: {a / b:.2f}", flush=True)

            # get_room through the service against curl on the same two requests.
            room = ids[1]
            socket = str(new.socket_path)
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "get_room",
                               "params": {"room_id": room, "profile": "adm"}})
            service = [CURL, "-sS", "--fail", "--unix-socket", socket, "http://localhost/rpc", "-d", body]
            token = hs.login(hs.admin["localpart"], hs.admin["password"])
            base_url = f"{hs.url}/_synapse/admin/v1/rooms/{hs.quote(room)}"
            direct = [CURL, "-sS", "--fail", "--parallel", "--parallel-immediate", "-H", f"Authorization: Bearer {token}",
                      base_url, base_url + "/block"]
            for args in (service, direct):
                run_process(args)  # warm-up
            _, out = run_process(service)
            assert json.loads(out)["result"]["room_id"] == room, out
            through, plain = [], []
            for _ in range(GET_ROUNDS):
                through.append(run_process(service)[0])
                plain.append(run_process(direct)[0])
            print("get_room, one process per call:")
            a = summary("  through the service (curl to the socket)", through)
            b = summary("  curl --parallel on the two homeserver URLs", plain)
            print(f"  ratio service/curl: {a / b:.2f}", flush=True)


if __name__ == "__main__":
    main()
