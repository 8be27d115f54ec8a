"""get_user and list_user_media on a real Synapse, through the daemon and with curl.

Starts Synapse from TAVRO_TEST_SYNAPSE, makes one account with UPLOADS uploads (client API), then
starts the daemon (DAEMON_BIN) with an admin-mode profile and times, after a warm-up:
- get_user through the daemon against curl making the same three requests in flight together
  (`curl --parallel`, the admin token), ROUNDS each;
- list_user_media: one page of 100 through the daemon against curl on the same page, ROUNDS
  each; and the whole listing (UPLOADS / 100 pages, one after another) through the daemon.
Each daemon call is a new connection to its socket from Python; each curl row is a new curl
process, whose start alone is timed too. Then get_user in PAIRS pairs where both sides are one
curl process (A: curl --unix-socket posting get_user to the daemon; B: curl --parallel on the
three URLs), A B A B ..., so each pays the same process start; the ratio is the median of the
pairs' ratios.
Prints medians with min and max.
"""

import os
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import daemon as daemon_mod  # noqa: E402
import homeserver  # noqa: E402

UPLOADS = int(os.environ.get("UPLOADS", "1000"))
ROUNDS = int(os.environ.get("ROUNDS", "30"))
PAIRS = int(os.environ.get("PAIRS", "60"))


def upload(hs, token, i):
    req = urllib.request.Request(f"{hs.url}/_matrix/media/v3/upload?filename=f{i}.bin", data=b"x" * (100 + i),
                                 method="POST")
    req.add_header("Content-Type", "application/octet-stream")
    req.add_header("Authorization", "Bearer " + token)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as resp:
        resp.read()


def timed(fn, rounds):
    fn()  # warm-up
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return times


def row(name, times):
    return f"| {name} | {statistics.median(times):.1f} ms ({min(times):.1f}-{max(times):.1f}) |"


def main():
    tree = os.environ.get("TAVRO_TEST_SYNAPSE")
    binary = os.environ.get("DAEMON_BIN")
    if not tree or not binary:
        sys.exit("set TAVRO_TEST_SYNAPSE (a Synapse tree) and DAEMON_BIN (the daemon binary)")
    with homeserver.Synapse(tree) as hs:
        user_id = hs.create_account("bench_media", password="bench-pw-1")
        token = hs.login("bench_media", "bench-pw-1")
        t0 = time.monotonic()
        for i in range(UPLOADS):
            upload(hs, token, i)
        print(f"{UPLOADS} uploads in {time.monotonic() - t0:.1f} s", flush=True)
        profile = daemon_mod.profile_text(hs.url, hs.admin["localpart"], hs.admin["password"], admin_api="synapse")
        d = daemon_mod.Daemon(binary, {"adm": profile}).start()
        try:
            q = hs.quote(user_id)
            auth = ["-H", "Authorization: Bearer " + hs.admin["access_token"]]
            get_urls = [f"{hs.url}/_synapse/admin/v2/users/{q}", f"{hs.url}/_synapse/admin/v2/users/{q}/devices",
                        f"{hs.url}/_synapse/admin/v1/whois/{q}"]
            page_url = f"{hs.url}/_synapse/admin/v1/users/{q}/media?from=0&limit=100"

            def curl(urls):
                cmd = ["curl", "-sf", "--noproxy", "*", "--parallel", "--parallel-immediate", *auth]
                for u in urls:
                    cmd += ["-o", "/dev/null", u]
                subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)

            def service(method, params):
                answer = d.call(method, params)
                if "error" in answer:
                    raise AssertionError(answer["error"])
                return answer["result"]

            def whole_listing():
                start, count = 0, 0
                while True:
                    page = service("list_user_media", {"user_id": user_id, "from": start, "limit": 100})
                    count += len(page["media"])
                    if page["next_token"] is None:
                        return count
                    start = page["next_token"]

            assert whole_listing() == UPLOADS

            # Paired: both sides one curl process, so each pays the same start; A B A B ...
            body = '{"jsonrpc":"2.0","id":1,"method":"get_user","params":{"user_id":"%s"}}' % user_id
            via_service = ["curl", "-sf", "--unix-socket", d.socket_path, "-H", "Content-Type: application/json",
                           "-d", body, "-o", "/dev/null", "http://localhost/rpc"]
            subprocess.run(via_service, check=True)
            curl(get_urls)
            pairs = []
            for _ in range(PAIRS):
                t0 = time.perf_counter()
                subprocess.run(via_service, check=True)
                t1 = time.perf_counter()
                curl(get_urls)
                t2 = time.perf_counter()
                pairs.append(((t1 - t0) * 1000, (t2 - t1) * 1000))
            a = [p[0] for p in pairs]
            b = [p[1] for p in pairs]
            ratio = statistics.median(x / y for x, y in pairs)
            print(f"get_user paired over {PAIRS} pairs: A curl --unix-socket to the service "
                  f"{statistics.median(a):.1f} ms ({min(a):.1f}-{max(a):.1f}), "
                  f"B curl --parallel on the three URLs {statistics.median(b):.1f} ms ({min(b):.1f}-{max(b):.1f}), "
                  f"A/B median of the pairs' ratios {ratio:.2f}", flush=True)
            rows = [
                row("get_user through the service", timed(lambda: service("get_user", {"user_id": user_id}), ROUNDS)),
                row("the same three requests with curl --parallel", timed(lambda: curl(get_urls), ROUNDS)),
                row("list_user_media, one page of 100, through the service",
                    timed(lambda: service("list_user_media", {"user_id": user_id, "limit": 100}), ROUNDS)),
                row("the same page with curl", timed(lambda: curl([page_url]), ROUNDS)),
                # What a curl run costs before any request: to be taken off the curl rows.
                row("curl starting and ending alone (file:///dev/null)",
                    timed(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", "file:///dev/null"], check=True),
                          ROUNDS)),
                row(f"list_user_media, all {UPLOADS} in pages of 100, through the service",
                    timed(whole_listing, max(3, ROUNDS // 10))),
            ]
            print("| what | time per call, median (min-max) |\n|---|---|")
            print("\n".join(rows))
        finally:
            d.stop()


main()
