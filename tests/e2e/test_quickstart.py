"""End-to-end: the README's quick start, exactly as written, against a real Synapse.

The daemon starts on a fresh HOME without a profile, as after ./scripts/run.sh. Every
`tavro-roomwell` and `tavro-roomwell-console` command of the README's "Quick start" section is
then typed on a pseudo-terminal, in order, passwords included, and what the terminal shows must
equal the text block that follows the command, once the test's own homeserver URL, home
directory, console port and token are written the way the README writes them. So the section
cannot drift from the programs.

Needs TAVRO_TEST_SYNAPSE, TAVRO_TEST_DAEMON, TAVRO_TEST_CLI and TAVRO_TEST_CONSOLE.
"""

import fcntl
import os
import pty
import re
import select
import shlex
import signal
import socket
import struct
import subprocess
import termios
import time
import unittest

import fixtures
import homeserver
from fixtures import CLI, CONSOLE, DAEMON

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# How the README writes what differs from run to run.
README_URL = "http://127.0.0.1:8008"
README_HOME = "/home/ops"
README_CONSOLE_PORT = 3790
PASSWORD = "quick-start-pw-1"

HS = None
D = None


def setUpModule():
    global HS, D
    tree = fixtures.synapse_tree()
    for path in (DAEMON, CLI, CONSOLE):
        if not os.access(path, os.X_OK):
            raise RuntimeError(f"not an executable: {path}")
    # A homeserver of its own, named as a local Synapse is: the users listed must be exactly these.
    HS = homeserver.Synapse(tree, server_name="localhost", test_accounts=False).start()
    try:
        HS.register_shared_secret("roomwell-admin", admin=True, password=PASSWORD)
        HS.register_shared_secret("alice", admin=False, displayname="Alice")
        HS.register_shared_secret("bob", admin=False)
        D = fixtures.start_daemon({})
    except BaseException:
        HS.stop()
        raise


def tearDownModule():
    if D is not None:
        D.stop()
    if HS is not None:
        HS.stop()


def quick_start_steps():
    """[(command line, expected text or None)] of the README's Quick start, in order."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Quick start\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end != -1 else len(text)]
    blocks = re.findall(r"```(\w+)\n(.*?)```", section, flags=re.S)
    steps = []
    for i, (kind, body) in enumerate(blocks):
        if kind != "sh":
            continue
        expected = blocks[i + 1][1] if i + 1 < len(blocks) and blocks[i + 1][0] == "text" else None
        lines = [line for line in body.splitlines() if line.strip()]
        if expected is not None and len(lines) != 1:
            raise AssertionError(f"README quick start: an output block must follow exactly one command: {body!r}")
        steps.extend((line, expected if line == lines[-1] else None) for line in lines)
    return steps


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Terminal:
    """One program on a pseudo-terminal of 120 columns, as a shell on a desktop would start it."""

    def __init__(self, argv, env):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.master = master
        self.proc = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave, close_fds=True,
                                     start_new_session=True)
        os.close(slave)
        self.screen = b""

    def read_until(self, needle, timeout=60):
        """True once `needle` is on the screen; False when the program ended or time ran out first."""
        deadline = time.monotonic() + timeout
        while needle.encode() not in self.screen:
            if time.monotonic() > deadline:
                return False
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return needle.encode() in self.screen
                if not chunk:
                    return needle.encode() in self.screen
                self.screen += chunk
        return True

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=120):
        self.read_until("\0never\0", timeout=timeout)  # reads until the program closes the terminal
        status = self.proc.wait(timeout=timeout)
        os.close(self.master)
        return status

    def kill(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        os.close(self.master)

    def text(self):
        shown = self.screen.decode("utf-8", errors="replace").replace("\r\n", "\n")
        return re.sub(r"\x1b\[[0-9;]*m", "", shown)  # colour is not part of what the README shows


class QuickStart(unittest.TestCase):
    maxDiff = None

    def env(self):
        dirs = [os.path.dirname(os.path.abspath(p)) for p in (CLI, CONSOLE)]
        return {"HOME": D.home, "PATH": ":".join(dirs + ["/usr/bin", "/bin"]), "LC_ALL": "C.UTF-8", "TERM": "xterm",
                "TZ": "UTC"}

    def as_readme(self, text):
        text = text.replace(HS.url, README_URL).replace(D.home, README_HOME)
        text = text.replace(f"127.0.0.1:{self.console_port}/", f"127.0.0.1:{README_CONSOLE_PORT}/")
        return re.sub(r"#token=[0-9a-f]{64}", "#token=3f9c…", text)

    def run_command(self, line):
        argv = [word.replace(README_URL, HS.url) for word in shlex.split(line)]
        term = Terminal(argv, self.env())
        if argv[0] == "tavro-roomwell-console":
            # It serves until stopped: what it shows once its link is out is the whole step.
            shown = term.read_until("Service socket: ", timeout=30) and term.read_until("rpc.sock\r\n", timeout=5)
            term.kill()
            self.assertTrue(shown, term.text())
            return term.text()
        if argv[:3] == ["tavro-roomwell", "profiles", "add"]:
            for prompt in ("Password for ", "Repeat the password: "):
                self.assertTrue(term.read_until(prompt), f"no prompt {prompt!r}:\n{term.text()}")
                if prompt.startswith("Password"):
                    self.assertTrue(term.read_until(": "), term.text())
                term.type(PASSWORD + "\r")
        status = term.finish()
        self.assertEqual(status, 0, f"{line}\n{term.text()}")
        return term.text()

    def test_every_command_gives_the_output_shown(self):
        steps = quick_start_steps()
        commands = [line for line, _ in steps]
        # What ./scripts/run.sh and the two exports set up, the test sets up itself: the daemon
        # runs on a fresh HOME, and PATH holds the client's and the console's directories.
        self.assertEqual(commands[0], "./scripts/run.sh")
        self.assertIn('export PATH="$PWD/build-release/src/cli:$PWD/build-release/src/console:$PATH"', commands)
        self.assertIn('export MANPATH="$PWD/build-release/man:"', commands)
        self.assertEqual(D.result("list_profiles"), ["local"])

        # The console listens where the configuration file says; the README shows the default.
        self.console_port = free_port()
        D.result("update_config", {"config": {"ui_port": self.console_port}})

        ran = 0
        for line, expected in steps:
            if not line.startswith("tavro-roomwell"):
                continue
            with self.subTest(command=line):
                shown = self.as_readme(self.run_command(line))
                self.assertIsNotNone(expected, f"README quick start: {line} has no output block")
                ran += 1
                self.assertEqual(shown, expected)
        self.assertGreaterEqual(ran, 4)

        # The profile is what the README says it is, and the account logged in with its password.
        self.assertEqual(D.result("list_profiles"), ["example"])
        self.assertEqual(oct(os.stat(os.path.join(D.home, "tavro/cfg/matrix/example.toml")).st_mode & 0o777), "0o600")
        self.assertIn("Authenticated profile 'example' as roomwell-admin", D.out())


if __name__ == "__main__":
    unittest.main()
