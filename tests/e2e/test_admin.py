"""End-to-end: the daemon binary against a real Synapse, admin mode and without it.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree) and TAVRO_TEST_DAEMON (the daemon binary);
without the first every case is skipped with the reason.
"""

import concurrent.futures
import secrets
import time
import unittest

import fixtures
import homeserver
from fixtures import unique

FORBIDDEN = "Matrix API error: You are not a server admin"

HS = None


def setUpModule():
    global HS
    HS = fixtures.shared_homeserver()


def start_daemon(profiles):
    """A daemon whose profiles are {name: (account, admin_api)}; account is HS.admin or HS.user."""
    return fixtures.start_daemon({name: fixtures.profile(HS, account, admin_api=admin_api)
                                  for name, (account, admin_api) in profiles.items()})


def error_of(answer):
    return answer.get("error", {})


class AdminMode(unittest.TestCase):
    """Every admin-mode method with its effect read back on the server."""

    @classmethod
    def setUpClass(cls):
        cls.d = start_daemon({"admin": (HS.admin, "synapse")})

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()

    def call(self, method, params=None):
        params = dict(params or {})
        params.setdefault("profile", "admin")
        return self.d.call(method, params)

    def result(self, method, params=None):
        answer = self.call(method, params)
        self.assertNotIn("error", answer, f"{method}: {answer}")
        return answer["result"]

    def test_startup_says_the_account_is_an_administrator(self):
        self.assertTrue(self.d.wait_output("Profile 'admin' account is a server administrator"), self.d.out())

    def test_create_user_applies_display_name_and_admin_flag(self):
        cases = [
            # (display name, admin)
            ("Ada Lovelace", True),
            (None, False),
            ("Émile ☃", False),
        ]
        for displayname, admin in cases:
            with self.subTest(displayname=displayname, admin=admin):
                localpart = unique("made")
                password = "pw-" + secrets.token_hex(8)
                params = {"username": localpart, "password": password, "admin": admin}
                if displayname is not None:
                    params["displayname"] = displayname
                user = self.result("create_user", params)
                user_id = HS.user_id(localpart)
                record = HS.user_record(user_id)
                # Without a display name the server uses the localpart.
                want_name = displayname if displayname is not None else localpart
                self.assertEqual(user, {"user_id": user_id, "displayname": want_name, "is_admin": admin,
                                        "deactivated": False})
                self.assertEqual(record["displayname"], want_name)
                self.assertEqual(bool(record["admin"]), admin)
                self.assertTrue(HS.can_log_in(localpart, password))

    def test_create_user_refusals(self):
        existing = unique("taken")
        old_password = "old-" + secrets.token_hex(6)
        HS.create_account(existing, password=old_password, displayname="Keep Me")
        cases = [
            ("existing account", existing, -32000, "Matrix API error: User ID already taken"),
            ("upper case", "Alice" + secrets.token_hex(2), -32602, None),
            ("empty", "", -32602, None),
            ("colon", "a:b", -32602, None),
            ("blank", "a b", -32602, None),
        ]
        for name, localpart, code, message in cases:
            with self.subTest(name):
                answer = self.call("create_user", {"username": localpart, "password": "new-pw-123", "admin": True,
                                                   "displayname": "Changed"})
                self.assertEqual(error_of(answer).get("code"), code, answer)
                if message is not None:
                    self.assertEqual(error_of(answer).get("message"), message)
        # The existing account is untouched: same password, same name, not an admin.
        record = HS.user_record(HS.user_id(existing))
        self.assertEqual(record["displayname"], "Keep Me")
        self.assertFalse(record["admin"])
        self.assertTrue(HS.can_log_in(existing, old_password))
        self.assertFalse(HS.can_log_in(existing, "new-pw-123"))

    def test_delete_user_deactivates(self):
        localpart = unique("gone")
        HS.create_account(localpart, password="pw-gone-1")
        self.assertTrue(HS.can_log_in(localpart, "pw-gone-1"))
        self.assertIs(self.result("delete_user", {"user_id": HS.user_id(localpart)}), True)
        self.assertFalse(HS.can_log_in(localpart, "pw-gone-1"))
        self.assertTrue(HS.user_record(HS.user_id(localpart))["deactivated"])

    def test_reset_password(self):
        localpart = unique("reset")
        HS.create_account(localpart, password="pw-old-1")
        token = HS.login(localpart, "pw-old-1")
        self.assertIs(self.result("reset_password", {"user_id": HS.user_id(localpart), "new_password": "pw-new-2"}),
                      True)
        self.assertTrue(HS.can_log_in(localpart, "pw-new-2"))
        self.assertFalse(HS.can_log_in(localpart, "pw-old-1"))
        # The account's devices were logged out.
        with self.assertRaises(homeserver.HttpError) as raised:
            HS.request("GET", "/_matrix/client/v3/account/whoami", token=token)
        self.assertEqual(raised.exception.status, 401)

    def test_unknown_accounts_and_rooms_give_the_servers_error(self):
        cases = [
            ("delete_user", {"user_id": "@nobody_" + secrets.token_hex(3) + ":elsewhere.test"}),
            ("reset_password", {"user_id": "@nobody_" + secrets.token_hex(3) + ":elsewhere.test",
                                "new_password": "x-123456"}),
            ("disable_room", {"room_id": "not a room id"}),
        ]
        for method, params in cases:
            with self.subTest(method):
                answer = self.call(method, params)
                self.assertEqual(error_of(answer).get("code"), -32000, answer)
                self.assertTrue(error_of(answer).get("message", "").startswith("Matrix API error: "), answer)

    def test_disable_and_enable_room(self):
        room = HS.create_room(name="Blockable")
        steps = [("disable_room", True), ("enable_room", False), ("disable_room", True), ("disable_room", True),
                 ("enable_room", False)]
        for method, blocked in steps:
            with self.subTest(method=method, blocked=blocked):
                self.assertIs(self.result(method, {"room_id": room}), True)
                self.assertEqual(HS.room_blocked(room), blocked)

    def test_list_users_across_pages(self):
        # More accounts than one page holds (250), one of them deactivated.
        prefix = unique("many")
        names = [f"{prefix}_{i:03d}" for i in range(260)]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda n: HS.create_account(n, password="pw-many-1"), names))
        HS.admin_request("POST", "/_synapse/admin/v1/deactivate/" + HS.quote(HS.user_id(names[7])), {"erase": False})

        users = self.result("list_users")
        by_id = {u["user_id"]: u for u in users}
        self.assertEqual(len(by_id), len(users), "an account was listed twice")
        for n in names:
            self.assertIn(HS.user_id(n), by_id)
        self.assertTrue(by_id[HS.user_id(names[7])]["deactivated"])
        self.assertFalse(by_id[HS.user_id(names[8])]["deactivated"])
        self.assertTrue(by_id[HS.admin["user_id"]]["is_admin"])
        self.assertFalse(by_id[HS.user["user_id"]]["is_admin"])
        self.assertEqual(by_id[HS.user_id(names[0])]["displayname"], names[0])
        # The server's order (ascending ids) is kept.
        ids = [u["user_id"] for u in users]
        self.assertEqual(ids, sorted(ids))
        # Everything the server knows, and server_stats counts the active ones.
        every = HS.admin_request("GET", "/_synapse/admin/v2/users?limit=1000&guests=false&deactivated=true")
        self.assertEqual(ids, [u["name"] for u in every["users"]])
        stats = self.result("server_stats")
        active = HS.admin_request("GET", "/_synapse/admin/v2/users?limit=1&guests=false")["total"]
        self.assertEqual(stats["total_users"], active)
        self.assertEqual(stats["total_rooms"], HS.admin_request("GET", "/_synapse/admin/v1/rooms?limit=1")["total_rooms"])
        self.assertEqual(stats["server_name"], "Synapse")
        self.assertTrue(stats["version"].startswith("1.67.0"), stats)

    def test_list_rooms_across_pages(self):
        # More rooms than one page holds (100): every room of the server, with topics.
        tag = unique("room")
        specs = [(f"{tag} {i:03d}", f"topic {i}" if i % 3 else None, i % 10 == 0) for i in range(105)]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            ids = list(pool.map(lambda s: HS.create_room(name=s[0], topic=s[1], public=s[2]), specs))
        joiner = HS.user["access_token"]
        HS.request("POST", "/_matrix/client/v3/join/" + HS.quote(ids[10]), {}, token=joiner)
        # The server counts members in the background: wait until it shows the join itself.
        HS.wait_joined_members(ids[10], 2)

        rooms = self.result("list_rooms")
        by_id = {r["room_id"]: r for r in rooms}
        self.assertEqual(len(by_id), len(rooms), "a room was listed twice")
        total = HS.admin_request("GET", "/_synapse/admin/v1/rooms?limit=1")["total_rooms"]
        self.assertEqual(len(rooms), total)
        for room_id, (name, topic, public) in zip(ids, specs):
            with self.subTest(name):
                got = by_id[room_id]
                self.assertEqual(got["name"], name)
                self.assertEqual(got["topic"], topic)
                self.assertEqual(got["is_public"], public)
                self.assertEqual(got["members"], 2 if room_id == ids[10] else 1)

    def test_passwords_never_shown(self):
        marker = "Sekr1t" + secrets.token_hex(6)
        localpart = unique("secret")
        self.result("create_user", {"username": localpart, "password": marker + "a", "admin": False})
        self.result("reset_password", {"user_id": HS.user_id(localpart), "new_password": marker + "b"})
        self.call("create_user", {"username": localpart, "password": marker + "c", "admin": False})
        self.call("reset_password", {"user_id": "@x:elsewhere.test", "new_password": marker + "d"})
        time.sleep(0.5)  # the log writer flushes once idle
        self.assertNotIn(marker, self.d.all_output())

    def test_session_logged_out_on_the_server(self):
        # Every session of the service's account ends on the server side; the next call logs in again.
        self.assertIsInstance(self.result("list_users"), list)
        token = HS.login(HS.admin["localpart"], HS.admin["password"])
        HS.request("POST", "/_matrix/client/v3/logout/all", {}, token=token)
        HS.admin["access_token"] = HS.login(HS.admin["localpart"], HS.admin["password"])
        users = self.result("list_users")
        self.assertIn(HS.admin["user_id"], [u["user_id"] for u in users])


class AdminModeWithoutRights(unittest.TestCase):
    """Admin mode on an ordinary account: each call gives the server's refusal."""

    def test_every_admin_call_is_refused(self):
        room = HS.create_room(name="Not yours")
        victim = unique("victim")
        HS.create_account(victim, password="pw-victim-1")
        with start_daemon({"plain": (HS.user, "synapse")}) as d:
            self.assertTrue(d.wait_output(
                "Profile 'plain' account is not a server administrator: admin methods will fail"), d.all_output())
            cases = [
                ("list_users", {}),
                ("list_rooms", {}),
                ("create_user", {"username": unique("nope"), "password": "pw-123456", "admin": True}),
                ("delete_user", {"user_id": HS.user_id(victim)}),
                ("reset_password", {"user_id": HS.user_id(victim), "new_password": "pw-stolen-1"}),
                ("disable_room", {"room_id": room}),
                ("enable_room", {"room_id": room}),
            ]
            for method, params in cases:
                with self.subTest(method):
                    answer = d.call(method, params)
                    self.assertEqual(error_of(answer), {"code": -32000, "message": FORBIDDEN}, answer)
            # Counts fall back to the ordinary way; nothing changed on the server.
            stats = d.result("server_stats")
            self.assertEqual(stats["server_name"], "Synapse")
        self.assertTrue(HS.can_log_in(victim, "pw-victim-1"))
        self.assertFalse(HS.room_blocked(room))


class WithoutAdminMode(unittest.TestCase):
    """A profile without admin_api answers as it always did, even with an administrator account."""

    def test_todays_answers(self):
        room = HS.create_room(name="Untouched")
        victim = unique("kept")
        HS.create_account(victim, password="pw-kept-1")
        with start_daemon({"classic": (HS.admin, None)}) as d:
            cases = [
                ("delete_user", {"user_id": HS.user_id(victim)}, True),
                ("reset_password", {"user_id": HS.user_id(victim), "new_password": "pw-other-2"}, True),
                ("disable_room", {"room_id": room}, True),
                ("enable_room", {"room_id": room}, True),
                # An empty user-directory search finds nobody on this server.
                ("list_users", {}, []),
            ]
            for method, params, want in cases:
                with self.subTest(method):
                    self.assertEqual(d.result(method, params), want)
            stats = d.result("server_stats")
            self.assertEqual(stats["total_users"], 0)
            self.assertEqual(d.result("describe_profiles")[0]["admin_api"], None)
            self.assertNotIn("server administrator", d.all_output())
        self.assertTrue(HS.can_log_in(victim, "pw-kept-1"))
        self.assertFalse(HS.user_record(HS.user_id(victim))["deactivated"])
        self.assertFalse(HS.room_blocked(room))


if __name__ == "__main__":
    unittest.main()
