#!/usr/bin/env python3
"""Test equipment: puts many accounts straight into a STOPPED test Synapse's SQLite database.

Creating 100,000 accounts through the homeserver's API takes hours; for the paging benchmark the
rows go into its `users` and `profiles` tables directly. Only for a throw-away test homeserver
(the benchmark's own): the accounts have no password (nobody can log in as them), no devices and
no directory entries, and the homeserver must not run meanwhile.

    fill_sqlite.py DATABASE COUNT [--profiles N] [--server-name NAME] [--prefix bench]

Makes @PREFIX_000000:NAME ... with creation times one second apart; the first N of them (all by
default) get the display name "Bench User 000000" ... in `profiles`.
"""

import argparse
import sqlite3
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("database")
    parser.add_argument("count", type=int)
    parser.add_argument("--profiles", type=int, default=None, help="accounts with a profile row (default: all)")
    parser.add_argument("--server-name", default="e2e.test")
    parser.add_argument("--prefix", default="bench")
    args = parser.parse_args()
    profiles = args.count if args.profiles is None else min(args.profiles, args.count)
    start = int(time.time()) - args.count
    db = sqlite3.connect(args.database)
    with db:
        db.executemany(
            "INSERT INTO users (name, password_hash, creation_ts, admin, is_guest, deactivated, shadow_banned)"
            " VALUES (?, NULL, ?, 0, 0, 0, 0)",
            ((f"@{args.prefix}_{i:06d}:{args.server_name}", start + i) for i in range(args.count)))
        db.executemany(
            "INSERT INTO profiles (user_id, displayname) VALUES (?, ?)",
            ((f"{args.prefix}_{i:06d}", f"Bench User {i:06d}") for i in range(profiles)))
    db.close()
    print(f"inserted {args.count} accounts, {profiles} with a profile row")


if __name__ == "__main__":
    main()
