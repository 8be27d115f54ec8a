"""A real Synapse homeserver for the end-to-end tests.

Given the location of a Synapse source tree (TAVRO_TEST_SYNAPSE), `Synapse` writes its own
configuration into a temporary directory, starts one instance on a free loopback port with a
fresh SQLite database, waits until it answers, creates a server administrator through the
shared-secret registration endpoint and an ordinary account, and stops the process afterwards.
`shared()` gives every test module of a run the same instance (a start costs seconds).
Nothing of the tree is copied; it is only put on the interpreter's path.
"""

import atexit
import hashlib
import hmac
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

PYTHON = "/usr/bin/python3"  # Debian's interpreter: the one with Synapse's packages
SERVER_NAME = "e2e.test"
START_TIMEOUT_S = 60
# A port found free may be taken by another process (another test run's Synapse) before this
# one binds it: then the start is tried again on a new port.
START_ATTEMPTS = 5

# High enough that no test run meets a 429.
_RATE = {"per_second": 100000, "burst_count": 1000000}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _yaml(value, indent=0):
    """A small YAML writer for the configuration (JSON is valid YAML, but a block is easier to read)."""
    pad = " " * indent
    lines = []
    for key, item in value.items():
        if isinstance(item, dict):
            lines.append(f"{pad}{key}:")
            lines.append(_yaml(item, indent + 2))
        else:
            lines.append(f"{pad}{key}: {json.dumps(item)}")
    return "\n".join(lines)


_shared = None


def shared(tree):
    """The one Synapse of this test run, started on first use and stopped when the run ends."""
    global _shared
    if _shared is None:
        _shared = Synapse(tree).start()
        atexit.register(_shared.stop)
    return _shared


class HttpError(Exception):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body!r}")
        self.status = status
        self.body = body


class Synapse:
    def __init__(self, tree, access_log=False, server_name=SERVER_NAME, test_accounts=True):
        """`test_accounts`: register e2e_admin and e2e_user at start (`admin`, `user`)."""
        self.tree = os.path.abspath(tree)
        self.server_name = server_name
        self.test_accounts = test_accounts
        if not os.path.isdir(os.path.join(self.tree, "synapse")):
            raise RuntimeError(f"not a Synapse tree: {self.tree}")
        self.dir = tempfile.mkdtemp(prefix="tavro_e2e_hs_")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.shared_secret = secrets.token_hex(16)
        self.access_log = access_log
        self.proc = None
        self.admin = None  # {"user_id", "password", "access_token"}
        self.user = None

    # -- life cycle ------------------------------------------------------------------------------

    def _write_config(self):
        log_config = os.path.join(self.dir, "log.yaml")
        access_level = "INFO" if self.access_log else "WARNING"
        with open(log_config, "w") as f:
            f.write(
                "version: 1\n"
                "formatters:\n  plain:\n    format: '%(asctime)s %(name)s %(levelname)s %(message)s'\n"
                "handlers:\n  file:\n    class: logging.FileHandler\n    formatter: plain\n"
                f"    filename: {json.dumps(os.path.join(self.dir, 'homeserver.log'))}\n"
                "loggers:\n"
                f"  synapse.access.http:\n    level: {access_level}\n"
                "root:\n  level: WARNING\n  handlers: [file]\n"
                "disable_existing_loggers: false\n"
            )
        config = {
            "server_name": self.server_name,
            "pid_file": os.path.join(self.dir, "homeserver.pid"),
            "report_stats": False,
            "trusted_key_servers": [],
            "suppress_key_server_warning": True,
            "signing_key_path": os.path.join(self.dir, "signing.key"),
            "media_store_path": os.path.join(self.dir, "media"),
            "log_config": log_config,
            "registration_shared_secret": self.shared_secret,
            "macaroon_secret_key": secrets.token_hex(16),
            "form_secret": secrets.token_hex(16),
            "bcrypt_rounds": 4,
            "enable_registration": False,
            "enable_metrics": False,
            "presence": {"enabled": False},
            "url_preview_enabled": False,
            # Server notices need a sender account and a room name of their own.
            "server_notices": {"system_mxid_localpart": "notices", "system_mxid_display_name": "Server Notices",
                               "room_name": "Server Notices"},
        }
        for name in ("rc_message", "rc_registration", "rc_admin_redaction", "rc_joins_per_room"):
            config[name] = dict(_RATE)
        config["rc_login"] = {"address": dict(_RATE), "account": dict(_RATE), "failed_attempts": dict(_RATE)}
        config["rc_joins"] = {"local": dict(_RATE), "remote": dict(_RATE)}
        config["rc_invites"] = {"per_room": dict(_RATE), "per_user": dict(_RATE), "per_issuer": dict(_RATE)}
        text = _yaml(config)
        # Lists are written as flow sequences; the listener needs a block of its own.
        text += (
            "\nlisteners:\n"
            f"  - port: {self.port}\n"
            "    bind_addresses: ['127.0.0.1']\n"
            "    type: http\n"
            "    tls: false\n"
            "    x_forwarded: false\n"
            "    resources:\n"
            "      - names: [client, federation]\n"
            "        compress: false\n"
            "database:\n"
            "  name: sqlite3\n"
            "  args:\n"
            f"    database: {json.dumps(os.path.join(self.dir, 'homeserver.db'))}\n"
        )
        path = os.path.join(self.dir, "homeserver.yaml")
        with open(path, "w") as f:
            f.write(text + "\n")
        return path

    def start(self):
        for attempt in range(START_ATTEMPTS):
            if attempt > 0:
                self.port = free_port()
                self.url = f"http://127.0.0.1:{self.port}"
            if self._start_once():
                break
        else:
            raise RuntimeError(f"Synapse found no free port in {START_ATTEMPTS} attempts:\n{self.output()}")
        if self.test_accounts:
            self.admin = self.register_shared_secret("e2e_admin", admin=True)
            self.user = self.register_shared_secret("e2e_user", admin=False)
        return self

    def _start_once(self):
        """True once the server answers; False when its port was taken meanwhile."""
        config = self._write_config()
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.dir,
            "LC_ALL": "C.UTF-8",
            "PYTHONPATH": f"{self.tree}:{os.path.join(self.tree, 'site')}",
        }
        # The signing key first (a generate run writes missing keys and exits), then the server.
        subprocess.run(
            [PYTHON, "-B", "-m", "synapse.app.homeserver", "-c", config, "--generate-keys"],
            env=env, cwd=self.dir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
        )
        for name in ("stdout.txt", "homeserver.log"):
            try:
                os.remove(os.path.join(self.dir, name))
            except FileNotFoundError:
                pass
        self._out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.proc = subprocess.Popen(
            [PYTHON, "-B", "-m", "synapse.app.homeserver", "-c", config],
            env=env, cwd=self.dir, stdout=self._out, stderr=subprocess.STDOUT, start_new_session=True,
        )
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            if self.proc.poll() is not None:
                self._out.close()
                self.proc = None
                if "Address already in use" in self.output():
                    return False
                raise RuntimeError(f"Synapse exited:\n{self.output()}")
            try:
                # Ours, not another server that took the port: it publishes our signing key.
                keys = self.request("GET", "/_matrix/key/v2/server", timeout=5)
                if self._key_id() in keys.get("verify_keys", {}):
                    return True
            except (OSError, http.client.HTTPException, HttpError, ValueError):
                pass
            if time.monotonic() > deadline:
                output = self.output()
                self.stop()
                raise RuntimeError(f"Synapse did not answer within {START_TIMEOUT_S} s:\n{output}")
            time.sleep(0.1)

    def _key_id(self):
        # The key file holds "ed25519 KEY_NAME BASE64"; the server names the key "ed25519:KEY_NAME".
        with open(os.path.join(self.dir, "signing.key")) as f:
            algorithm, name, _ = f.read().split()
        return f"{algorithm}:{name}"

    def output(self):
        parts = []
        for name in ("stdout.txt", "homeserver.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    parts.append(f.read()[-4000:])
            except OSError:
                pass
        return "\n".join(parts)

    def access_lines(self):
        """The access-log lines so far (with access_log=True): one per request served."""
        try:
            with open(os.path.join(self.dir, "homeserver.log"), errors="replace") as f:
                return [line for line in f if "Processed request:" in line]
        except OSError:
            return []

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc is not None:
            self._out.close()
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self if self.proc is not None else self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- requests --------------------------------------------------------------------------------

    def request(self, method, path, body=None, token=None, timeout=30):
        """One request; the parsed JSON answer, or HttpError for a status outside 2xx."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        # No proxy: the server is on loopback.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=timeout) as resp:
                raw = resp.read()
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                parsed = json.loads(raw)
            except ValueError:
                parsed = raw
            raise HttpError(e.code, parsed) from None
        return json.loads(raw) if raw else None

    def admin_request(self, method, path, body=None):
        return self.request(method, path, body, token=self.admin["access_token"])

    def register_shared_secret(self, username, admin, password=None, displayname=None):
        password = password or secrets.token_urlsafe(12)
        nonce = self.request("GET", "/_synapse/admin/v1/register")["nonce"]
        mac = hmac.new(self.shared_secret.encode(), digestmod=hashlib.sha1)
        mac.update(b"\0".join([nonce.encode(), username.encode(), password.encode(),
                               b"admin" if admin else b"notadmin"]))
        body = {"nonce": nonce, "username": username, "password": password, "admin": admin, "mac": mac.hexdigest()}
        if displayname is not None:
            body["displayname"] = displayname
        answer = self.request("POST", "/_synapse/admin/v1/register", body)
        return {"user_id": answer["user_id"], "password": password, "access_token": answer["access_token"],
                "localpart": username}

    def user_id(self, localpart):
        return f"@{localpart}:{self.server_name}"

    def quote(self, segment):
        return urllib.parse.quote(segment, safe="")

    def login(self, localpart, password):
        """The access token of a password login, or HttpError."""
        answer = self.request("POST", "/_matrix/client/v3/login", {
            "type": "m.login.password", "identifier": {"type": "m.id.user", "user": localpart}, "password": password})
        return answer["access_token"]

    def can_log_in(self, localpart, password):
        try:
            self.login(localpart, password)
            return True
        except HttpError as e:
            if e.status in (401, 403):
                return False
            raise

    def create_account(self, localpart, password="pw-" + "x" * 8, displayname=None, admin=False):
        body = {"password": password, "admin": admin}
        if displayname is not None:
            body["displayname"] = displayname
        self.admin_request("PUT", "/_synapse/admin/v2/users/" + self.quote(self.user_id(localpart)), body)
        return self.user_id(localpart)

    def create_room(self, token=None, name=None, topic=None, public=False):
        body = {"preset": "public_chat" if public else "private_chat"}
        if public:
            body["visibility"] = "public"
        if name is not None:
            body["name"] = name
        if topic is not None:
            body["topic"] = topic
        answer = self.request("POST", "/_matrix/client/v3/createRoom", body, token=token or self.admin["access_token"])
        return answer["room_id"]

    def user_record(self, user_id):
        return self.admin_request("GET", "/_synapse/admin/v2/users/" + self.quote(user_id))

    def wait_joined_members(self, room_id, count, timeout=20):
        """Waits until the admin API counts `count` joined members (its statistics lag behind joins)."""
        deadline = time.monotonic() + timeout
        while True:
            room = self.admin_request("GET", "/_synapse/admin/v1/rooms/" + self.quote(room_id))
            if room["joined_members"] == count or time.monotonic() > deadline:
                return room["joined_members"]
            time.sleep(0.05)

    def room_blocked(self, room_id):
        return self.admin_request("GET", f"/_synapse/admin/v1/rooms/{self.quote(room_id)}/block")["block"]

    def send_text(self, room_id, body, token=None):
        """The event id of an m.text message sent to the room."""
        txn = secrets.token_hex(8)
        answer = self.request("PUT", f"/_matrix/client/v3/rooms/{self.quote(room_id)}/send/m.room.message/{txn}",
                              {"msgtype": "m.text", "body": body}, token=token or self.admin["access_token"])
        return answer["event_id"]

    def join(self, room_id, token):
        self.request("POST", "/_matrix/client/v3/join/" + self.quote(room_id), {}, token=token)
