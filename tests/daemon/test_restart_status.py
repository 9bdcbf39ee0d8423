"""What the jobs table reads after a restart: the sweeps, the failures and
the last result come from the stored runs, as the runs pane lists them."""

from harness import files_make, wait_until

FINISHED = ("done", "failed")


def test_the_counters_and_the_last_result_come_from_the_stored_runs_after_a_restart(daemons, backend, tmp_path):
    top = tmp_path / "tree"
    top.mkdir()
    d = daemons().serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    for n in (3, 2):
        files_make(top, n, days=60, prefix=f"s{n}-", size=10)
        run = api.ok("POST", "/api/sweep", {"path": stored})["run"]
        wait_until("the run to finish", lambda: [
            r for r in api.runs(stored) if r["id"] == run["id"] and r["state"] in FINISHED], 60, 0.05)
    before = api.job(stored)
    assert (before["sweeps"], before["last_tally"]["deleted"]) == (2, 2), before
    d.stop()

    api = daemons().serving().api()
    runs = api.runs(stored)
    assert [r["state"] for r in runs] == ["done", "done"], runs

    def seeded():
        j = api.job(stored)
        return j if j["sweeps"] == 2 else None
    job = wait_until("the stored runs to be read", seeded, 30, 0.05)
    assert job["failures"] == 0
    assert job["last_tally"] == runs[0]["tally"]
    assert job["last_end"] == runs[0]["ended"]
    assert job["last_start"] == runs[0]["started"]
