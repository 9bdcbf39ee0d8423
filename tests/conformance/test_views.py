"""The operators' views (deploy/clickhouse/views.sql) on the ClickHouse engine
in process, over fixture jobs and runs written as the daemon writes them:
several rows per job and run, so that each view must read the latest."""

import json
from datetime import datetime, timedelta, timezone

import pytest

from backends import ROOT, ClickHouseEngine, schema_statements

VIEWS = ROOT / "deploy" / "clickhouse" / "views.sql"
HOUR_NS = 3600 * 10**9
NOW = datetime.now(timezone.utc)


def at(ago: timedelta | None):
    return None if ago is None else (NOW - ago).isoformat()


def job(host, path, enabled, changed, period=HOUR_NS):
    return {"host": host, "path": path, "includes": [], "excludes": [], "archive_after": 0,
            "delete_after": 30 * 24 * HOUR_NS, "period": period, "modtime": True, "keep_under": 0,
            "enabled": enabled, "updated_at": at(changed)}


def run(host, path, id_, state, queued, started=None, ended=None, error="", freed=0):
    counters = dict.fromkeys(["seen", "matched", "archived", "archived_bytes", "deleted",
                              "dirs_removed", "failures", "capped"], 0)
    return {"host": host, "path": path, "id": id_, "state": state, "queued": at(queued),
            "started": at(started), "ended": at(ended), "error": error, **counters,
            "deleted_bytes": freed, "updated_at": at(queued if ended is None else ended)}


H, M, D = timedelta(hours=1), timedelta(minutes=1), timedelta(days=1)
JOBS = [
    job("desk-01", "/a", False, 10 * D), job("desk-01", "/a", True, 9 * D),  # enabled later
    job("desk-01", "/b", True, 10 * D),   # enabled, never swept
    job("desk-01", "/e", True, 10 * D),   # last swept 5 hours ago
    job("desk-02", "/c", False, 10 * D),  # stopped, never swept
    job("desk-02", "/d", True, M),        # added a minute ago
]
RUNS = [
    run("desk-01", "/a", "R0", "failed", 2 * D, 2 * D, 2 * D - M, "disk full", 7),
    run("desk-01", "/a", "R1", "queued", 3 * H),
    run("desk-01", "/a", "R1", "running", 3 * H, 3 * H),
    run("desk-01", "/a", "R1", "done", 3 * H, 3 * H, 3 * H - M, freed=100),
    run("desk-01", "/a", "R2", "running", 30 * M, 30 * M),
    run("desk-01", "/a", "R2", "failed", 30 * M, 30 * M, 29 * M, "permission denied", 5),
    run("desk-01", "/e", "R3", "done", 5 * H, 5 * H, 5 * H - M, freed=1000),
    run("desk-01", "/gone", "R4", "done", 2 * H, 2 * H, 2 * H - M, freed=50),  # job removed since
]


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
    e = ClickHouseEngine(tmp_path_factory.mktemp("chdb"),
                         schema_statements() + schema_statements(VIEWS))
    write = {"date_time_input_format": "best_effort"}
    for table, rows in (("jobs", JOBS), ("runs", RUNS)):
        for row in rows:  # one insert per write, as the daemon writes
            status, text = e.post("vantrel_app", "vantrel", f"INSERT INTO {table} FORMAT JSONEachRow",
                                  None, write, json.dumps(row) + "\n")
            assert status == 200, text
    yield e
    e.close()


def view(engine, sql):
    status, text = engine.post("default", "vantrel", sql + " FORMAT JSONEachRow")
    assert status == 200, text
    return [json.loads(line) for line in text.splitlines() if line]


def test_last_run_of_every_job(engine):
    got = view(engine, "SELECT host, path, id, state, error, bytes_freed FROM vantrel.last_runs")
    assert got == [
        {"host": "desk-01", "path": "/a", "id": "R2", "state": "failed", "error": "permission denied",
         "bytes_freed": 5},
        {"host": "desk-01", "path": "/e", "id": "R3", "state": "done", "error": "", "bytes_freed": 1000},
    ]


def test_failed_runs_of_the_last_day(engine):
    got = view(engine, "SELECT host, path, id, error FROM vantrel.failed_runs_last_day")
    assert got == [{"host": "desk-01", "path": "/a", "id": "R2", "error": "permission denied"}]


def test_bytes_freed_per_machine_per_day(engine):
    got = view(engine, "SELECT host, toString(day) AS day, bytes_freed, runs FROM vantrel.bytes_freed_daily")
    want = {}
    for r in RUNS:
        if r["ended"] is None or r["state"] not in ("done", "failed"):
            continue
        day = datetime.fromisoformat(r["ended"]).date().isoformat()
        b, n = want.get((r["host"], day), (0, 0))
        want[(r["host"], day)] = (b + r["deleted_bytes"], n + 1)
    assert got == [{"host": h, "day": d, "bytes_freed": b, "runs": n}
                   for (h, d), (b, n) in sorted(want.items())]


def test_enabled_jobs_not_swept_for_two_periods(engine):
    got = view(engine, "SELECT host, path FROM vantrel.stale_jobs")
    assert got == [{"host": "desk-01", "path": "/b"}, {"host": "desk-01", "path": "/e"}]
