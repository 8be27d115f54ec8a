"""The real daemon binary on a temporary HOME, called over its Unix socket."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

LISTENING = "Server listening on "


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def profile_text(url, username, password, admin_api=None, registration_token=None):
    def q(text):
        return json.dumps(text)  # a JSON string is a valid TOML basic string for these values

    text = f"server_url = {q(url)}\nusername = {q(username)}\npassword = {q(password)}\n"
    if admin_api is not None:
        text += f"admin_api = {q(admin_api)}\n"
    if registration_token is not None:
        text += f"registration_token = {q(registration_token)}\n"
    return text


class Daemon:
    """Starts `binary` with the given profiles ({name: file text}) and stops it (SIGKILL) at the end."""

    def __init__(self, binary, profiles, env=None):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="tavro_e2e_d_")
        self.home = os.path.join(self.root, "home")
        profile_dir = os.path.join(self.home, "tavro", "cfg", "matrix")
        os.makedirs(profile_dir)
        for name, text in profiles.items():
            path = os.path.join(profile_dir, name + ".toml")
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o600)
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        self.env.update(env or {})
        self.proc = None
        self.socket_path = None

    def start(self, timeout=30):
        self._out = open(os.path.join(self.root, "out.txt"), "wb")
        self._err = open(os.path.join(self.root, "err.txt"), "wb")
        self.proc = subprocess.Popen([self.binary], env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.out().splitlines():
                if line.startswith("[INFO] " + LISTENING) or LISTENING in line:
                    path = line.split(LISTENING, 1)[1].strip()
                    self.socket_path = path if os.path.isabs(path) else os.path.join(self.root, path)
                    return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"daemon did not start:\n{self.out()}\n{self.err()}")

    def _read(self, name):
        with open(os.path.join(self.root, name), errors="replace") as f:
            return f.read()

    def out(self):
        return self._read("out.txt")

    def err(self):
        return self._read("err.txt")

    def log_files(self):
        text = []
        logs = os.path.join(self.home, "tavro", "var", "logs")
        for dirpath, _, files in os.walk(logs):
            for name in files:
                with open(os.path.join(dirpath, name), errors="replace") as f:
                    text.append(f.read())
        return "\n".join(text)

    def all_output(self):
        return self.out() + self.err() + self.log_files()

    def wait_output(self, needle, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.out() or needle in self.err():
                return True
            time.sleep(0.05)
        return False

    def call(self, method, params=None, timeout=120):
        """The whole JSON-RPC answer object."""
        body = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            body["params"] = params
        conn = _UnixConnection(self.socket_path, timeout)
        try:
            conn.request("POST", "/rpc", json.dumps(body), {"Content-Type": "application/json"})
            resp = conn.getresponse()
            raw = resp.read()
        finally:
            conn.close()
        if resp.status != 200:
            raise RuntimeError(f"HTTP {resp.status}: {raw!r}")
        return json.loads(raw)

    def result(self, method, params=None):
        answer = self.call(method, params)
        if "error" in answer:
            raise AssertionError(f"{method} failed: {answer['error']}")
        return answer["result"]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.proc is not None:
            self._out.close()
            self._err.close()
        self.proc = None
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self if self.proc is not None else self.start()

    def __exit__(self, *exc):
        self.stop()
