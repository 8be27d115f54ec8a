"""What the end-to-end modules start with: the binaries and the Synapse tree named by the
TAVRO_TEST_* variables, the skip when no tree is named, and the daemon on a homeserver.

Not a test module itself (unittest discovers test_*.py only).
"""

import os
import secrets
import subprocess
import unittest

import daemon as daemon_mod
import homeserver

TREE = os.environ.get("TAVRO_TEST_SYNAPSE")
DAEMON = os.environ.get("TAVRO_TEST_DAEMON", "build/src/server/tavro_roomwell_server")
CLI = os.environ.get("TAVRO_TEST_CLI", "build/src/cli/tavro-roomwell")
CONSOLE = os.environ.get("TAVRO_TEST_CONSOLE", "build/src/console/tavro-roomwell-console")
SKIP_REASON = "TAVRO_TEST_SYNAPSE is not set (the location of a Synapse source tree)"


def synapse_tree():
    """The Synapse source tree; from setUpModule, skips the whole module when none is named."""
    if not TREE:
        raise unittest.SkipTest(SKIP_REASON)
    return TREE


def shared_homeserver():
    """The run's one Synapse (homeserver.shared), or the skip."""
    return homeserver.shared(synapse_tree())


def profile(hs, account, admin_api=None, **options):
    """A profile file's text for `account` (hs.admin, hs.user or any {localpart, password}) on `hs`."""
    return daemon_mod.profile_text(hs.url, account["localpart"], account["password"], admin_api=admin_api,
                                   **options)


def start_daemon(profiles):
    """The daemon binary, started on a fresh HOME with these profiles ({name: file text})."""
    return daemon_mod.Daemon(os.path.abspath(DAEMON), profiles).start()


def unique(prefix):
    return f"{prefix}_{secrets.token_hex(4)}"


def run_cli(home, *args, stdin=""):
    """(exit status, standard output, standard error) of one run of the client on HOME `home`."""
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "TZ": "UTC"}
    done = subprocess.run([os.path.abspath(CLI), *args], input=stdin, env=env, capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout, done.stderr
