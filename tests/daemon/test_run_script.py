"""scripts/run under a terminal: how its stops reach the daemon and the store.

The script runs in a tree of its own (the scripts it runs, and the built
programs where it looks for them, with VANTREL_RUN_BUILD=0 so that nothing
is set up or built), as the session leader of a pseudo-terminal: the
terminal's interrupt character makes the kernel send SIGINT to the whole
foreground process group, as a real terminal's Ctrl-C does.
"""

import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

import harness
from backends import StoreServer

INTERRUPT = b"\x03"  # the terminal's interrupt character, Ctrl-C


class Terminal:
    """scripts/run on a pseudo-terminal of its own; everything the programs
    write to it is collected."""

    def __init__(self, tree: Path, port: int):
        self.tree = tree
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTREL_")}
        env.update(harness.PASSWORD_VARS)
        env.update({"VANTREL_RUN_BUILD": "0", "NO_COLOR": "1", "HOME": str(tree / "home"),
                    "XDG_STATE_HOME": str(tree / "state")})
        master, slave = pty.openpty()
        self.master = master
        # setsid -c: a session of its own with the terminal as its controlling
        # terminal, so its process group is the terminal's foreground group.
        self.proc = subprocess.Popen(
            ["setsid", "-c", "bash", str(tree / "scripts" / "run"), "--port", str(port)],
            cwd=tree, env=env, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.buf = b""
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # every writer has closed the terminal
                data = b""
            with self.cv:
                if not data:
                    self.closed = True
                    self.cv.notify_all()
                    return
                self.buf += data
                self.cv.notify_all()

    def text(self) -> str:
        with self.cv:
            return self.buf.decode(errors="replace").replace("\r\n", "\n")

    def wait_for(self, pattern: str, timeout: float = 60.0) -> re.Match:
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                m = re.search(pattern, self.buf.decode(errors="replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "closed", False):
                    raise AssertionError(f"no {pattern!r} on the terminal:\n{self.text()}")
                self.cv.wait(left)

    def waiting(self) -> bool:
        """Whether the script sits in its wait for a child. A signal that comes
        just before bash enters that wait runs its trap only once a child
        ends, so a signal meant for the trap is sent while it waits."""
        return Path(f"/proc/{self.proc.pid}/wchan").read_text() == "do_wait"

    def wait_waiting(self):
        harness.wait_until("scripts/run to wait for the daemon", self.waiting)

    def type(self, data: bytes):
        os.write(self.master, data)

    def wait(self, timeout: float = 60.0) -> int:
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"scripts/run did not end within {timeout:.0f} s:\n{self.text()}")
        self.reader.join(timeout)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        os.close(self.master)


def child(pid: int, name: str) -> int:
    """The pid of the child of `pid` whose program is `name`."""
    for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
        try:
            if Path(f"/proc/{c}/exe").resolve().name == name:
                return int(c)
        except OSError:
            pass
    raise AssertionError(f"no child {name} of {pid}")


@pytest.fixture
def tree(programs, tmp_path):
    """A tree with the scripts scripts/run runs and the built programs in
    build/release."""
    t = tmp_path / "tree"
    for f in ("scripts/run", "scripts/store-env", "deploy/vantrel-env-init"):
        (t / f).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(harness.ROOT / f, t / f)
    (t / "build/release/store").mkdir(parents=True)
    (t / "build/release/vantrel").symlink_to(programs["vantrel"])
    (t / "build/release/store/vantrel-store").symlink_to(programs["store"])
    return t


def stored_messages(binary: Path, data: Path) -> list[str]:
    """The messages of the daemon's own records (those of no job) that the
    store in `data` holds, oldest first."""
    store = StoreServer(data, binary=binary).start()
    try:
        status, text = store.post(
            "logs_vantrel_ro", "logs",
            "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel "
            "WHERE host = {host:String} AND attrs.dir IS NULL"
            " AND ts < fromUnixTimestamp64Micro({before:Int64})"
            " AND ts > fromUnixTimestamp64Micro({after:Int64}) ORDER BY ts ASC LIMIT {limit:UInt32}"
            " FORMAT JSONEachRow",
            {"host": socket.gethostname(), "after": "0", "before": str(time.time_ns() // 1000 + 10**9),
             "limit": "5000"})
    finally:
        store.stop()
    assert status == 200, text
    return re.findall(r'"log":"([^"]*)"', text)


def daemon_stops_itself(term):
    os.kill(child(term.proc.pid, "vantrel"), signal.SIGTERM)


# How the daemon is stopped, and the status scripts/run ends with: the
# daemon's own, 0 after a stop in order.
STOPS = [
    ("ctrl-c", lambda term: term.type(INTERRUPT)),
    ("sigterm to the script", lambda term: term.proc.send_signal(signal.SIGTERM)),
    ("a hangup", lambda term: term.proc.send_signal(signal.SIGHUP)),
    ("the daemon ends on its own", daemon_stops_itself),
]


@pytest.mark.parametrize("how,stop", STOPS, ids=[s[0] for s in STOPS])
def test_one_stop_ends_the_daemon_in_order_and_then_the_store(programs, tree, how, stop):
    harness.store_port_take()
    port = harness.free_port()
    term = Terminal(tree, port)
    try:
        m = term.wait_for(rf"run: control panel: (http://127\.0\.0\.1:{port}/\?token=\S+)")
        # The address it prints opens the panel.
        token = re.search(r"token=(\S+)", m.group(1)).group(1)
        assert harness.Api(port, token=token).get("/api/jobs")[0] == 200
        term.wait_waiting()
        stop(term)
        assert term.wait() == 0, term.text()
    finally:
        term.close()
    out = term.text()
    assert "cut short" not in out, out
    daemon_stopped = out.find("daemon stopped")
    store_stopped = out.find("store stopped")
    assert 0 <= daemon_stopped < store_stopped, out
    # The daemon's last records reached the store before it stopped.
    assert stored_messages(programs["store"], tree / "vantrel-store-data")[-1] == "daemon stopped"

