"""The daemon and the store under a service manager: the test listens on a
unix datagram socket, names it in NOTIFY_SOCKET, and reads what each
program tells it (readiness, status, watchdog pings, stopping)."""

import os
import re
import signal
import socket
import subprocess
import urllib.request

import pytest

import harness
from backends import PASSWORDS


class Manager:
    """The service manager's end: an abstract unix datagram socket (no path
    that a long test directory could make too long)."""

    count = 0

    def __init__(self):
        Manager.count += 1
        self.name = f"@vantrel-notify-e2e-{os.getpid()}-{Manager.count}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])
        self.lines = []  # every line told so far, in the order told

    def close(self):
        self.sock.close()

    def until(self, what, check, timeout=60.0):
        """Reads notifications until check(lines) holds; fails after the
        timeout with what was told."""
        self.sock.settimeout(timeout)
        while not check(self.lines):
            try:
                msg = self.sock.recv(65536).decode()
            except socket.timeout:
                raise AssertionError(f"no {what} within {timeout:.0f} s; told: {self.lines}") from None
            self.lines.extend(msg.split("\n"))
        return self.lines


@pytest.fixture
def manager():
    m = Manager()
    yield m
    m.close()


def first(lines, prefix):
    return next((i for i, line in enumerate(lines) if line.startswith(prefix)), None)


# The store is not what is tested here: the local one alone.
@pytest.mark.parametrize("backend", ["vantrel-store"], indirect=True)
def test_the_daemon_is_ready_once_the_panel_serves_then_pings_and_says_it_stops(
        daemons, backend, manager, tmp_path):
    # A watchdog of 0.4 s: a ping is due every 0.2 s.
    d = daemons(env={"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "400000"}).start()
    manager.until("READY=1", lambda lines: "READY=1" in lines)
    # Ready means serving: the panel answers at once.
    assert d.api().get("/api/jobs")[0] == 200
    # The lag is whatever the log has waited by then: a loaded machine's.
    assert any(re.fullmatch(r"STATUS=0 jobs, 0 sweeping, log lag \d+ s", line) for line in manager.lines)

    top = tmp_path / "downloads"
    top.mkdir()
    d.api().ok("POST", "/api/add", {"path": str(top)})
    manager.until("the status with the job", lambda lines: any(
        re.fullmatch(r"STATUS=1 job, 0 sweeping, log lag \d+ s", line) for line in lines))
    manager.until("a watchdog ping", lambda lines: "WATCHDOG=1" in lines)

    d.signal(signal.SIGTERM)
    manager.until("STOPPING=1", lambda lines: "STOPPING=1" in lines)
    assert d.wait() == 0, d.output()
    lines = manager.lines
    order = [first(lines, k) for k in ("READY=1", "STATUS=", "WATCHDOG=1", "STOPPING=1")]
    assert None not in order and order == sorted(order), lines
    # No ping once stopping began, and READY told once.
    assert "WATCHDOG=1" not in lines[lines.index("STOPPING=1"):], lines
    assert lines.count("READY=1") == 1, lines


def test_the_store_is_ready_once_it_listens_and_says_it_stops(programs, manager, tmp_path):
    harness.store_port_take()
    env = {**os.environ, "NOTIFY_SOCKET": manager.name,
           "VANTREL_DB_PASSWORD": PASSWORDS["vantrel_app"],
           "VANTREL_LOGS_WO_PASSWORD": PASSWORDS["logs_vantrel_wo"],
           "VANTREL_LOGS_RO_PASSWORD": PASSWORDS["logs_vantrel_ro"]}
    (tmp_path / "cwd").mkdir()
    proc = subprocess.Popen(
        [str(programs["store"]), "--listen", f"{harness.STORE_HOST}:{harness.STORE_PORT}",
         "--data", str(tmp_path / "data"), "--no-color"],
        cwd=tmp_path / "cwd", env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        manager.until("READY=1", lambda lines: "READY=1" in lines)
        with urllib.request.urlopen(f"http://{harness.STORE_HOST}:{harness.STORE_PORT}/ping",
                                    timeout=10) as r:
            assert r.status == 200
        assert f"STATUS=serving on {harness.STORE_HOST}:{harness.STORE_PORT}" in manager.lines
        proc.send_signal(signal.SIGTERM)
        manager.until("STOPPING=1", lambda lines: "STOPPING=1" in lines)
        assert proc.wait(timeout=60) == 0, proc.stderr.read().decode()
        assert manager.lines.index("READY=1") < manager.lines.index("STOPPING=1")
        assert manager.lines.count("STOPPING=1") == 1, manager.lines
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
