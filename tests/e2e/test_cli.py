"""End-to-end: the command-line client against the daemon binary and a real Synapse.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree), TAVRO_TEST_DAEMON (the daemon binary) and
TAVRO_TEST_CLI (the client binary); without the first every case is skipped with the reason.
The client finds the daemon's socket the way an operator's would: from HOME.
"""

import json
import os
import re
import secrets
import unittest

import fixtures
from fixtures import CLI, unique

NOT_ADMIN = "note: profile 'plain' is not in admin mode; nothing was changed on the homeserver\n"

HS = None
D = None


def setUpModule():
    global HS, D
    fixtures.synapse_tree()
    if not os.access(CLI, os.X_OK):
        raise RuntimeError(f"TAVRO_TEST_CLI is not an executable: {CLI}")
    HS = fixtures.shared_homeserver()
    # "admin" (the first by name, so the default) is in admin mode; "plain" is the same
    # administrator account without it.
    D = fixtures.start_daemon({
        "admin": fixtures.profile(HS, HS.admin, admin_api="synapse"),
        "plain": fixtures.profile(HS, HS.admin),
    })


def tearDownModule():
    if D is not None:
        D.stop()


def cli(*args, stdin=None):
    """(exit status, standard output, standard error) of one run of the client."""
    return fixtures.run_cli(D.home, *args, stdin=stdin if stdin is not None else "")


def table(text):
    """A table's rows as lists of cells (columns are two or more blanks apart)."""
    return [re.split(r"  +", line.strip()) for line in text.splitlines() if line.strip()]


class Cli(unittest.TestCase):
    def ok(self, *args, stdin=None):
        status, out, err = cli(*args, stdin=stdin)
        self.assertEqual((status, err), (0, ""), f"{args}: {out}")
        return out

    def json_of(self, *args, stdin=None):
        return json.loads(self.ok("--json", *args, stdin=stdin))


class ReadOnly(Cli):
    """status and profiles, as a table and as JSON."""

    def test_status(self):
        rows = table(self.ok("status"))
        self.assertEqual(rows[0], ["PROFILE", "HEALTHY", "SESSION", "SERVER", "VERSION", "USERS", "ROOMS"])
        self.assertEqual(len(rows), 2, rows)
        profile, healthy, session, server, version, users, rooms = rows[1]
        self.assertEqual((profile, healthy, session, server), ("admin", "yes", "active", "Synapse"))
        self.assertTrue(version.startswith("1.67.0"), version)
        # Admin mode counts what the server itself counts.
        total_users = HS.admin_request("GET", "/_synapse/admin/v2/users?limit=1&guests=false")["total"]
        total_rooms = HS.admin_request("GET", "/_synapse/admin/v1/rooms?limit=1")["total_rooms"]
        self.assertEqual((int(users), int(rooms)), (total_users, total_rooms))

        entries = self.json_of("status", "--all")
        self.assertEqual([e["profile"] for e in entries], ["admin", "plain"])
        for e in entries:
            with self.subTest(e["profile"]):
                self.assertIs(e["health"]["healthy"], True)
                self.assertEqual(e["stats"]["server_name"], "Synapse")

    def test_profiles(self):
        rows = table(self.ok("profiles"))
        self.assertEqual(rows, [
            ["NAME", "SERVER", "USER", "ADMIN MODE", "REGISTRATION TOKEN"],
            ["admin", HS.url, HS.admin["localpart"], "synapse", "no"],
            ["plain", HS.url, HS.admin["localpart"], "no", "no"],
        ])
        described = self.json_of("profiles")
        self.assertEqual([(p["name"], p["admin_api"]) for p in described], [("admin", "synapse"), ("plain", None)])
        self.assertNotIn(HS.admin["password"], json.dumps(described))


class AdminUsers(Cli):
    """users create / list / reset-password / deactivate in admin mode, read back on the server."""

    def test_account_life_cycle(self):
        localpart = unique("cli")
        user_id = HS.user_id(localpart)
        first, second = "pw1-" + secrets.token_hex(8), "pw2-" + secrets.token_hex(8)

        out = self.ok("users", "create", localpart, "--displayname", "Ada Lovelace", "--admin", "--password-stdin",
                      stdin=first + "\n")
        self.assertEqual(table(out), [["USER ID", "DISPLAY NAME", "ADMIN", "DEACTIVATED"],
                                      [user_id, "Ada Lovelace", "yes", "no"]])
        record = HS.user_record(user_id)
        self.assertEqual((record["displayname"], bool(record["admin"])), ("Ada Lovelace", True))
        self.assertTrue(HS.can_log_in(localpart, first))

        listed = self.json_of("users", "list", "--filter", localpart.upper())
        self.assertEqual(listed, [{"user_id": user_id, "displayname": "Ada Lovelace", "is_admin": True,
                                   "deactivated": False}])
        self.assertIn(user_id, [u["user_id"] for u in self.json_of("users", "list", "--admins")])

        out = self.ok("users", "reset-password", user_id, "--yes", "--password-stdin", stdin=second + "\n")
        self.assertEqual(out, f"Password of {user_id} reset on profile 'admin'.\n")
        self.assertTrue(HS.can_log_in(localpart, second))
        self.assertFalse(HS.can_log_in(localpart, first))

        # Without --yes and without a terminal nothing happens.
        status, out, err = cli("users", "deactivate", user_id)
        self.assertEqual((status, out), (2, ""), err)
        self.assertFalse(HS.user_record(user_id)["deactivated"])

        out = self.ok("users", "deactivate", user_id, "--yes")
        self.assertEqual(out, f"Deactivated {user_id} on profile 'admin'.\n")
        self.assertTrue(HS.user_record(user_id)["deactivated"])
        self.assertFalse(HS.can_log_in(localpart, second))
        self.assertEqual([u["user_id"] for u in self.json_of("users", "list", "--deactivated", "--filter", localpart)],
                         [user_id])

    def test_servers_refusal_is_an_error(self):
        taken = unique("taken")
        HS.create_account(taken, password="pw-taken-1")
        cases = [
            (["users", "create", taken, "--password-stdin"], "error: Matrix API error: User ID already taken"),
            (["users", "deactivate", "@nobody_" + secrets.token_hex(3) + ":elsewhere.test", "--yes"],
             "error: Matrix API error: "),
        ]
        for args, message in cases:
            with self.subTest(args[1]):
                status, out, err = cli(*args, stdin="pw-other-2\n")
                self.assertEqual((status, out), (1, ""), err)
                self.assertTrue(err.startswith(message), err)
        self.assertTrue(HS.can_log_in(taken, "pw-taken-1"))


class AdminRooms(Cli):
    """rooms list / block / unblock, messages and send."""

    def test_list_block_unblock(self):
        tag = unique("cliroom")
        room = HS.create_room(name=f"{tag} ops", topic="Operators", public=True)
        HS.wait_joined_members(room, 1)
        rows = table(self.ok("rooms", "list", "--filter", tag))
        # In admin mode the list says whether each room is blocked.
        self.assertEqual(rows, [["ROOM ID", "NAME", "MEMBERS", "PUBLIC", "BLOCKED", "TOPIC"],
                                [room, f"{tag} ops", "1", "yes", "no", "Operators"]])

        steps = [(["rooms", "block", room, "--yes"], f"Blocked {room} on profile 'admin'.\n", True),
                 (["rooms", "unblock", room], f"Unblocked {room} on profile 'admin'.\n", False)]
        for args, want, blocked in steps:
            with self.subTest(args[1]):
                self.assertEqual(self.ok(*args), want)
                self.assertIs(HS.room_blocked(room), blocked)

    def test_send_and_read_messages(self):
        room = HS.create_room(name=unique("chat"))
        texts = ["first line", "Grüße ☃ from the client"]
        event_ids = [self.ok("send", room, texts[0]).strip(),
                     self.ok("send", room, "-", stdin=texts[1] + "\n").strip()]
        for event_id, text in zip(event_ids, texts):
            with self.subTest(text):
                self.assertTrue(event_id.startswith("$"), event_id)
                event = HS.request("GET", f"/_matrix/client/v3/rooms/{HS.quote(room)}/event/{HS.quote(event_id)}",
                                   token=HS.admin["access_token"])
                self.assertEqual((event["sender"], event["content"]["body"]), (HS.admin["user_id"], text))

        rows = table(self.ok("messages", room))
        self.assertEqual(rows[0], ["TIME", "SENDER", "MESSAGE"])
        self.assertEqual([r[1:] for r in rows[1:]], [[HS.admin["user_id"], t] for t in texts])
        newest_first = self.json_of("messages", room, "--limit", "1")
        self.assertEqual([(m["sender"], m["body"]) for m in newest_first], [(HS.admin["user_id"], texts[1])])


class WithoutAdminMode(Cli):
    """On a profile without admin mode the admin actions say so, exit 1 and change nothing."""

    def test_admin_actions_refused(self):
        victim = unique("kept")
        HS.create_account(victim, password="pw-kept-1")
        open_room = HS.create_room(name="Stays open")
        blocked_room = HS.create_room(name="Stays blocked")
        HS.admin_request("PUT", f"/_synapse/admin/v1/rooms/{HS.quote(blocked_room)}/block", {"block": True})
        cases = [
            ["users", "deactivate", HS.user_id(victim), "--yes"],
            ["users", "reset-password", HS.user_id(victim), "--yes", "--password-stdin"],
            ["rooms", "block", open_room, "--yes"],
            ["rooms", "unblock", blocked_room],
        ]
        for args in cases:
            with self.subTest(" ".join(args[:2])):
                status, out, err = cli("--profile", "plain", *args, stdin="pw-stolen-1\n")
                self.assertEqual((status, out, err), (1, "", NOT_ADMIN))
        self.assertTrue(HS.can_log_in(victim, "pw-kept-1"))
        self.assertFalse(HS.user_record(HS.user_id(victim))["deactivated"])
        self.assertFalse(HS.room_blocked(open_room))
        self.assertTrue(HS.room_blocked(blocked_room))

    def test_listing_flags_need_admin_mode(self):
        status, out, err = cli("--profile", "plain", "--json", "users", "list", "--admins")
        self.assertEqual((status, out), (0, "[]\n"), err)
        # Synapse's directory gives nothing for an empty search term: the list is empty, and says why.
        self.assertEqual(err, "note: profile 'plain' is not in admin mode; the homeserver does not say which accounts "
                              "are administrators or deactivated\n"
                              "note: outside admin mode the user directory only shows users who share a room with the "
                              "profile's account or sit in public rooms; admin mode lists every account\n")


if __name__ == "__main__":
    unittest.main()
