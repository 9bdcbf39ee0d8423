"""The log a user reads: the panel's polls write nothing into it, and each
machine sharing a store reads only its own records."""

import json
import os
import shutil
import socket
import subprocess
import time

import pytest

from harness import files_make, wait_until

# The messages of the records that the panel's reads write: at DUMP, so
# that the log table gets them only when asked for.
READ_MESSAGES = {"job found", "no job cleans this directory", "held runs copied", "runs listed",
                 "read the log stream", "settings read", "statement ran", "path normalised"}

# The page's time the polls cover: ten seconds hold every kind of request
# the page makes (the jobs, the job's runs, its log read whole and then with
# `after`).
POLL_SECONDS = 10

SELECT = ("SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel "
          "WHERE host = {host:String} AND ")


def records(backend, host, after, before, dir=None):
    """The rows of `host` between two times (microseconds), of one directory
    or of none, oldest first, read as the log search reads them."""
    cond = "attrs.dir.:String = {dir:String}" if dir else "attrs.dir IS NULL"
    params = {"host": host, "after": str(after), "before": str(before), "limit": "5000"}
    if dir:
        params["dir"] = dir
    status, text = backend.query(
        "logs_vantrel_ro", "logs",
        SELECT + cond + " AND ts < fromUnixTimestamp64Micro({before:Int64})"
        " AND ts > fromUnixTimestamp64Micro({after:Int64}) ORDER BY ts ASC LIMIT {limit:UInt32}"
        " FORMAT JSONEachRow", params)
    assert status == 200, text
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def now_micros():
    return time.time_ns() // 1000


def page_polls(api, path, seconds):
    """The requests the page makes in `seconds` of its time with a job
    selected, in the order it makes them: jobs every 2 s, the job's runs
    every second, its log every 10 s (the first at once). Sent one after the
    other, without waiting out the page's time: what they write does not
    depend on when they come."""
    log_after = 0
    for t in range(seconds + 1):
        if t % 2 == 0:
            api.jobs()
        api.runs(path)
        if t % 10 == 0:
            page = api.ok("GET", "/api/logs", path=path, run="", level="debug",
                          **({"after": log_after} if log_after else {}))
            if page:
                log_after = max(r["_timestamp"] for r in page)


@pytest.mark.parametrize("ship_dump", [False, True], ids=["default", "dump-shipped"])
def test_the_pages_polls_write_nothing_at_the_default_level(
        daemons, backend, tmp_path, ship_dump):
    # DEBUG is shipped too: the job's own wait below is a DEBUG record, and
    # the polls must write nothing at DEBUG either.
    env = {"VANTREL_LOG_SHIP_LEVEL": "debug"}
    if ship_dump:
        env["VANTREL_LOG_SHIP_DUMP"] = "true"
    d = daemons(env=env).serving()
    api = d.api()
    top = tmp_path / "polled"
    files_make(top, 20, days=60)
    path = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    api.ok("POST", "/api/sweep", {"path": path})
    # The window starts once the job is idle: its task has settled the
    # sweep and waits again to be asked (its second such wait, the first
    # was at its start), which its log says.
    def idle():
        waits = api.ok("GET", "/api/logs", path=path, level="debug", q="job stopped, waiting to be asked")
        return len(waits) >= 2
    wait_until("the job to wait again after its sweep", idle, 60, 0.2)
    start = now_micros()
    page_polls(api, path, POLL_SECONDS)
    end = now_micros()
    d.stop()  # the sink's last drain ships everything queued

    host = socket.gethostname()
    job = records(backend, host, start, end, dir=path)
    own = records(backend, host, start, end)
    if not ship_dump:
        assert job == [], [r["log"] for r in job]
        assert own == [], [r["log"] for r in own]
        return
    # Shipped when asked for: so the test above does see what the reads
    # write, and every one of them is at DUMP.
    seen = {r["log"] for r in job + own}
    assert {"job found", "runs listed", "held runs copied", "read the log stream",
            "statement ran", "path normalised"} <= seen, seen
    assert {r["level"] for r in job + own} == {"DUMP"}
    assert seen <= READ_MESSAGES, seen - READ_MESSAGES


def uts_ok():
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--uts", "true"], capture_output=True).returncode == 0


def named_vantrel(tmp_path, binary, name):
    """A program that runs vantrel on a machine named `name`: in a UTS
    namespace of its own, the same process (each step execs the next)."""
    script = tmp_path / f"vantrel-as-{name}"
    script.write_text("#!/bin/sh\n"
                      f"exec unshare --uts sh -c 'hostname {name} && exec \"$0\" \"$@\"' "
                      f"'{binary}' \"$@\"\n")
    script.chmod(0o755)
    return script


@pytest.mark.skipif(not uts_ok(), reason="needs to set the host name in a UTS namespace (root)")
def test_two_machines_on_one_store_each_read_only_their_own_records(
        programs, backend, tmp_path):
    from harness import Daemon
    shared = tmp_path / "shared"
    shared.mkdir()
    made = []
    try:
        machines = {}
        for name in ("box-a", "box-b"):
            d = Daemon(named_vantrel(tmp_path, programs["vantrel"], name), tmp_path / f"cwd-{name}")
            made.append(d)
            machines[name] = d.serving()
        apis = {n: d.api() for n, d in machines.items()}
        # Both clean the same directory; each sweeps files of its own there.
        for name, api in apis.items():
            path = api.ok("POST", "/api/add", {"path": str(shared)})["path"]
            assert path == os.path.realpath(shared)
        path = os.path.realpath(shared)
        for name, api in apis.items():
            files_make(shared, 5, days=60, prefix=name + "-")
            api.ok("POST", "/api/sweep", {"path": path})
            wait_until(f"{name}'s sweep to finish",
                       lambda api=api: [r for r in api.runs(path) if r["state"] == "done"], 60)

        def deleted(api):
            return sorted(os.path.basename(r["path"]) for r in api.logs_all(path)
                          if r["log"] == "file deleted")
        for name, api in apis.items():
            got = wait_until(f"{name}'s file deleted records",
                             lambda api=api: (lambda g: g if len(g) >= 5 else None)(deleted(api)), 30, 0.5)
            assert got == sorted(f"{name}-{i}" for i in range(5)), got

        # Each daemon log holds its own start and not the other's: one
        # daemon started on each machine.
        for name, api in apis.items():
            def serving(api=api):
                return api.ok("GET", "/api/logs", path="", level="info", q="serving the control panel")
            own = wait_until(f"{name}'s start in its daemon log", serving, 30, 0.5)
            assert [r["log"] for r in own] == ["serving the control panel"], (name, own)
    finally:
        for d in made:
            d.stop()
