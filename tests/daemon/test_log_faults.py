"""The log under faults, the daemon as a whole: a spool on a disk that is
full, a spool directory removed while the daemon runs, and a log that waits
for room (a spool at its cap whose store refuses the log's posts) while the
panel is used and the daemon is stopped."""

import os
import shutil
import signal
import threading

import pytest

import harness
from harness import files_left, files_make, wait_until

# The sweeps whose every "file deleted" record is counted.
FAULT_SWEEP_FILES = int(os.environ.get("VANTREL_E2E_FAULT_SWEEP_FILES", "3000"))
# The sweep that fills a 200 kB spool with records of rank INFO (the spool
# keeps them compressed, a few dozen bytes each).
FULL_SWEEP_FILES = int(os.environ.get("VANTREL_E2E_FULL_SWEEP_FILES", "20000"))
SMALL_CAP = 200_000


def in_background(fn):
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    return t


def deleted_paths(api, stored) -> set[str]:
    try:
        return {r["path"] for r in api.logs_all(stored) if r["log"] == "file deleted"}
    except (AssertionError, OSError):
        return set()


def swept(api, top):
    """Adds and starts a job on `top`; answers its stored path."""
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    api.ok("POST", "/api/enabled", {"path": stored, "enabled": True})
    return stored


def needs_mounts():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounts a tmpfs in a mount namespace of the daemon's own: needs root and unshare")


def on_tmpfs(programs, tmp_path, size: str):
    """A program that runs vantrel with its spool directory on a tmpfs of
    `size`, mounted in a mount namespace of its own (the process keeps its
    id: each step execs the next). Answers the program and the directory."""
    spool = tmp_path / "spool"
    spool.mkdir()
    wrapper = tmp_path / "vantrel-on-tmpfs"
    wrapper.write_text(
        "#!/bin/sh\n"
        "exec unshare -m sh -c 'mount -t tmpfs -o size=$1,mode=0700 tmpfs \"$2\" && shift 2 && exec \"$@\"' "
        f"sh {size} \"{spool}\" \"{programs['vantrel']}\" \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper, spool


@pytest.fixture
def own_daemons(tmp_path):
    """Daemons of a program given per test; stopped at the end."""
    made = []

    def make(binary, **kw):
        d = harness.Daemon(binary, tmp_path / "cwd", **kw)
        made.append(d)
        return d
    yield make
    for d in made:
        d.stop()


def test_a_full_disk_under_the_spool_loses_no_record(programs, backend, own_daemons, tmp_path):
    needs_mounts()
    top = tmp_path / "tree"
    made = files_make(top, FAULT_SWEEP_FILES, days=60, per_dir=500)
    want = {os.path.realpath(p) for p in made}
    # Smaller than one chunk of a busy sweep, compressed: the store keeps
    # up, and a larger disk would never fill.
    wrapper, spool = on_tmpfs(programs, tmp_path, "8k")
    d = own_daemons(wrapper, env={"VANTREL_SPOOL_DIR": str(spool)}).serving()
    api = d.api()
    stored = swept(api, top)
    wait_until("the sweep to delete every file", lambda: not files_left(top), 600, 0.5)
    wait_until("every file deleted record", lambda: want <= deleted_paths(api, stored), 600, 1.0)
    err = d.stderr()
    assert err.count(f"ferrant: WARN log spool {spool} cannot be written") >= 1, d.output()
    assert "records lost" not in err and "ferrant: dropped" not in err, d.output()
    d.signal(signal.SIGTERM)
    assert d.wait(60) == 0, d.output()


def test_a_spool_directory_removed_while_running_is_made_again_and_records_go_on(daemons, backend, tmp_path):
    top = tmp_path / "tree"
    made = files_make(top, FAULT_SWEEP_FILES, days=60, per_dir=500)
    want = {os.path.realpath(p) for p in made}
    d = daemons(stop_at="file deleted").serving()
    spool = d.workdir / "state" / "vantrel"
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    in_background(lambda: api.post("/api/enabled", {"path": stored, "enabled": True}))
    d.wait_stopped_at()
    shutil.rmtree(spool)
    d.signal(signal.SIGCONT)
    wait_until("the sweep to delete every file", lambda: not files_left(top), 600, 0.5)
    wait_until("the spool directory to be made again", lambda: (spool / "lock").exists(), 60)
    # What the open segment held is read back and written again.
    wait_until("every file deleted record", lambda: want <= deleted_paths(api, stored), 600, 1.0)
    err = d.stderr()
    assert f"ferrant: WARN log spool {spool} was removed while in use: made again" in err, d.output()
    assert "went with it" not in err, d.output()


def full_spool(daemons, tmp_path):
    """A daemon whose sweep fills a 200 kB spool with records of rank INFO
    while the store refuses the log's posts (a wrong password): logging
    waits for room, and goes on waiting. Answers the daemon, its panel and
    the job."""
    top = tmp_path / "full"
    files_make(top, FULL_SWEEP_FILES, days=60, per_dir=1000)
    d = daemons(env={"VANTREL_LOGS_WO_PASSWORD": "not-the-password",
                     "VANTREL_SPOOL_CAP": str(SMALL_CAP)}).serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    in_background(lambda: api.post("/api/enabled", {"path": stored, "enabled": True}))
    wait_until("logging to wait for room", lambda: "is full" in d.stderr(), 300, 0.2)
    return d, api, stored


def test_records_waiting_for_room_hold_no_other_request_and_the_first_signal_stops_the_daemon(
        daemons, backend, tmp_path):
    d, api, stored = full_spool(daemons, tmp_path)
    other = tmp_path / "other"
    other.mkdir()
    added = os.path.realpath(other)
    answers = {}

    def listed():
        return any(j["path"] == added for j in api.jobs())
    # Each change is made, and its record waits for room holding no lock
    # meanwhile: the next change of the same directory is made, and the job
    # list and the runs answer.
    in_background(lambda: answers.setdefault("add", api.post("/api/add", {"path": str(other)})))
    wait_until("the added job to be listed", listed, 60)
    in_background(lambda: answers.setdefault("remove", api.post("/api/remove", {"path": added})))
    wait_until("the removed job to go from the list", lambda: not listed(), 60)
    in_background(lambda: answers.setdefault("sweep", api.post("/api/sweep", {"path": stored})))
    wait_until("the sweep asked for to be queued",
               lambda: any(r["state"] == "queued" for r in api.runs(stored)), 60)
    assert answers == {}, answers

    d.signal(signal.SIGTERM)
    assert d.wait(60) == 0, d.output()
    assert "daemon stopped" in d.stdout(), d.output()


def test_two_signals_end_a_daemon_whose_records_wait_for_room(daemons, backend, tmp_path):
    if backend.name != "vantrel-store":
        pytest.skip("holds the store with SIGSTOP, which needs the store in a process of its own")
    d, api, stored = full_spool(daemons, tmp_path)
    # With the store held, the stopping daemon waits in the save of the
    # sweep's run; both signals are pending and taken in order, SIGINT first.
    d.signal(signal.SIGSTOP)
    assert harness.two_signals_with_the_store_held(d, backend.server.proc) == 143, d.output()
    assert "stopping cut short by a second signal" in d.stdout(), d.output()
