"""End-to-end: page_users and page_rooms against a real Synapse, and the whole lists beside them.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree) and TAVRO_TEST_DAEMON (the daemon binary);
without the first every case is skipped with the reason.
"""

import secrets
import unittest

import fixtures

HS = None


def setUpModule():
    global HS
    HS = fixtures.shared_homeserver()


class Paging(unittest.TestCase):
    """Twelve accounts and seven rooms of this test's own, found by a search only they match."""

    @classmethod
    def setUpClass(cls):
        cls.tag = "pg" + secrets.token_hex(3)
        # Display names in the opposite order of the ids, so the two orders differ.
        cls.users = []
        for i in range(12):
            localpart = f"{cls.tag}_{i:02d}"
            cls.users.append(HS.create_account(localpart, displayname=f"{cls.tag} name {11 - i:02d}"))
        cls.rooms = [HS.create_room(name=f"{cls.tag} room {i}") for i in range(7)]
        texts = {
            "admin": fixtures.profile(HS, HS.admin, admin_api="synapse"),
            "plain": fixtures.profile(HS, HS.admin),
        }
        cls.d = fixtures.start_daemon(texts)

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()

    def page(self, method, **params):
        params.setdefault("profile", "admin")
        return self.d.result(method, params)

    def pages(self, method, entries, **params):
        """Every page of a query, following `next`."""
        out = []
        answer = self.page(method, **params)
        out.append(answer)
        while answer["next"] is not None:
            self.assertLess(len(out), 20, "paging did not end")
            answer = self.page(method, **params, **{"from": answer["next"]})
            out.append(answer)
        return out

    def test_users_in_three_pages_with_the_search_total(self):
        got = self.pages("page_users", "users", search=self.tag, limit=5)
        self.assertEqual([len(p["users"]) for p in got], [5, 5, 2])
        self.assertEqual({p["total"] for p in got}, {12})
        ids = [u["user_id"] for p in got for u in p["users"]]
        self.assertEqual(ids, sorted(self.users))
        first = got[0]["users"][0]
        self.assertEqual(first, {"user_id": self.users[0], "displayname": f"{self.tag} name 11",
                                 "is_admin": False, "deactivated": False})

    def test_users_ordered_by_the_homeserver(self):
        cases = [
            # (order_by, dir, the expected ids)
            ("name", "b", sorted(self.users, reverse=True)),
            ("displayname", "f", list(reversed(self.users))),
            ("creation_ts", "f", None),  # same second: only the set is certain
        ]
        for order_by, direction, expected in cases:
            with self.subTest(order_by=order_by, dir=direction):
                got = self.pages("page_users", "users", search=self.tag, limit=4, order_by=order_by, dir=direction)
                ids = [u["user_id"] for p in got for u in p["users"]]
                if expected is None:
                    self.assertEqual(sorted(ids), sorted(self.users))
                else:
                    self.assertEqual(ids, expected)

    def test_user_search_by_display_name_and_deactivated_accounts(self):
        target = self.users[3]
        found = self.page("page_users", search=f"{self.tag} name 08")
        self.assertEqual([u["user_id"] for u in found["users"]], [target])
        self.assertEqual((found["total"], found["next"]), (1, None))
        HS.admin_request("POST", "/_synapse/admin/v1/deactivate/" + HS.quote(self.users[11]), {"erase": False})
        with_them = self.page("page_users", search=self.tag, limit=100)
        without = self.page("page_users", search=self.tag, limit=100, deactivated=False)
        self.assertEqual(with_them["total"], 12)
        self.assertEqual(without["total"], 11)
        self.assertTrue([u for u in with_them["users"] if u["user_id"] == self.users[11]][0]["deactivated"])

    def test_what_this_homeserver_does_not_know(self):
        answer = self.d.call("page_users", {"profile": "admin", "order_by": "last_seen_ts"})
        self.assertEqual(answer["error"]["code"], -32602, answer)
        self.assertEqual(answer["error"]["message"], "Invalid params: the homeserver cannot order accounts by "
                         "last_seen_ts; order_by must be one of name, displayname, creation_ts")
        # Synapse 1.67 ignores `admins`: the answer says so instead of listing everyone as admins.
        answer = self.d.call("page_users", {"profile": "admin", "search": self.tag, "admins": True})
        self.assertEqual(answer["error"]["message"], "Matrix API error: the homeserver does not know the admins "
                         "filter (it listed accounts that are not administrators)")

    def test_rooms_in_three_pages_searched_and_ordered(self):
        got = self.pages("page_rooms", "rooms", search=self.tag, limit=3, order_by="name", dir="b")
        self.assertEqual([len(p["rooms"]) for p in got], [3, 3, 1])
        self.assertEqual({p["total"] for p in got}, {7})
        names = [r["name"] for p in got for r in p["rooms"]]
        self.assertEqual(names, [f"{self.tag} room {i}" for i in reversed(range(7))])
        ids = {r["room_id"] for p in got for r in p["rooms"]}
        self.assertEqual(ids, set(self.rooms))
        self.assertEqual({r["members"] for p in got for r in p["rooms"]}, {1})

    def test_whole_lists_hold_the_same_entries(self):
        everyone = {u["user_id"] for u in self.d.result("list_users", {"profile": "admin"})}
        self.assertTrue(set(self.users) <= everyone)
        rooms = {r["room_id"] for r in self.d.result("list_rooms", {"profile": "admin"})}
        self.assertTrue(set(self.rooms) <= rooms)

    def test_outside_admin_mode_nothing_is_asked(self):
        for method in ("page_users", "page_rooms"):
            with self.subTest(method=method):
                answer = self.d.call(method, {"profile": "plain"})
                self.assertEqual(answer["error"], {"code": -32000, "message": "Admin mode is off for profile 'plain'"})


if __name__ == "__main__":
    unittest.main()
