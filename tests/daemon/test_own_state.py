"""A job on the daemon's own state directory: the log spool (its lock and
its segments) and the store's data survive a sweep that would delete them
by age, and the preview lists them as passed over."""

import time

from harness import age, files_make, wait_until


def test_a_job_on_the_state_directory_passes_over_the_spool_and_the_stores_data(daemons, backend, tmp_path):
    # The store refuses the log's posts (a wrong password): the spool keeps
    # its segment for the whole case.
    d = daemons(env={"VANTREL_LOGS_WO_PASSWORD": "not-the-password"})
    # A store's data directory below the job too, marked as the store marks
    # its own.
    store_data = tmp_path / "cwd" / "state" / "vantrel-store"
    store_data.mkdir(parents=True)
    (store_data / ".vantrel-state").write_text("held\n")
    (store_data / "store.db").write_text("rows\n")
    d.start()
    d.serving()
    api = d.api()
    state = tmp_path / "cwd" / "state"
    spool = state / "vantrel"
    files_make(state / "mine", 3, days=60)
    # The spool's files (its lock, the segment it writes, its marker) and the
    # store's, aged far past the job's 30 days. The first chunk of records
    # reaches a segment at the spool's first flush.
    wait_until("a segment in the spool", lambda: any(p.suffix == ".seg" for p in spool.iterdir()), 30)
    kept = sorted(p for p in (*spool.iterdir(), *store_data.iterdir()) if p.is_file())
    assert spool / "lock" in kept and spool / ".vantrel-state" in kept, kept
    assert any(p.suffix == ".seg" for p in kept), kept
    for p in kept:
        age(p, 60)

    path = api.ok("POST", "/api/add", {"path": str(state)})["path"]
    preview = api.ok("POST", "/api/preview", {"path": path})
    assert preview["passed"] == {"count": 2, "paths": ["vantrel", "vantrel-store"]}
    assert preview["delete"]["count"] == 3

    api.ok("POST", "/api/sweep", {"path": path})
    deadline = time.monotonic() + 60
    while True:
        runs = api.runs(path)
        if runs and runs[0]["state"] in ("done", "failed"):
            break
        assert time.monotonic() < deadline, runs
        time.sleep(0.1)
    assert runs[0]["state"] == "done", runs[0]
    assert runs[0]["tally"]["deleted"] == 3
    for p in kept:
        assert p.exists(), p
    assert not any(p.is_file() for p in (state / "mine").rglob("*"))
