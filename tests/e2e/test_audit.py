"""End-to-end: dry runs, the lock-out guard and the audit trail against a real Synapse.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree) and TAVRO_TEST_DAEMON (the daemon binary);
without the first every case is skipped with the reason.
"""

import json
import os
import secrets
import unittest

import fixtures

HS = None


def setUpModule():
    global HS
    HS = fixtures.shared_homeserver()


class DryRunsGuardsAndTrail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = fixtures.start_daemon({"admin": fixtures.profile(HS, HS.admin, admin_api="synapse")})
        cls.trail = os.path.join(cls.d.home, "tavro", "var", "audit", "audit.jsonl")

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()

    def result(self, method, params):
        answer = self.d.call(method, dict(params, profile="admin"))
        self.assertNotIn("error", answer, f"{method}: {answer}")
        return answer["result"]

    def records(self, target):
        return self.result("get_audit_log", {"target": target})["records"]

    def member(self):
        """A fresh account with one device (its login) in one room of its own."""
        localpart = "audited_" + secrets.token_hex(4)
        password = "pw-" + secrets.token_hex(8)
        user_id = HS.create_account(localpart, password=password)
        token = HS.login(localpart, password)
        room = HS.create_room(token=token, name="Audited")
        return user_id, localpart, password, room

    def test_dry_runs_read_and_change_nothing(self):
        user_id, localpart, password, room = self.member()
        deleted = self.result("delete_user", {"user_id": user_id, "dry_run": True})
        self.assertIs(deleted["dry_run"], True)
        self.assertEqual(deleted["details"]["account"]["name"], user_id)
        self.assertIs(deleted["details"]["account"]["deactivated"], False)
        self.assertIn(room, deleted["details"]["rooms"]["room_ids"])
        self.assertGreaterEqual(deleted["details"]["devices"]["total"], 1)
        self.assertIsNone(deleted["details"]["refusal"])
        self.assertTrue(deleted["would"].startswith(f"Would deactivate {user_id}"), deleted["would"])
        self.assertFalse(HS.user_record(user_id)["deactivated"])

        reset = self.result("reset_password", {"user_id": user_id, "dry_run": True})
        self.assertTrue(reset["would"].startswith(f"Would set a new password for {user_id}"), reset["would"])
        self.assertTrue(HS.can_log_in(localpart, password))

        blocked = self.result("disable_room", {"room_id": room, "dry_run": True})
        self.assertEqual(blocked["details"]["room"]["room_id"], room)
        self.assertIs(blocked["details"]["block"]["block"], False)
        self.assertFalse(HS.room_blocked(room))

        phases = [r["phase"] for r in self.records(user_id)]
        self.assertEqual(phases, ["dry_run", "dry_run"])

    def test_the_profiles_own_account_is_not_deactivated_without_force(self):
        own = HS.admin["user_id"]
        answer = self.d.call("delete_user", {"user_id": own, "profile": "admin"})
        self.assertEqual(answer.get("error", {}).get("code"), -32000, answer)
        self.assertIn("it is the account of profile 'admin' itself", answer["error"]["message"])
        self.assertFalse(HS.user_record(own)["deactivated"])
        dry = self.result("delete_user", {"user_id": own, "dry_run": True})
        self.assertTrue(dry["would"].startswith("Would refuse: "), dry["would"])
        self.assertEqual([r["phase"] for r in self.records(own)][:2], ["dry_run", "refused"])

    def test_a_deactivation_leaves_intent_and_outcome_with_the_caller(self):
        user_id, _, _, _ = self.member()
        self.assertIs(self.result("delete_user", {"user_id": user_id}), True)
        self.assertTrue(HS.user_record(user_id)["deactivated"])
        outcome, intent = self.records(user_id)
        self.assertEqual((intent["phase"], outcome["phase"]), ("intent", "outcome"))
        self.assertEqual(intent["call"], outcome["call"])
        self.assertIs(outcome["ok"], True)
        self.assertEqual(intent["peer"]["pid"], os.getpid())
        self.assertEqual(intent["target"], [user_id])
        # Every line of the file is one whole record, and no password is in it.
        with open(self.trail) as f:
            lines = f.read().splitlines()
        for line in lines:
            self.assertIsInstance(json.loads(line), dict)
        self.assertNotIn(HS.admin["password"], "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
