"""GET /metrics after real sweeps: the counters against the runs' tallies,
the text as promtool reads it, the documented family set, the panel's
refusals, and a real Prometheus server scraping it with the token."""

import json
import re
import shutil
import subprocess
import urllib.parse
import urllib.request

import pytest

from harness import free_port, files_make, iso_seconds, wait_until

FINISHED = ("done", "failed")

# The documented families, each with its type.
FAMILIES = {
    "vantrel_build_info": "gauge",
    "vantrel_job_enabled": "gauge",
    "vantrel_job_sweeping": "gauge",
    "vantrel_job_period_seconds": "gauge",
    "vantrel_job_last_run_timestamp_seconds": "gauge",
    "vantrel_job_last_run_success": "gauge",
    "vantrel_job_next_run_timestamp_seconds": "gauge",
    "vantrel_files_deleted_total": "counter",
    "vantrel_deleted_bytes_total": "counter",
    "vantrel_files_archived_total": "counter",
    "vantrel_archived_bytes_total": "counter",
    "vantrel_dirs_removed_total": "counter",
    "vantrel_clean_failures_total": "counter",
    "vantrel_runs_total": "counter",
    "vantrel_sweep_duration_seconds": "histogram",
    "vantrel_log_records_total": "counter",
    "vantrel_log_records_dropped_total": "counter",
    "vantrel_log_spool_bytes": "gauge",
    "vantrel_log_spool_limit_bytes": "gauge",
    "vantrel_log_spool_oldest_record_age_seconds": "gauge",
    "vantrel_log_posts_total": "counter",
    "vantrel_store_requests_total": "counter",
    "vantrel_store_request_duration_seconds": "histogram",
    "process_cpu_seconds_total": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_start_time_seconds": "gauge",
}

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def scrape(api):
    status, headers, body = api.request("GET", "/metrics")
    assert status == 200, (status, body)
    assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    return body


def parse(text):
    """The families' types, and every sample as (name, labels) -> value."""
    types, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            types[name] = kind
        elif line and not line.startswith("#"):
            m = SAMPLE.match(line)
            assert m, line
            labels = frozenset(LABEL.findall(m.group(2) or ""))
            samples[(m.group(1), labels)] = float(m.group(3))
    return types, samples


def of(samples, name, **labels):
    want = frozenset(labels.items())
    found = [v for (n, ls), v in samples.items() if n == name and want <= ls]
    assert len(found) == 1, (name, labels, found)
    return found[0]


def swept(api, path):
    run = api.ok("POST", "/api/sweep", {"path": path})["run"]
    return wait_until("the run to settle", lambda: next(
        (r for r in api.runs(path) if r["id"] == run["id"] and r["state"] in FINISHED), None), 60, 0.05)


def test_the_counters_add_up_the_runs_tallies_and_promtool_reads_the_text(daemon, tmp_path):
    api = daemon.api()
    top = tmp_path / "tree"
    top.mkdir()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    # First sweep: old files deleted by age, young ones by the size cap.
    files_make(top, 30, days=60, prefix="old", per_dir=10, size=10)
    files_make(top, 20, days=1, prefix="young", size=100)
    api.ok("POST", "/api/settings", {"path": stored, "settings": {"keep_under": "1000"}})
    first = swept(api, stored)
    # Second sweep: files old enough to archive, none to delete.
    files_make(top, 7, days=20, prefix="arch", size=30)
    api.ok("POST", "/api/settings", {"path": stored, "settings": {
        "keep_under": "", "archive_after": "P10D", "delete_after": "P90D"}})
    second = swept(api, stored)
    assert (first["state"], second["state"]) == ("done", "done"), (first, second)
    t1, t2 = first["tally"], second["tally"]
    assert t1["capped"] > 0 and t1["deleted"] > t1["capped"] and t2["archived"] == 7, (t1, t2)

    text = scrape(api)
    types, samples = parse(text)
    assert types == FAMILIES
    job = api.job(stored)
    dir_ = job["display"]
    assert of(samples, "vantrel_files_deleted_total", dir=dir_, reason="age") == \
        t1["deleted"] - t1["capped"] + t2["deleted"] - t2["capped"]
    assert of(samples, "vantrel_files_deleted_total", dir=dir_, reason="size cap") == t1["capped"] + t2["capped"]
    for name, key in (("vantrel_deleted_bytes_total", "deleted_bytes"),
                      ("vantrel_files_archived_total", "archived"),
                      ("vantrel_archived_bytes_total", "archived_bytes"),
                      ("vantrel_dirs_removed_total", "dirs_removed"),
                      ("vantrel_clean_failures_total", "failures")):
        assert of(samples, name, dir=dir_) == t1[key] + t2[key], name
    assert of(samples, "vantrel_runs_total", dir=dir_, state="done") == 2
    assert of(samples, "vantrel_runs_total", dir=dir_, state="failed") == 0
    assert of(samples, "vantrel_sweep_duration_seconds_count", dir=dir_) == 2
    assert of(samples, "vantrel_sweep_duration_seconds_bucket", dir=dir_, le="3600") == 2
    assert of(samples, "vantrel_job_enabled", dir=dir_) == 0
    assert of(samples, "vantrel_job_sweeping", dir=dir_) == 0
    assert of(samples, "vantrel_job_period_seconds", dir=dir_) == 3600
    assert of(samples, "vantrel_job_last_run_success", dir=dir_) == 1
    ended = of(samples, "vantrel_job_last_run_timestamp_seconds", dir=dir_)
    assert abs(ended - iso_seconds(second["ended"])) < 0.001, (ended, second["ended"])
    assert of(samples, "vantrel_build_info", version=daemon_version(daemon)) == 1
    assert of(samples, "vantrel_store_requests_total", result="ok") > 0
    assert of(samples, "vantrel_log_records_total", level="info") > 0
    assert of(samples, "vantrel_log_posts_total", result="ok") >= 0
    assert of(samples, "vantrel_log_spool_limit_bytes") > 0
    assert of(samples, "process_resident_memory_bytes") > 0

    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is missing (Debian's prometheus package)")
    check = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
    assert (check.returncode, check.stdout, check.stderr) == (0, "", ""), text


def test_a_removed_job_leaves_the_metrics_and_a_failed_run_counts(daemon, tmp_path):
    api = daemon.api()
    tops = [tmp_path / "a", tmp_path / "b"]
    for t in tops:
        t.mkdir()
    a, b = (api.ok("POST", "/api/add", {"path": str(t)})["path"] for t in tops)
    # The directory gone: the sweep fails.
    tops[1].rmdir()
    assert swept(api, b)["state"] == "failed"
    _, samples = parse(scrape(api))
    shown = {dict(ls)["dir"] for (n, ls), _ in samples.items() if n == "vantrel_job_enabled"}
    assert shown == {api.job(a)["display"], api.job(b)["display"]}
    assert of(samples, "vantrel_runs_total", dir=api.job(b)["display"], state="failed") == 1
    assert of(samples, "vantrel_job_last_run_success", dir=api.job(b)["display"]) == 0
    gone = api.job(b)["display"]
    api.ok("POST", "/api/remove", {"path": b})
    _, samples = parse(scrape(api))
    assert not [k for k in samples if ("dir", gone) in k[1]]
    assert [k for k in samples if ("dir", api.job(a)["display"]) in k[1]]


@pytest.mark.parametrize("headers, status", [
    ({"Authorization": "Bearer not-the-token"}, 401),
    ({"Authorization": ""}, 401),
    ({"Origin": "http://elsewhere.example"}, 403),
    ({"Host": "elsewhere.example:7789"}, 403),
])
def test_metrics_are_refused_like_every_other_route(daemon, headers, status):
    got, _, _ = daemon.api().request("GET", "/metrics", headers=headers)
    assert got == status


def test_a_prometheus_server_scrapes_the_sweeps_count_with_the_token(daemon, tmp_path):
    server = shutil.which("prometheus")
    if server is None:
        pytest.skip("the prometheus server is missing (Debian's prometheus package)")
    api = daemon.api()
    top = tmp_path / "tree"
    top.mkdir()
    stored = api.ok("POST", "/api/add", {"path": str(top)})["path"]
    files_make(top, 25, days=60)
    deleted = swept(api, stored)["tally"]["deleted"]
    assert deleted == 25

    token = tmp_path / "token"
    token.write_text(daemon.token())
    token.chmod(0o600)
    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
        "scrape_configs": [{
            "job_name": "vantrel",
            "authorization": {"credentials_file": str(token)},
            "static_configs": [{"targets": [f"127.0.0.1:{daemon.port}"]}],
        }],
    }))
    port = free_port()
    log = open(tmp_path / "prometheus.log", "wb")
    proc = subprocess.Popen([server, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                             f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        def value(query):
            if proc.poll() is not None:
                raise AssertionError((tmp_path / "prometheus.log").read_text()[-4000:])
            url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": query})
            try:
                with urllib.request.urlopen(url, timeout=10) as r:
                    result = json.load(r)["data"]["result"]
            except OSError:
                return None
            return float(result[0]["value"][1]) if result else None

        total = 'sum(vantrel_files_deleted_total{job="vantrel"})'
        assert wait_until("Prometheus to hold the deleted count", lambda: value(total), 180, 0.2) == deleted
        assert wait_until("Prometheus to hold up", lambda: value('up{job="vantrel"}'), 60, 0.2) == 1
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        log.close()


def daemon_version(d):
    out = subprocess.run([str(d.binary), "version"], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin"}).stdout
    return out.split()[0] if out else ""
