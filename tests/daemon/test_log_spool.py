"""Every record the daemon logs at INFO or above reaches the log search:
after a sweep that outruns the store, while the store is away, after the
daemon is killed once its sweep is done, and from a spool damaged on disk.
Records the store cannot take yet wait in the log spool, in the daemon's
state directory."""

import os
import signal
import socket
import struct
import threading
import time
import zlib
from datetime import datetime, timezone
from pathlib import Path

import pytest

from harness import MAGIC_EARLIER, files_left, files_make, spooled_lines, wait_until

# The files of the sweep whose every "file deleted" record must be found:
# twice the 10 000 records a queue in memory held before the spool, which
# lost a quarter of them; 100 000 is the benchmark's size (bench/daemon/run,
# or this variable).
BIG_SWEEP_FILES = int(os.environ.get("VANTREL_E2E_SPOOL_SWEEP_FILES", "20000"))
# The files of the sweeps that meet a store gone away.
AWAY_SWEEP_FILES = int(os.environ.get("VANTREL_E2E_SPOOL_AWAY_FILES", "20000"))

def frame(line: bytes) -> bytes:
    """One record as an earlier version spooled it: magic, size, CRC-32 of
    the size's bytes and the line, then the line. The damaged-spool cases
    thus also show a spool left before an upgrade shipping."""
    size = struct.pack("<I", len(line))
    return struct.pack("<I", MAGIC_EARLIER) + size + struct.pack("<I", zlib.crc32(size + line)) + line


def spool_dir(d) -> Path:
    return d.workdir / "state" / "vantrel"


def deleted_paths(api, stored) -> set[str]:
    """The paths of the job's "file deleted" records the log search finds;
    none while the search fails (a store busy taking a backlog may keep the
    daemon's read past its limit)."""
    try:
        return {r["path"] for r in api.logs_all(stored) if r["log"] == "file deleted"}
    except (AssertionError, OSError):
        return set()


def all_found(api, stored, want: set[str], timeout: float):
    """Waits until the log search has a "file deleted" record for each path
    of `want`; fails naming how many are missing."""
    last = set()

    def found():
        nonlocal last
        last = deleted_paths(api, stored)
        return want <= last
    try:
        wait_until("every file deleted record", found, timeout, 1.0)
    except AssertionError:
        raise AssertionError(f"{len(want - last)} of {len(want)} file deleted records are missing")


def in_background(fn):
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    return t


def test_every_file_deleted_record_of_a_big_sweep_is_found(backend, daemons, tmp_path):
    top = tmp_path / "big"
    made = files_make(top, BIG_SWEEP_FILES, days=60, per_dir=1000)
    want = {os.path.realpath(p) for p in made}
    d = daemons().serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    api.ok("POST", "/api/enabled", {"path": stored, "enabled": True})
    wait_until("the sweep to delete every file", lambda: not files_left(top), 600, 0.5)
    all_found(api, stored, want, 600)
    assert "ferrant: dropped" not in d.stderr(), d.output()


def sweep_with_the_store_away(daemons, backend, tmp_path):
    """A daemon sweeping a tree whose store goes away at its first deletion
    (the daemon held with SIGSTOP meanwhile) and stays away until every file
    is deleted. Answers the daemon, the job and the deleted paths."""
    top = tmp_path / "away"
    made = files_make(top, AWAY_SWEEP_FILES, days=60, per_dir=1000)
    d = daemons(stop_at="file deleted").serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    # The answer may be held with the daemon.
    in_background(lambda: api.post("/api/enabled", {"path": stored, "enabled": True}))
    d.wait_stopped_at()
    backend.stop()
    d.signal(signal.SIGCONT)
    wait_until("the sweep to delete every file", lambda: not files_left(top), 600, 0.5)
    return d, stored, {os.path.realpath(p) for p in made}


def test_records_logged_while_the_store_is_away_are_found_once_it_is_back(daemons, backend, tmp_path):
    d, stored, want = sweep_with_the_store_away(daemons, backend, tmp_path)
    assert d.proc.poll() is None
    backend.start()
    all_found(d.api(), stored, want, 600)


def test_a_daemon_killed_after_its_sweep_ships_every_record_when_started_again(
        daemons, backend, tmp_path):
    # The store refuses the log's posts (a wrong password) while it keeps the
    # jobs and runs: every record of the sweep stays in the spool.
    top = tmp_path / "killed"
    made = files_make(top, AWAY_SWEEP_FILES, days=60, per_dir=1000)
    want = {os.path.realpath(p) for p in made}
    d = daemons(env={"VANTREL_LOGS_WO_PASSWORD": "not-the-password"}).serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    api.ok("POST", "/api/enabled", {"path": stored, "enabled": True})
    wait_until("the sweep to delete every file", lambda: not files_left(top), 600, 0.5)
    # The state the kill must find: every record of the sweep written to the
    # spool (the operating system keeps what was written when the process
    # dies), none shipped.
    spool = spool_dir(d)

    def spooled():
        return sum(1 for ln in spooled_lines(spool) if b'"log":"file deleted"' in ln) >= len(want)
    wait_until("every file deleted record in the spool", spooled, 120, 0.5)
    d.signal(signal.SIGKILL)
    d.wait(30)

    d = daemons().serving()
    all_found(d.api(), stored, want, 600)


def fixture_line(text: str) -> bytes:
    """A record as the daemon spools it, of this machine: the log search
    reads only the records of the daemon's own host."""
    ts = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return (f'{{"ts":"{ts}","level":"INFO","log":"{text}","attrs":{{}},"scope":"spoolFixture",'
            f'"host":"{socket.gethostname()}"}}').encode()


def torn_tail(data: bytes, frames: list[int]) -> bytes:
    return data[:-5]


def flipped_byte(data: bytes, frames: list[int]) -> bytes:
    at = frames[1] + 20
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


@pytest.mark.parametrize("spoil, shipped", [
    pytest.param(torn_tail, ["left 0", "left 1"], id="torn-tail"),
    pytest.param(flipped_byte, ["left 0", "left 2"], id="flipped-byte"),
])
def test_a_damaged_spool_is_named_and_its_good_records_ship(daemons, backend, spoil, shipped):
    d = daemons()
    spool = spool_dir(d)
    spool.mkdir(parents=True)
    lines = [fixture_line(f"left {i}") for i in range(3)]
    data, frames = b"", []
    for ln in lines:
        frames.append(len(data))
        data += frame(ln)
    seg = spool / "0000010000000000.seg"
    seg.write_bytes(spoil(data, frames))

    d.serving()
    api = d.api()

    def fixtures():
        got = sorted(r["log"] for r in api.ok("GET", "/api/logs", limit=1000)
                     if r["scope"] == "spoolFixture")
        return got if got == shipped else None
    wait_until("the good records of the damaged spool", fixtures, 60, 0.5)
    assert str(seg) in d.stderr(), d.output()
    assert d.proc.poll() is None
    # What was not a record is gone with its segment once the rest shipped.
    wait_until("the shipped segment to go", lambda: not seg.exists(), 30)
    assert sorted(r["log"] for r in api.ok("GET", "/api/logs", limit=1000)
                  if r["scope"] == "spoolFixture") == shipped


def test_a_spool_directory_that_cannot_be_made_stops_the_start_with_status_1(daemons, backend, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("not a directory\n")
    where = blocker / "spool"
    d = daemons(env={"VANTREL_SPOOL_DIR": str(where)}).start()
    assert d.wait(60) == 1, d.output()
    assert f"Error: ferrant: spool directory {where}: cannot be made" in d.stderr(), d.output()
