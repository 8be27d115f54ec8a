"""End-to-end: the daemon's way out against a real Synapse. The homeserver must see the session
the daemon opened go away: no access token outlives the process.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree) and TAVRO_TEST_DAEMON (the daemon binary);
without the first every case is skipped with the reason.
"""

import os
import secrets
import signal
import time
import unittest

import fixtures

HS = None


def setUpModule():
    global HS
    HS = fixtures.shared_homeserver()


def devices(user_id):
    return HS.admin_request("GET", "/_synapse/admin/v2/users/" + HS.quote(user_id) + "/devices")["devices"]


class WayOut(unittest.TestCase):
    def test_sigterm_logs_the_session_out_and_removes_the_socket(self):
        localpart = f"life_{secrets.token_hex(4)}"
        password = "pw-" + secrets.token_hex(8)
        user_id = HS.create_account(localpart, password)
        d = fixtures.start_daemon({"alpha": fixtures.profile(HS, {"localpart": localpart, "password": password})})
        try:
            # The start-up check logged in: one device, the daemon's session.
            self.assertIsInstance(d.result("list_rooms", {"profile": "alpha"}), list)
            self.assertEqual(len(devices(user_id)), 1)
            socket_path = d.socket_path
            d.proc.send_signal(signal.SIGTERM)
            self.assertEqual(d.proc.wait(timeout=20), 0, d.err())
            self.assertFalse(os.path.exists(socket_path))
            self.assertIn("Logged out profile 'alpha'", d.out())
            # Synapse drops the device of a logged-out token.
            deadline = time.monotonic() + 10
            while devices(user_id) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(devices(user_id), [])
        finally:
            d.stop()


if __name__ == "__main__":
    unittest.main()
