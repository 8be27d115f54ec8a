"""End-to-end: answers that are true and aimed where the operator pointed, against a real Synapse.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree), TAVRO_TEST_DAEMON and TAVRO_TEST_CLI; without
the first every case is skipped with the reason.
"""

import concurrent.futures
import re
import secrets
import socket
import unittest

import daemon as daemon_mod
import fixtures
from fixtures import unique

HS = None
D = None
DEAD_URL = None


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def setUpModule():
    global HS, D, DEAD_URL
    HS = fixtures.shared_homeserver()
    DEAD_URL = f"http://127.0.0.1:{closed_port()}"
    # "admin" (the first by name) in admin mode on Synapse; "dead" logs in to a port nobody serves.
    D = fixtures.start_daemon({
        "admin": fixtures.profile(HS, HS.admin, admin_api="synapse"),
        "dead": daemon_mod.profile_text(DEAD_URL, "bot", "pw-dead"),
    })


def tearDownModule():
    if D is not None:
        D.stop()


def cli(*args):
    return fixtures.run_cli(D.home, *args)


class Truthful(unittest.TestCase):
    def test_concurrent_creations_make_one_account_with_one_password(self):
        localpart = unique("twice")
        passwords = ["pw-first-" + secrets.token_hex(4), "pw-second-" + secrets.token_hex(4)]

        def create(password):
            return D.call("create_user", {"profile": "admin", "username": localpart, "password": password})

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(create, passwords))
        made = [i for i, a in enumerate(answers) if "result" in a]
        self.assertEqual(len(made), 1, answers)
        refused = answers[1 - made[0]]
        self.assertEqual(refused["error"]["message"], "Matrix API error: User ID already taken", answers)
        # The account keeps the password of the call that made it.
        self.assertTrue(HS.can_log_in(localpart, passwords[made[0]]))
        self.assertFalse(HS.can_log_in(localpart, passwords[1 - made[0]]))

    def test_unknown_profile_fails_and_nothing_happens(self):
        localpart = unique("kept")
        user_id = HS.create_account(localpart, password="pw-kept-1")
        for method, params in [("delete_user", {"user_id": user_id}),
                               ("reset_password", {"user_id": user_id, "new_password": "pw-kept-2"})]:
            with self.subTest(method):
                answer = D.call(method, dict(params, profile="admin-typo"))
                self.assertEqual(answer.get("error"), {"code": -32000, "message": "Profile not found: admin-typo"})
        self.assertTrue(HS.can_log_in(localpart, "pw-kept-1"))
        self.assertFalse(HS.user_record(user_id)["deactivated"])

    def test_sessions_and_the_cause_of_a_missing_token(self):
        D.call("health", {"profile": "dead"})  # its first use: the login fails
        sessions = {p["name"]: p["session"] for p in D.result("describe_profiles")}
        self.assertEqual(sessions["admin"]["state"], "active")
        self.assertIsNone(sessions["admin"]["error"])
        self.assertEqual(sessions["dead"]["state"], "failed")
        self.assertTrue(sessions["dead"]["error"].startswith("Connection failed: "), sessions)
        self.assertRegex(sessions["dead"]["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        status, out, err = cli("--profile", "dead", "users", "list")
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        self.assertRegex(err, "^error: No access token set: the last login to " + re.escape(DEAD_URL) +
                         r" failed \d+ s ago: Connection failed: .+\n$")
        status, out, err = cli("status", "--all")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"\nadmin +yes +active ")
        self.assertRegex(out, r"\ndead +no +failed ")


if __name__ == "__main__":
    unittest.main()
