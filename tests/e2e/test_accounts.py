"""End-to-end: accounts, registration tokens and media in admin mode against a real Synapse.

A Synapse of this module's own (registration by token switched on, and media deletions that must
not touch the other modules' server), every effect read back through the homeserver itself:
a logged-out device's token no longer works, a shadow-banned user's messages are accepted but
reach nobody, a token's uses are counted by a real registration, uploaded media is listed,
quarantined, protected and deleted.

Needs TAVRO_TEST_SYNAPSE (a Synapse source tree) and TAVRO_TEST_DAEMON (the daemon binary).
"""

import json
import secrets
import time
import unittest
import urllib.error
import urllib.request

import fixtures
import homeserver
from fixtures import unique

HS = None
D = None
REG_TOKEN = "e2e-" + secrets.token_hex(6)
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c63000100000500010d0a2db40000000049454e44ae426082")


class TokenRegistrationSynapse(homeserver.Synapse):
    """Registration open only with a token."""

    def _write_config(self):
        path = super()._write_config()
        with open(path) as f:
            text = f.read()
        text = text.replace("enable_registration: false", "enable_registration: true\nregistration_requires_token: true")
        with open(path, "w") as f:
            f.write(text)
        return path


def setUpModule():
    global HS, D
    HS = TokenRegistrationSynapse(fixtures.synapse_tree()).start()
    profiles = {
        "admin": fixtures.profile(HS, HS.admin, admin_api="synapse"),
        "plain": fixtures.profile(HS, HS.user, registration_token=REG_TOKEN),
    }
    D = fixtures.start_daemon(profiles)


def tearDownModule():
    if D is not None:
        D.stop()
    if HS is not None:
        HS.stop()


def call(method, **params):
    params.setdefault("profile", "admin")
    return D.call(method, params)


def result(method, **params):
    answer = call(method, **params)
    if "error" in answer:
        raise AssertionError(f"{method} {params}: {answer['error']}")
    return answer["result"]


def new_user(password="pw-accounts-1"):
    localpart = unique("acc")
    user_id = HS.create_account(localpart, password=password)
    return localpart, user_id, password


def upload(token, data=PNG, name="dot.png", content_type="image/png"):
    req = urllib.request.Request(f"{HS.url}/_matrix/media/v3/upload?filename={name}", data=data, method="POST")
    req.add_header("Content-Type", content_type)
    req.add_header("Authorization", "Bearer " + token)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as resp:
        return json.loads(resp.read())["content_uri"]


def download_status(mxc):
    server, media_id = mxc[len("mxc://"):].split("/", 1)
    req = urllib.request.Request(f"{HS.url}/_matrix/media/v3/download/{server}/{media_id}")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as resp:
            resp.read()
            return resp.status
    except urllib.error.HTTPError as e:
        return e.code


def send_text(token, room_id, body):
    txn = secrets.token_hex(8)
    return HS.request("PUT", f"/_matrix/client/v3/rooms/{HS.quote(room_id)}/send/m.room.message/{txn}",
                      {"msgtype": "m.text", "body": body}, token=token)["event_id"]


def bodies_seen_by(token, room_id):
    chunk = HS.request("GET", f"/_matrix/client/v3/rooms/{HS.quote(room_id)}/messages?dir=b&limit=50",
                       token=token)["chunk"]
    return [e.get("content", {}).get("body") for e in chunk if e.get("type") == "m.room.message"]


def join(token, room_id):
    HS.request("POST", f"/_matrix/client/v3/join/{HS.quote(room_id)}", {}, token=token)


class Accounts(unittest.TestCase):
    def test_details_devices_sessions_and_rooms(self):
        localpart, user_id, password = new_user()
        first = HS.login(localpart, password)
        second = HS.login(localpart, password)
        room = HS.create_room(token=first, name="Acc room")
        for token in (first, second):
            HS.request("GET", "/_matrix/client/v3/account/whoami", token=token)
        user = result("get_user", user_id=user_id)
        self.assertEqual(user["user_id"], user_id)
        self.assertEqual(user["devices"], 2)
        self.assertFalse(user["admin"])
        self.assertFalse(user["shadow_banned"])
        self.assertIsInstance(user["creation_ts"], int)
        devices = result("list_user_devices", user_id=user_id)
        self.assertEqual(len(devices), 2)
        self.assertEqual(result("list_user_rooms", user_id=user_id), [room])
        # Synapse writes connections in batches: wait until whois knows them.
        deadline = time.monotonic() + 20
        sessions = []
        while time.monotonic() < deadline and not sessions:
            sessions = result("list_user_sessions", user_id=user_id)
            if not sessions:
                time.sleep(0.5)
        self.assertTrue(sessions, "whois never showed a connection")
        self.assertEqual(sessions[0]["ip"], "127.0.0.1")
        times = [s["last_seen_ts"] for s in sessions]
        self.assertEqual(times, sorted(times, reverse=True))
        self.assertEqual(result("get_user", user_id=user_id)["last_seen_ts"], times[0])

    def test_logged_out_device_token_no_longer_works(self):
        localpart, user_id, password = new_user()
        kept = HS.login(localpart, password)
        gone = HS.login(localpart, password)
        gone_device = HS.request("GET", "/_matrix/client/v3/account/whoami", token=gone)["device_id"]
        dry = result("delete_user_devices", user_id=user_id, device_ids=[gone_device, "NOSUCH"], dry_run=True)
        self.assertTrue(dry["dry_run"])
        self.assertEqual([d["device_id"] for d in dry["details"]["devices"]], [gone_device])
        self.assertEqual(dry["details"]["unknown"], ["NOSUCH"])
        HS.request("GET", "/_matrix/client/v3/account/whoami", token=gone)  # the dry run changed nothing
        self.assertIs(result("delete_user_devices", user_id=user_id, device_ids=[gone_device]), True)
        with self.assertRaises(homeserver.HttpError) as refused:
            HS.request("GET", "/_matrix/client/v3/account/whoami", token=gone)
        self.assertEqual(refused.exception.status, 401)
        HS.request("GET", "/_matrix/client/v3/account/whoami", token=kept)
        self.assertEqual(len(result("list_user_devices", user_id=user_id)), 1)

    def test_shadow_banned_messages_are_accepted_but_not_delivered(self):
        a_local, a_id, a_pw = new_user()
        b_local, b_id, b_pw = new_user()
        a = HS.login(a_local, a_pw)
        b = HS.login(b_local, b_pw)
        room = HS.create_room(token=a, public=True)
        join(b, room)
        self.assertTrue(result("set_shadow_ban", user_id=b_id, shadow_banned=True, dry_run=True)["dry_run"])
        self.assertFalse(HS.user_record(b_id)["shadow_banned"])
        self.assertIs(result("set_shadow_ban", user_id=b_id, shadow_banned=True), True)
        self.assertTrue(result("get_user", user_id=b_id)["shadow_banned"])
        hidden = "hidden-" + secrets.token_hex(4)
        event_id = send_text(b, room, hidden)
        self.assertTrue(event_id.startswith("$"))
        self.assertNotIn(hidden, bodies_seen_by(a, room))
        self.assertIs(result("set_shadow_ban", user_id=b_id, shadow_banned=False), True)
        seen = "seen-" + secrets.token_hex(4)
        send_text(b, room, seen)
        self.assertIn(seen, bodies_seen_by(a, room))

    def test_admin_rights_granted_revoked_and_guarded(self):
        _, user_id, _ = new_user()
        dry = result("set_user_admin", user_id=user_id, admin=True, dry_run=True)
        self.assertEqual(dry["details"], {"user_id": user_id, "admin": False, "admin_after": True})
        self.assertFalse(HS.user_record(user_id)["admin"])
        self.assertIs(result("set_user_admin", user_id=user_id, admin=True), True)
        self.assertTrue(HS.user_record(user_id)["admin"])
        self.assertIs(result("set_user_admin", user_id=user_id, admin=False), True)
        self.assertFalse(HS.user_record(user_id)["admin"])
        own = call("set_user_admin", user_id=HS.admin["user_id"], admin=False)
        self.assertEqual(own["error"]["code"], -32000)
        self.assertTrue(own["error"]["message"].startswith(f"Refused: {HS.admin['user_id']} is the account of profile 'admin'"),
                        own)
        self.assertTrue(HS.user_record(HS.admin["user_id"])["admin"])

    def test_errors_of_the_homeserver_and_of_admin_mode(self):
        gone = call("get_user", user_id="@nobody_" + secrets.token_hex(3) + ":" + homeserver.SERVER_NAME)
        self.assertEqual(gone["error"]["code"], -32000)
        self.assertTrue(gone["error"]["message"].startswith("Matrix API error: "), gone)
        plain = call("get_user", user_id=HS.admin["user_id"], profile="plain")
        self.assertEqual(plain["error"], {"code": -32000, "message": "Admin mode is off for profile 'plain'"})


class RegistrationTokens(unittest.TestCase):
    def test_uses_counted_by_a_real_registration(self):
        made = result("create_registration_token", token=REG_TOKEN, uses_allowed=1)
        self.assertEqual(made, {"token": REG_TOKEN, "uses_allowed": 1, "pending": 0, "completed": 0, "expiry_time": None})
        localpart = unique("reg")
        created = result("create_user", profile="plain", username=localpart, password="pw-reg-1")
        self.assertEqual(created["user_id"], HS.user_id(localpart))
        listed = {t["token"]: t for t in result("list_registration_tokens")}
        self.assertEqual(listed[REG_TOKEN]["completed"], 1)
        self.assertNotIn(REG_TOKEN, [t["token"] for t in result("list_registration_tokens", valid=True)])
        # Used up: a second registration is refused by the homeserver.
        again = call("create_user", profile="plain", username=unique("reg"), password="pw-reg-2")
        self.assertIn("error", again)
        changed = result("update_registration_token", token=REG_TOKEN, uses_allowed=None, expiry_time=4102444800000)
        self.assertEqual((changed["uses_allowed"], changed["expiry_time"]), (None, 4102444800000))
        self.assertIn(REG_TOKEN, [t["token"] for t in result("list_registration_tokens", valid=True)])
        dry = result("delete_registration_token", token=REG_TOKEN, dry_run=True)
        self.assertEqual(dry["details"]["completed"], 1)
        self.assertIs(result("delete_registration_token", token=REG_TOKEN), True)
        self.assertNotIn(REG_TOKEN, [t["token"] for t in result("list_registration_tokens")])
        # The token never reached a log line.
        time.sleep(0.3)
        self.assertNotIn(REG_TOKEN, D.all_output())

    def test_homeserver_made_token(self):
        made = result("create_registration_token", length=12)
        self.assertEqual(len(made["token"]), 12)
        self.assertIs(result("delete_registration_token", token=made["token"]), True)


class Media(unittest.TestCase):
    def test_listing_quarantine_protection_and_deletion(self):
        localpart, user_id, password = new_user()
        token = HS.login(localpart, password)
        uris = [upload(token, name=f"f{i}.png") for i in range(3)]
        big = upload(token, data=b"x" * 5000, name="big.bin", content_type="application/octet-stream")
        page = result("list_user_media", user_id=user_id, order_by="media_length", dir="b", limit=2)
        self.assertEqual(page["total"], 4)
        self.assertEqual(len(page["media"]), 2)
        self.assertEqual(page["media"][0]["media_id"], big.rsplit("/", 1)[1])
        self.assertEqual(page["media"][0]["media_length"], 5000)
        self.assertIsNotNone(page["next_token"])
        usage = result("media_usage", search=localpart)
        self.assertEqual([(u["user_id"], u["media_count"]) for u in usage["users"]], [(user_id, 4)])

        room = HS.create_room(token=token)
        HS.request("PUT", f"/_matrix/client/v3/rooms/{HS.quote(room)}/send/m.room.message/{secrets.token_hex(6)}",
                   {"msgtype": "m.image", "body": "dot", "url": uris[0]}, token=token)
        self.assertEqual(result("list_room_media", room_id=room), {"local": [uris[0]], "remote": []})

        # Protected files escape quarantine; quarantined ones are no longer served.
        self.assertIs(result("protect_media", media_id=uris[1]), True)
        self.assertEqual(result("quarantine_media", user_id=user_id, dry_run=True)["details"]["count"], 4)
        self.assertEqual(result("quarantine_media", user_id=user_id), {"count": 3})
        media = {m["media_id"]: m for m in result("list_user_media", user_id=user_id)["media"]}
        self.assertTrue(media[uris[1].rsplit("/", 1)[1]]["safe_from_quarantine"])
        self.assertIsNone(media[uris[1].rsplit("/", 1)[1]]["quarantined_by"])
        self.assertEqual(media[uris[2].rsplit("/", 1)[1]]["quarantined_by"], HS.admin["user_id"])
        self.assertEqual(download_status(uris[2]), 404)
        self.assertEqual(result("quarantine_media", media=uris[2], undo=True), {"count": 1})
        self.assertEqual(download_status(uris[2]), 200)

        # One file, then the rest of the user's.
        deleted = result("delete_media", media=uris[2])
        self.assertEqual(deleted, {"deleted_media": [uris[2].rsplit("/", 1)[1]], "total": 1})
        self.assertEqual(download_status(uris[2]), 404)
        foreign = call("delete_media", media="mxc://elsewhere.test/abc")
        self.assertEqual(foreign["error"]["code"], -32602)
        dry = result("delete_media", user_id=user_id, dry_run=True)
        self.assertEqual(dry["details"]["count"], 3)
        self.assertEqual(dry["details"]["total_size"], 5000 + 2 * len(PNG))
        self.assertEqual(result("delete_media", user_id=user_id)["total"], 3)
        self.assertEqual(result("list_user_media", user_id=user_id)["total"], 0)

    def test_old_media_and_remote_cache(self):
        localpart, user_id, password = new_user()
        token = HS.login(localpart, password)
        small = upload(token, name="small.png")
        large = upload(token, data=b"y" * 20000, name="large.bin", content_type="application/octet-stream")
        time.sleep(0.05)
        cut = int(time.time() * 1000)
        dry = result("delete_old_media", before_ts=cut, size_gt=10000, dry_run=True)
        self.assertTrue(dry["dry_run"])
        self.assertGreaterEqual(dry["details"]["count"], 1)
        self.assertEqual(download_status(large), 200)
        deleted = result("delete_old_media", before_ts=cut, size_gt=10000)
        self.assertIn(large.rsplit("/", 1)[1], deleted["deleted_media"])
        self.assertNotIn(small.rsplit("/", 1)[1], deleted["deleted_media"])
        self.assertEqual(download_status(large), 404)
        self.assertEqual(download_status(small), 200)
        self.assertEqual(result("purge_remote_media", before_ts=cut), {"deleted": 0})


if __name__ == "__main__":
    unittest.main()
