"""Admin-mode list_users and list_rooms on a real Synapse with many accounts and rooms.

Starts Synapse from TAVRO_TEST_SYNAPSE (with its access log on, to count requests), fills it
with USERS accounts and ROOMS rooms (every third without a topic), then starts the daemon
(DAEMON_BIN) with one admin-mode profile per concurrency bound in CONCURRENCY and times ROUNDS
calls of list_rooms per bound and USER_ROUNDS calls of list_users at the first bound. Prints the
time per call (median, min, max) and the homeserver requests per call (from the access log).
"""

import concurrent.futures
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import daemon as daemon_mod  # noqa: E402
import homeserver  # noqa: E402

USERS = int(os.environ.get("USERS", "5000"))
ROOMS = int(os.environ.get("ROOMS", "500"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
USER_ROUNDS = int(os.environ.get("USER_ROUNDS", "2"))
CONCURRENCY = [int(c) for c in os.environ.get("CONCURRENCY", "1 8").split()]


def fill(hs):
    t0 = time.monotonic()
    # Accounts through the admin API (the two the fixture made count too).
    names = [f"bench_{i:05d}" for i in range(USERS - 2)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda n: hs.create_account(n, password="bench-pw-1"), names))
    t1 = time.monotonic()
    specs = [(f"Bench room {i:04d}", None if i % 3 == 0 else f"Topic {i}") for i in range(ROOMS)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda s: hs.create_room(name=s[0], topic=s[1]), specs))
    t2 = time.monotonic()
    print(f"filled: {USERS} accounts in {t1 - t0:.1f} s, {ROOMS} rooms in {t2 - t1:.1f} s", flush=True)


def call(d, method, profile):
    # A page of the account list costs the server seconds at this size (see bench/README.md).
    answer = d.call(method, {"profile": profile}, timeout=1800)
    if "error" in answer:
        raise AssertionError(f"{method} failed: {answer['error']}")
    return answer["result"]


def measure(d, hs, profile, method, rounds):
    times = []
    requests = []
    size = None
    call(d, method, profile)  # warm-up: login, connections
    for _ in range(rounds):
        before = len(hs.access_lines())
        t0 = time.perf_counter()
        result = call(d, method, profile)
        times.append(time.perf_counter() - t0)
        time.sleep(0.3)  # the access log is written after each answer
        requests.append(len(hs.access_lines()) - before)
        size = len(result)
    return size, times, requests


def main():
    tree = os.environ.get("TAVRO_TEST_SYNAPSE")
    binary = os.environ.get("DAEMON_BIN")
    if not tree or not binary:
        sys.exit("set TAVRO_TEST_SYNAPSE (a Synapse tree) and DAEMON_BIN (the daemon binary)")
    with homeserver.Synapse(tree, access_log=True) as hs:
        fill(hs)
        profiles = {}
        for c in CONCURRENCY:
            profiles[f"c{c:02d}"] = daemon_mod.profile_text(hs.url, hs.admin["localpart"], hs.admin["password"],
                                                            admin_api="synapse")
        rows = []
        for c in CONCURRENCY:
            # One daemon per bound: the variable is read when a profile's client is made.
            with daemon_mod.Daemon(os.path.abspath(binary), {f"c{c:02d}": profiles[f"c{c:02d}"]},
                                   env={"TAVRO_HOMESERVER_CONCURRENCY": str(c)}) as d:
                # The account list is read page after page (each page needs the previous one's
                # token), so the bound cannot change it: it is timed at the first bound only.
                methods = ("list_users", "list_rooms") if c == CONCURRENCY[0] else ("list_rooms",)
                for method in methods:
                    rounds = USER_ROUNDS if method == "list_users" else ROUNDS
                    size, times, requests = measure(d, hs, f"c{c:02d}", method, rounds)
                    rows.append((method, c, size, statistics.median(times), min(times), max(times),
                                 statistics.median(requests)))
                    print(f"{method} concurrency {c}: {size} entries, "
                          + ", ".join(f"{t * 1000:.0f}" for t in times) + " ms, requests "
                          + ", ".join(str(r) for r in requests), flush=True)
        print()
        print("| method | TAVRO_HOMESERVER_CONCURRENCY | entries | time per call, median (min-max) | "
              "requests per call |")
        print("|---|---|---|---|---|")
        for method, c, size, med, lo, hi, req in rows:
            print(f"| `{method}` | {c} | {size} | {med * 1000:.0f} ms ({lo * 1000:.0f}-{hi * 1000:.0f}) | {req:.0f} |")


if __name__ == "__main__":
    main()
