"""The daemon as a user meets it: the built vantrel beside its store (the
local store server, or the ClickHouse engine behind its HTTP endpoint),
driven through the panel's API."""

import os
import signal
import socket
import subprocess
import threading

import pytest

from harness import DAY, Api, age, files_left, files_make, two_signals_with_the_store_held, wait_until

# Files in the trees of the sweeps that a signal interrupts: enough that the
# sweep is still running when the signal arrives.
LONG_SWEEP_FILES = int(os.environ.get("VANTREL_E2E_LONG_SWEEP_FILES", "40000"))

FINISHED = ("done", "failed")


def finished_runs(api, path):
    runs = api.runs(path)
    return runs if runs and all(r["state"] in FINISHED for r in runs) else None


def test_a_job_is_added_configured_started_swept_and_logged(daemon, tmp_path):
    api = daemon.api()
    top = tmp_path / "downloads"
    old = files_make(top, 120, days=60, prefix="o", per_dir=40, size=10)
    new = files_make(top, 30, days=0, prefix="n", per_dir=30, size=10)
    kept = files_make(top / "keep", 10, days=60, prefix="k", per_dir=10)
    (top / "emptyold").mkdir()
    age(top / "emptyold", 60)

    assert api.jobs() == []
    stored = api.ok("POST", "/api/add", {"path": str(top) + "/"})["path"]
    assert stored == os.path.realpath(top)
    job = api.job(stored)
    assert (job["enabled"], job["phase"], job["settings"]["delete_after"]) == (False, "stopped", "P30D")

    jobs = api.ok("POST", "/api/settings", {"path": str(top), "settings": {
        "delete_after": "P7D", "modtime": "true", "excludes": "keep"}})
    job = next(j for j in jobs if j["path"] == stored)
    assert job["delete_after"] == 7 * DAY * 10**9
    assert (job["settings"]["excludes"], job["settings"]["modtime"]) == ("keep", "true")
    assert job["enabled"] is False

    jobs = api.ok("POST", "/api/enabled", {"path": str(top), "enabled": True})
    assert next(j for j in jobs if j["path"] == stored)["enabled"] is True

    sub = api.ok("POST", "/api/sweep", {"path": str(top)})
    asked = sub["run"]
    assert asked["state"] in ("queued", "running") and len(asked["id"]) == 26
    assert asked["path"] == stored and [j["path"] for j in sub["jobs"]] == [stored]

    # Starting the job sweeps it at once; the sweep asked for is that run or
    # the one after it. Every run ends done, and one of them did the work.
    runs = wait_until("every run of the job to finish", lambda: finished_runs(api, stored), 60)
    assert asked["id"] in {r["id"] for r in runs}
    assert all(r["state"] == "done" and r["error"] == "" for r in runs), runs
    workers = [r for r in runs if r["tally"]["deleted"]]
    assert len(workers) == 1, runs
    work = workers[0]
    assert work["tally"] == {"seen": 150, "matched": 150, "archived": 0, "archived_bytes": 0,
                             "deleted": 120, "deleted_bytes": 1200, "dirs_removed": 1,
                             "failures": 0, "capped": 0}
    assert not work["ended"].startswith("0001") and not work["started"].startswith("0001")
    assert files_left(top) == {str(p) for p in new + kept}
    assert not (top / "emptyold").exists()
    job = api.job(stored)
    assert job["phase"] == "waiting" and job["sweeps"] == len(runs) and job["failures"] == 0

    # The sweep's records come back for the job and for the run.
    def deleted_records():
        recs = api.logs_all(stored, run=work["id"])
        gone = [r for r in recs if r["log"] == "file deleted"]
        return gone if len(gone) >= 120 else None
    gone = wait_until("the run's file deleted records", deleted_records, 30, 0.5)
    assert sorted(r["path"] for r in gone) == sorted(os.path.realpath(p) for p in old)
    assert {(r["level"], r["scope"]) for r in gone} == {("INFO", "fileDelete")}
    job_recs = api.logs_all(stored)
    assert {"file deleted", "run done"} <= {r["log"] for r in job_recs}
    for other in runs:
        if other is not work:
            assert not [r for r in api.logs_all(stored, run=other["id"]) if r["log"] == "file deleted"]
    own = api.ok("GET", "/api/logs")
    assert "file deleted" not in {r["log"] for r in own}
    assert "serving the control panel" in {r["log"] for r in own}
    newest = api.ok("GET", "/api/logs", path=stored, run=work["id"], limit=10)
    older = api.ok("GET", "/api/logs", path=stored, run=work["id"], limit=10,
                   before=newest[-1]["_timestamp"])
    assert len(newest) == 10 and older and all(r["_timestamp"] < newest[-1]["_timestamp"] for r in older)

    # Removed, it is gone from the panel; its directory can be added again.
    assert api.ok("POST", "/api/remove", {"path": stored}) == []
    status, body = api.get("/api/runs", path=stored)
    assert (status, body) == (404, {"error": f"not a cleaned directory: {stored}"})
    assert api.ok("POST", "/api/add", {"path": stored})["path"] == stored


def test_what_the_size_cap_deletes_is_counted_in_its_run_and_kept_by_the_store(daemons, backend, tmp_path):
    top = tmp_path / "capped"
    files_make(top, 20, days=2, prefix="c", per_dir=20, size=100)  # 2000 bytes, none old enough
    d = daemons().serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    api.ok("POST", "/api/settings", {"path": stored, "settings": {"keep_under": "1000"}})
    api.ok("POST", "/api/enabled", {"path": stored, "enabled": True})
    runs = wait_until("the job's runs to finish", lambda: finished_runs(api, stored), 60)
    work = [r for r in runs if r["tally"]["deleted"]]
    assert len(work) == 1 and work[0]["state"] == "done", runs
    assert (work[0]["tally"]["deleted"], work[0]["tally"]["capped"]) == (10, 10)
    assert len(files_left(top)) == 10
    d.signal(signal.SIGTERM)
    assert d.wait(60) == 0, d.output()

    # A new daemon reads the run back from the store, count and all.
    again = daemons().serving().api().run(stored, work[0]["id"])
    assert (again["tally"]["deleted"], again["tally"]["capped"]) == (10, 10), again


def in_background(fn):
    """Runs fn on a thread of its own; gives a call that waits for its result
    (or raises what it raised)."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out["error"] = e
    t = threading.Thread(target=body, daemon=True)
    t.start()

    def result():
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]
    return result


def test_sigterm_during_a_long_sweep_ends_it_settles_its_run_and_exits_0(daemons, backend, tmp_path):
    top = tmp_path / "big"
    files_make(top, LONG_SWEEP_FILES, days=60, per_dir=1000)
    # Held still at its first deletion, so that the signal lands midway.
    d = daemons(stop_at="file deleted").serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    # The answer may be held with the daemon: asked for on a thread of its own.
    asked = in_background(lambda: api.ok("POST", "/api/sweep", {"path": stored})["run"])
    d.wait_stopped_at()
    assert 0 < len(files_left(top)) < LONG_SWEEP_FILES
    d.signal(signal.SIGTERM)
    d.signal(signal.SIGCONT)
    assert d.wait(60) == 0, d.output()
    run = asked()
    out = d.stdout()
    assert "daemon interrupted, stopping" in out and "daemon stopped" in out
    assert out.rindex("daemon stopped") > out.rindex("run failed"), d.output()
    left = len(files_left(top))
    assert 0 < left < LONG_SWEEP_FILES, f"{left} files left: the sweep was not stopped midway"

    # The stopping daemon settled the run itself: failed by the stop, with
    # what it had done so far; the next daemon finds nothing to abandon.
    d = daemons().serving()
    settled = d.api().run(stored, run["id"])
    assert settled["state"] == "failed", settled
    assert settled["error"] == "stopped: the daemon stopped during the sweep", settled
    assert settled["tally"]["deleted"] == LONG_SWEEP_FILES - left
    assert not settled["ended"].startswith("0001")
    assert "run abandoned by a previous daemon" not in d.stdout()


def test_sigkill_during_a_sweep_then_restart_fails_the_run_and_sweeps_again(daemons, backend, tmp_path):
    top = tmp_path / "big"
    files_make(top, LONG_SWEEP_FILES, days=60, per_dir=1000)
    d = daemons(stop_at="file deleted").serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    # The answer may be held with the daemon, and the kill ends it.
    in_background(lambda: api.post("/api/enabled", {"path": stored, "enabled": True}))
    d.wait_stopped_at()
    assert len(files_left(top)) > 0
    d.signal(signal.SIGKILL)
    d.signal(signal.SIGCONT)
    d.wait(30)

    d = daemons().serving()
    api = d.api()
    killed = [r for r in api.runs(stored) if r["error"] == "the daemon stopped before the run finished"]
    assert len(killed) == 1, api.runs(stored)
    killed = killed[0]
    assert killed["state"] == "failed", killed
    assert "run abandoned by a previous daemon" in d.stdout()
    # The job is still enabled, so the new daemon sweeps it at once.
    assert api.job(stored)["enabled"] is True
    again = wait_until("a new run to finish", lambda: [
        r for r in api.runs(stored) if r["id"] != killed["id"] and r["state"] in FINISHED], 120, 0.2)
    assert again[0]["state"] == "done", again
    assert files_left(top) == set()


def test_a_signal_while_the_store_holds_the_start_stops_it_at_once_with_status_1(daemons, backend):
    if backend.name != "vantrel-store":
        pytest.skip("holds the store with SIGSTOP, which needs the store in a process of its own")
    store = backend.server.proc
    store.send_signal(signal.SIGSTOP)
    try:
        d = daemons(args=("--no-color", "--loglevel", "debug")).start()
        # Once it asks the store (which cannot answer), the start is held.
        wait_until("the start to ask the store", lambda: "store scoped to this machine" in d.stdout())
        d.signal(signal.SIGINT)
        assert d.wait(60) == 1, d.output()
    finally:
        store.send_signal(signal.SIGCONT)
    assert "daemon stopped" in d.stdout(), d.output()
    assert "Error: interrupted while starting: no job was started" in d.stderr(), d.output()
    assert "instance started" not in d.stdout()


def test_a_second_signal_while_stopping_ends_the_process_at_once_with_128_plus_its_number(
        daemons, backend, tmp_path):
    if backend.name != "vantrel-store":
        pytest.skip("holds the store with SIGSTOP, which needs the store in a process of its own")
    top = tmp_path / "big"
    files_make(top, LONG_SWEEP_FILES, days=60, per_dir=1000)
    d = daemons(stop_at="file deleted").serving()
    api = d.api()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    in_background(lambda: api.post("/api/sweep", {"path": stored}))
    d.wait_stopped_at()
    # With the store held, the stopping daemon waits in the save of the
    # sweep's run; both signals are pending and taken in order, SIGINT first.
    assert two_signals_with_the_store_held(d, backend.server.proc) == 143, d.output()
    out = d.stdout()
    cut = [line for line in out.splitlines() if "stopping cut short by a second signal" in line]
    assert len(cut) == 1, d.output()
    assert f"job {stored}" in cut[0], cut[0]
    assert "daemon stopped" not in out


def test_a_taken_port_stops_the_daemon_with_status_1(daemons, backend):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        d = daemons(port=port).start()
        assert d.wait(60) == 1
    assert "daemon stopped" in d.stdout(), d.output()
    assert f"Error: serve 127.0.0.1:{port}: " in d.stderr(), d.output()


def test_a_stopped_store_gives_error_answers_and_everything_works_once_it_is_back(
        daemon, backend, tmp_path):
    api = daemon.api()
    first = tmp_path / "first"
    first.mkdir()
    stored = api.ok("POST", "/api/add", {"path": str(first)})["path"]
    second = tmp_path / "second"
    old = files_make(second, 20, days=60)

    backend.stop()
    for method, route, body, query, want in [
        ("POST", "/api/add", {"path": str(second)}, None, 400),
        ("POST", "/api/settings", {"path": stored, "settings": {"period": "PT2H"}}, None, 400),
        ("POST", "/api/enabled", {"path": stored, "enabled": True}, None, 400),
        ("POST", "/api/remove", {"path": stored}, None, 400),
        ("GET", "/api/runs", None, {"path": stored}, 404),
        ("GET", "/api/logs", None, {"path": stored}, 502),
    ]:
        status, _, answer = api.request(method, route, body, query=query)
        assert status == want and answer["error"], (route, status, answer)
    assert daemon.proc.poll() is None
    job = api.job(stored)
    assert (job["settings"]["period"], job["enabled"]) == ("PT1H", False)
    assert [j["path"] for j in api.jobs()] == [stored]

    backend.start()
    added = api.ok("POST", "/api/add", {"path": str(second)})["path"]
    api.ok("POST", "/api/settings", {"path": stored, "settings": {"period": "PT2H"}})
    assert api.job(stored)["settings"]["period"] == "PT2H"
    run = api.ok("POST", "/api/sweep", {"path": added})["run"]
    done = wait_until("the sweep to finish", lambda: (r := api.run(added, run["id"])) and
                      r["state"] in FINISHED and r, 60)
    assert done["state"] == "done" and done["tally"]["deleted"] == len(old)
    wait_until("the sweep's records", lambda: len([
        r for r in api.logs_all(added, run=run["id"]) if r["log"] == "file deleted"]) == len(old),
        30, 0.5)
    assert daemon.proc.poll() is None


@pytest.mark.parametrize("headers, route", [
    pytest.param({"Origin": "http://evil.example"}, "/api/add", id="origin"),
    pytest.param({"Sec-Fetch-Site": "cross-site"}, "/api/add", id="fetch-site"),
    pytest.param({"Origin": "http://evil.example", "Content-Type": "text/plain"}, "/api/enabled",
                 id="text-plain-start"),
])
def test_cross_site_posts_are_refused_and_change_nothing(daemon, tmp_path, headers, route):
    api = daemon.api()
    top = tmp_path / "home"
    top.mkdir()
    if route != "/api/add":
        api.ok("POST", "/api/add", {"path": str(top)})
    before = api.jobs()
    status, answer = api.post(route, {"path": str(top), "enabled": True}, headers)
    assert (status, answer) == (403, {"error": "cross-site request refused"})
    assert api.jobs() == before


def test_the_panels_own_origin_and_loopback_names_pass_and_other_hosts_are_refused(daemon, tmp_path):
    api = daemon.api()
    top = tmp_path / "home"
    top.mkdir()
    own = {"Origin": f"http://127.0.0.1:{daemon.port}", "Sec-Fetch-Site": "same-origin"}
    assert api.post("/api/add", {"path": str(top)}, own)[0] == 200
    for host in ("localhost", f"localhost:{daemon.port}", f"127.0.0.1:{daemon.port}"):
        assert api.request("GET", "/api/jobs", headers={"Host": host})[0] == 200, host
    for route in ("/api/jobs", "/", "/index.html"):
        for host in ("evil.example", f"evil.example:{daemon.port}"):
            status, _, answer = api.request("GET", route, headers={"Host": host})
            assert status == 403, (route, host, status)
    status, answer = api.post("/api/add", {"path": str(tmp_path)}, {"Host": "evil.example"})
    assert status == 403
    assert [j["path"] for j in api.jobs()] == [os.path.realpath(top)]


def dummy_address():
    """Gives this network namespace a non-loopback address, 10.9.9.9, on an
    interface of its own; None where the test may not: outside a private
    namespace (the machine's own network is never touched), or without the
    right to add interfaces."""
    try:
        if os.stat("/proc/self/ns/net").st_ino == os.stat("/proc/1/ns/net").st_ino:
            return None
    except OSError:
        return None
    subprocess.run(["sh", "-c", "ip link add vt0 type dummy && ip addr add 10.9.9.9/24 dev vt0 && "
                    "ip link set vt0 up"], capture_output=True)
    shown = subprocess.run(["ip", "-o", "addr", "show", "dev", "vt0"], capture_output=True, text=True)
    return "10.9.9.9" if "10.9.9.9/" in shown.stdout else None


def test_an_empty_host_serves_every_interface_and_answers_only_its_own_names(daemons, backend, tmp_path):
    nic = dummy_address()
    daemon = daemons(env={"VANTREL_HOST": "", "VANTREL_ALLOWED_HOSTS": "panel.example, other.example"}).serving()
    assert "the control panel is reachable from other machines" in daemon.stdout()
    top = tmp_path / "home"
    top.mkdir()
    p = daemon.port
    addresses = ["127.0.0.1"] + ([nic] if nic else [])
    if socket.has_ipv6:
        try:
            socket.create_connection(("::1", p), timeout=5).close()
            addresses.append("::1")
        except OSError:
            pass
    for address in addresses:
        api = Api(p, address, token=daemon.token())
        cases = [(f"localhost:{p}", 200), (f"[::1]:{p}", 200), (f"{socket.gethostname()}:{p}", 200),
                 (f"panel.example:{p}", 200), ("OTHER.example", 200),
                 (f"evil.example:{p}", 403), (f"panel.example.evil.example:{p}", 403)]
        if nic:
            cases.append((f"{nic}:{p}", 200))
        for host, status in cases:
            assert api.request("GET", "/api/jobs", headers={"Host": host})[0] == status, (address, host)
        # A page served under a rebound name posts to its "own" origin.
        answer = api.post("/api/add", {"path": str(top)},
                          {"Host": f"evil.example:{p}", "Origin": f"http://evil.example:{p}"})
        assert answer[0] == 403, (address, answer)
    assert daemon.api().jobs() == []


def test_the_root_and_an_oversized_body_are_refused(daemon):
    api = daemon.api()
    assert api.post("/api/add", {"path": "/"}) == (
        400, {"error": "refusing to clean the root of a file system: /"})
    # Announced larger than the limit: refused before the body is sent.
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=30) as s:
        s.sendall(b"POST /api/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                  b"\r\nAuthorization: Bearer %s\r\nContent-Length: %d\r\n\r\n{\"path\": \""
                  % (daemon.token().encode(), 2 << 20))
        head = s.recv(4096).decode(errors="replace")
    assert head.startswith("HTTP/1.1 413"), head
    assert api.jobs() == []
