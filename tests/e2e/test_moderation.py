"""End-to-end: the room moderation methods against a real Synapse, every effect read back there.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree), TAVRO_TEST_DAEMON (the daemon binary) and, for
the command-line cases, TAVRO_TEST_CLI; without the first every case is skipped with the reason.
"""

import os
import secrets
import time
import unittest

import fixtures
import homeserver
from fixtures import CLI, unique

TASK_TIMEOUT_S = 60

HS = None
D = None


def setUpModule():
    global HS, D
    HS = fixtures.shared_homeserver()
    # "admin" is the server administrator in admin mode, "plain" the same account without it,
    # "norights" an ordinary account in admin mode.
    D = fixtures.start_daemon({
        "admin": fixtures.profile(HS, HS.admin, admin_api="synapse"),
        "plain": fixtures.profile(HS, HS.admin),
        "norights": fixtures.profile(HS, HS.user, admin_api="synapse"),
    })


def tearDownModule():
    if D is not None:
        D.stop()


def new_member(prefix="member"):
    """A fresh local account and its access token."""
    localpart = unique(prefix)
    HS.create_account(localpart, password="pw-member-1")
    return HS.user_id(localpart), HS.login(localpart, "pw-member-1")


class Moderation(unittest.TestCase):
    def call(self, method, params=None, profile="admin"):
        params = dict(params or {})
        params.setdefault("profile", profile)
        return D.call(method, params)

    def result(self, method, params=None):
        answer = self.call(method, params)
        self.assertNotIn("error", answer, f"{method}: {answer}")
        return answer["result"]

    def wait_status(self, method, params, running):
        deadline = time.monotonic() + TASK_TIMEOUT_S
        while True:
            status = self.result(method, params)
            if status["status"] not in running or time.monotonic() > deadline:
                return status
            time.sleep(0.2)

    def room_exists(self, room_id):
        try:
            HS.admin_request("GET", "/_synapse/admin/v1/rooms/" + HS.quote(room_id))
            return True
        except homeserver.HttpError as e:
            if e.status == 404:
                return False
            raise


class Rooms(Moderation):
    def test_get_room_and_members_as_the_server_says(self):
        member, token = new_member()
        room = HS.create_room(name="Details", topic="All about it", public=True)
        HS.join(room, token)
        HS.wait_joined_members(room, 2)
        got = self.result("get_room", {"room_id": room})
        server = HS.admin_request("GET", "/_synapse/admin/v1/rooms/" + HS.quote(room))
        for key in ("room_id", "name", "topic", "canonical_alias", "creator", "joined_members",
                    "joined_local_members", "version", "encryption", "federatable", "public", "join_rules",
                    "guest_access", "history_visibility", "state_events"):
            with self.subTest(key):
                self.assertEqual(got[key], server[key])
        self.assertEqual((got["name"], got["joined_members"], got["blocked"]), ("Details", 2, False))
        HS.admin_request("PUT", f"/_synapse/admin/v1/rooms/{HS.quote(room)}/block", {"block": True})
        self.assertIs(self.result("get_room", {"room_id": room})["blocked"], True)

        self.assertEqual(self.result("list_room_members", {"room_id": room}), sorted([HS.admin["user_id"], member]))

        missing = "!nothere" + secrets.token_hex(3) + ":" + homeserver.SERVER_NAME
        answer = self.call("get_room", {"room_id": missing})
        self.assertEqual(answer.get("error"), {"code": -32000, "message": "Matrix API error: Room not found"})

    def test_list_rooms_tells_the_block_state(self):
        blocked = HS.create_room(name=unique("blocked"))
        open_room = HS.create_room(name=unique("open"))
        HS.admin_request("PUT", f"/_synapse/admin/v1/rooms/{HS.quote(blocked)}/block", {"block": True})
        by_id = {r["room_id"]: r for r in self.result("list_rooms")}
        self.assertIs(by_id[blocked]["blocked"], True)
        self.assertIs(by_id[open_room]["blocked"], False)
        # Without admin mode the member is absent.
        plain = self.call("list_rooms", profile="plain")["result"]
        self.assertTrue(all("blocked" not in r for r in plain), plain)

    def test_delete_room_dry_run_then_for_real(self):
        member, token = new_member()
        room = HS.create_room(name="Doomed", public=True)
        HS.join(room, token)
        alias = "#" + unique("doomed") + ":" + homeserver.SERVER_NAME
        HS.admin_request("PUT", "/_matrix/client/v3/directory/room/" + HS.quote(alias), {"room_id": room})
        HS.wait_joined_members(room, 2)

        preview = self.result("delete_room", {"room_id": room, "block": True, "dry_run": True})
        self.assertIs(preview["dry_run"], True)
        self.assertTrue(preview["would"].startswith(f"Would shut down room {room} (Doomed)"), preview)
        details = preview["details"]
        self.assertEqual(details["members"], sorted([HS.admin["user_id"], member]))
        self.assertEqual((details["local_members"], details["aliases"], details["blocked"]), (2, [alias], False))
        # Nothing changed.
        self.assertTrue(self.room_exists(room))
        self.assertFalse(HS.room_blocked(room))

        delete_id = self.result("delete_room", {"room_id": room, "block": True})["delete_id"]
        status = self.wait_status("room_delete_status", {"delete_id": delete_id}, ("shutting_down", "purging"))
        self.assertEqual(status["status"], "complete", status)
        self.assertEqual(status["delete_id"], delete_id)
        self.assertEqual(sorted(status["kicked_users"]), sorted([HS.admin["user_id"], member]))
        # Aliases move only into a new room; here there is none.
        self.assertEqual((status["local_aliases"], status["new_room_id"]), ([], None))
        by_room = self.result("room_delete_status", {"room_id": room})
        self.assertEqual((by_room["delete_id"], by_room["room_id"], by_room["status"]), (delete_id, room, "complete"))
        # Read back: purged, blocked, the member is out.
        self.assertFalse(self.room_exists(room))
        self.assertTrue(HS.room_blocked(room))
        joined = HS.request("GET", "/_matrix/client/v3/joined_rooms", token=token)["joined_rooms"]
        self.assertNotIn(room, joined)

    def test_delete_room_into_a_new_room_without_purge(self):
        member, token = new_member()
        room = HS.create_room(name="Moving")
        HS.request("POST", f"/_matrix/client/v3/rooms/{HS.quote(room)}/invite", {"user_id": member},
                   token=HS.admin["access_token"])
        HS.join(room, token)
        alias = "#" + unique("moving") + ":" + homeserver.SERVER_NAME
        HS.admin_request("PUT", "/_matrix/client/v3/directory/room/" + HS.quote(alias), {"room_id": room})
        HS.wait_joined_members(room, 2)
        mover = HS.admin["user_id"]
        delete_id = self.result("delete_room", {"room_id": room, "purge": False, "new_room_user_id": mover,
                                                "message": "This room was closed."})["delete_id"]
        status = self.wait_status("room_delete_status", {"delete_id": delete_id}, ("shutting_down", "purging"))
        self.assertEqual(status["status"], "complete", status)
        new_room = status["new_room_id"]
        self.assertTrue(new_room and new_room.startswith("!"), status)
        self.assertEqual(status["local_aliases"], [alias])
        # Not purged: the server still knows the room, with nobody in it; the member was moved
        # into the new room, whose first message is ours, and the alias points there.
        self.assertTrue(self.room_exists(room))
        self.assertEqual(HS.wait_joined_members(room, 0), 0)
        sync = HS.request("GET", "/_matrix/client/v3/sync?timeout=0", token=token)
        self.assertIn(new_room, sync["rooms"].get("join", {}), sync["rooms"])
        self.assertEqual(HS.request("GET", "/_matrix/client/v3/directory/room/" + HS.quote(alias))["room_id"], new_room)
        messages = HS.request("GET", f"/_matrix/client/v3/rooms/{HS.quote(new_room)}/messages?dir=b&limit=20",
                              token=HS.admin["access_token"])
        bodies = [e["content"].get("body") for e in messages["chunk"] if e["type"] == "m.room.message"]
        self.assertIn("This room was closed.", bodies)

    def test_refusals(self):
        room = HS.create_room(name="Refused")
        missing = "!nothere" + secrets.token_hex(3) + ":" + homeserver.SERVER_NAME
        cases = [
            ("plain", "delete_room", {"room_id": room}, "Admin mode is off for profile 'plain'"),
            ("norights", "delete_room", {"room_id": room}, "Matrix API error: You are not a server admin"),
            ("norights", "get_room", {"room_id": room}, "Matrix API error: You are not a server admin"),
            ("admin", "room_delete_status", {"room_id": missing},
             f"Matrix API error: No delete task for room_id '{missing}' found"),
            ("admin", "room_delete_status", {"delete_id": "nosuch"}, "Matrix API error: delete id 'nosuch' not found"),
        ]
        for profile, method, params, message in cases:
            with self.subTest(f"{profile} {method}"):
                answer = self.call(method, params, profile=profile)
                self.assertEqual(answer.get("error"), {"code": -32000, "message": message})
        self.assertTrue(self.room_exists(room))


class History(Moderation):
    def make_history(self):
        room = HS.create_room(name=unique("history"))
        old = [HS.send_text(room, f"old {i}") for i in range(3)]
        time.sleep(0.05)
        cut = int(time.time() * 1000)
        time.sleep(0.05)
        new = HS.send_text(room, "new")
        return room, old, cut, new

    def bodies(self, room):
        messages = HS.request("GET", f"/_matrix/client/v3/rooms/{HS.quote(room)}/messages?dir=b&limit=50",
                              token=HS.admin["access_token"])
        return [e["content"].get("body") for e in messages["chunk"] if e["type"] == "m.room.message"]

    def test_purge_before_a_time_and_before_an_event(self):
        for how in ("before_ts", "before_event_id"):
            with self.subTest(how):
                room, old, cut, new = self.make_history()
                point = {"before_ts": cut} if how == "before_ts" else {"before_event_id": new}
                params = {"room_id": room, "delete_local_events": True, **point}
                preview = self.result("purge_room_history", {**params, "dry_run": True})
                self.assertIs(preview["dry_run"], True)
                self.assertEqual(preview["details"]["room"]["room_id"], room)
                if how == "before_event_id":
                    self.assertEqual(preview["details"]["before_event"]["event_id"], new)
                self.assertEqual(self.bodies(room), ["new", "old 2", "old 1", "old 0"])

                purge_id = self.result("purge_room_history", params)["purge_id"]
                status = self.wait_status("purge_history_status", {"purge_id": purge_id}, ("active",))
                self.assertEqual(status, {"status": "complete", "error": None})
                self.assertEqual(self.bodies(room), ["new"])
                with self.assertRaises(homeserver.HttpError) as gone:
                    HS.request("GET", f"/_matrix/client/v3/rooms/{HS.quote(room)}/event/{HS.quote(old[0])}",
                               token=HS.admin["access_token"])
                self.assertEqual(gone.exception.status, 404)

    def test_without_delete_local_events_the_flag_is_the_servers_to_apply(self):
        # Synapse tells local events by the server part of their ids, which event ids of room
        # version 3 and later do not have: in such a room it purges them as well. The purge is
        # started and ends as asked; the timeline starts at the purge point.
        room, old, cut, new = self.make_history()
        purge_id = self.result("purge_room_history", {"room_id": room, "before_ts": cut})["purge_id"]
        status = self.wait_status("purge_history_status", {"purge_id": purge_id}, ("active",))
        self.assertEqual(status["status"], "complete", status)
        self.assertEqual(self.bodies(room), ["new"])

    def test_unknown_purge(self):
        answer = self.call("purge_history_status", {"purge_id": "nosuch"})
        self.assertEqual(answer["error"]["code"], -32000, answer)
        self.assertTrue(answer["error"]["message"].startswith("Matrix API error: "), answer)


class Reports(Moderation):
    def test_reports_filed_by_users(self):
        reporter, token = new_member("reporter")
        room = HS.create_room(name=unique("Reported"), public=True)
        HS.join(room, token)
        events = [HS.send_text(room, f"bad thing {i}") for i in range(3)]
        for i, event_id in enumerate(events):
            HS.request("POST", f"/_matrix/client/v3/rooms/{HS.quote(room)}/report/{HS.quote(event_id)}",
                       {"reason": f"spam {i}", "score": -100 + i}, token=token)

        page = self.result("list_event_reports", {"room_id": room})
        self.assertEqual(page["total"], 3)
        self.assertIsNone(page["next_token"])
        reports = page["reports"]
        # Newest first by default.
        self.assertEqual([r["event_id"] for r in reports], list(reversed(events)))
        first = reports[-1]
        self.assertEqual((first["room_id"], first["user_id"], first["sender"], first["reason"], first["score"]),
                         (room, reporter, HS.admin["user_id"], "spam 0", -100))
        self.assertIsInstance(first["received_ts"], int)
        self.assertEqual(first["room_name"], HS.admin_request("GET", "/_synapse/admin/v1/rooms/" + HS.quote(room))["name"])

        oldest = self.result("list_event_reports", {"room_id": room, "dir": "f", "limit": 2})
        self.assertEqual([r["event_id"] for r in oldest["reports"]], events[:2])
        self.assertEqual(oldest["next_token"], 2)
        rest = self.result("list_event_reports", {"room_id": room, "dir": "f", "limit": 2, "from": 2})
        self.assertEqual([r["event_id"] for r in rest["reports"]], events[2:])
        by_user = self.result("list_event_reports", {"user_id": reporter})
        self.assertEqual(by_user["total"], 3)

        detail = self.result("get_event_report", {"report_id": first["id"]})
        self.assertEqual(detail["event_id"], events[0])
        self.assertEqual(detail["event_json"]["content"]["body"], "bad thing 0")
        self.assertEqual(detail["event_json"]["sender"], HS.admin["user_id"])

        answer = self.call("get_event_report", {"report_id": 999999999})
        self.assertEqual(answer["error"]["code"], -32000, answer)


class Notices(Moderation):
    def test_server_notice_reaches_the_user(self):
        user, token = new_member("noticed")
        body = "Maintenance tonight " + secrets.token_hex(3)
        event_id = self.result("send_server_notice", {"user_id": user, "body": body})["event_id"]
        self.assertTrue(event_id.startswith("$"), event_id)
        # The user is invited into the server notices room; once joined, the notice is there.
        sync = HS.request("GET", "/_matrix/client/v3/sync?timeout=0", token=token)
        invites = list(sync["rooms"].get("invite", {}))
        self.assertEqual(len(invites), 1, sync["rooms"])
        HS.join(invites[0], token)
        event = HS.request("GET", f"/_matrix/client/v3/rooms/{HS.quote(invites[0])}/event/{HS.quote(event_id)}",
                           token=token)
        self.assertEqual((event["content"]["msgtype"], event["content"]["body"]), ("m.text", body))

        # Refused without admin mode; nothing more arrives.
        answer = self.call("send_server_notice", {"user_id": user, "body": "no"}, profile="plain")
        self.assertEqual(answer["error"], {"code": -32000, "message": "Admin mode is off for profile 'plain'"})


@unittest.skipUnless(os.access(CLI, os.X_OK), "TAVRO_TEST_CLI is not an executable")
class CommandLine(Moderation):
    def cli(self, *args, stdin=""):
        return fixtures.run_cli(D.home, "--profile", "admin", *args, stdin=stdin)

    def test_rooms_delete_follows_to_the_end(self):
        room = HS.create_room(name="Closed from the shell")
        status, out, err = self.cli("rooms", "delete", room, "--block", "--yes")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.startswith(f"Deleted {room} on profile 'admin'.\n"), out)
        self.assertFalse(self.room_exists(room))
        self.assertTrue(HS.room_blocked(room))

    def test_purge_history_and_notice(self):
        room = HS.create_room(name=unique("shell history"))
        HS.send_text(room, "old")
        time.sleep(1.1)
        HS.send_text(room, "new")
        status, out, err = self.cli("rooms", "purge-history", room, "--before", "1s", "--delete-local", "--yes")
        self.assertEqual((status, err), (0, ""), out)
        messages = HS.request("GET", f"/_matrix/client/v3/rooms/{HS.quote(room)}/messages?dir=b&limit=50",
                              token=HS.admin["access_token"])
        bodies = [e["content"].get("body") for e in messages["chunk"] if e["type"] == "m.room.message"]
        self.assertEqual(bodies, ["new"])

        user, token = new_member("shellnotice")
        status, out, err = self.cli("notice", user, "-", stdin="From the shell\n")
        self.assertEqual((status, err), (0, ""), out)
        sync = HS.request("GET", "/_matrix/client/v3/sync?timeout=0", token=token)
        self.assertEqual(len(sync["rooms"].get("invite", {})), 1, sync["rooms"])


if __name__ == "__main__":
    unittest.main()
