"""The daemon's statements, with its parameters and settings, against the
ClickHouse engine loaded with deploy/clickhouse/schema.sql and against
vantrel-store: both must answer alike, and the engine's answers must be what
the daemon relies on."""

import json

import pytest

# The daemon's statements, exactly as sent.
JOBS = "SELECT * FROM jobs FINAL WHERE host = {host:String} ORDER BY path FORMAT JSONEachRow"
JOB_HELD = ("SELECT * FROM jobs FINAL WHERE host = {host:String} AND path = {path:String}"
            " FORMAT JSONEachRow")
JOB_DROP = "DELETE FROM jobs WHERE host = {host:String} AND path = {path:String}"
RUNS = ("SELECT * FROM runs FINAL WHERE host = {host:String} AND path = {path:String}"
        " ORDER BY queued DESC LIMIT {limit:UInt32} FORMAT JSONEachRow")
UNFINISHED = ("SELECT * FROM runs FINAL WHERE host = {host:String} AND state IN"
              " ({queued:String}, {running:String}) FORMAT JSONEachRow")
STORE_SETTINGS = {"date_time_input_format": "best_effort", "date_time_output_format": "iso"}
SEARCH_SETTINGS = {"output_format_json_quote_64bit_integers": "0"}

HOST = "desk-01"
DIR_A = "C:\\data\\logs"      # backslashes: escaped in every parameter
DIR_B = "C:\\data\\in\tbox"   # a tab as well


def log_search_sql(dir_, run, before):
    cond = "attrs.dir IS NULL" if not dir_ else "attrs.dir.:String = {dir:String}"
    if run:
        cond += " AND attrs.run.:String = {run:String}"
    if before:
        cond += " AND ts < fromUnixTimestamp64Micro({before:Int64})"
    return ("SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel"
            " WHERE " + cond + " ORDER BY ts DESC LIMIT {limit:UInt32} FORMAT JSONEachRow")


def log_search_host_sql(dir_, after, levels, text):
    """The search as the daemon sends it since records carry their machine:
    of one host, filtered by time, level names and a text."""
    cond = "host = {host:String} AND "
    cond += "attrs.dir IS NULL" if not dir_ else "attrs.dir.:String = {dir:String}"
    if after:
        cond += " AND ts > fromUnixTimestamp64Micro({after:Int64})"
    if levels:
        cond += " AND level IN (" + ", ".join(
            "{level%d:String}" % (k + 1) for k in range(len(levels))) + ")"
    if text:
        cond += (" AND (positionCaseInsensitiveUTF8(log, {text:String}) > 0"
                 " OR positionCaseInsensitiveUTF8(attrs.path.:String, {text:String}) > 0"
                 " OR positionCaseInsensitiveUTF8(attrs.err.:String, {text:String}) > 0)")
    order = " ORDER BY ts ASC" if after else " ORDER BY ts DESC"
    return ("SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel"
            " WHERE " + cond + order + " LIMIT {limit:UInt32} FORMAT JSONEachRow")


def log_search_host_params(host, dir_, after, levels, text, limit=500):
    p = {"host": host, "limit": str(limit)}
    if dir_:
        p["dir"] = dir_
    if after:
        p["after"] = str(after)
    for k, name in enumerate(levels):
        p["level%d" % (k + 1)] = name
    if text:
        p["text"] = text
    return p


def log_search_params(dir_, run, before, limit):
    p = {"limit": str(limit)}
    if dir_:
        p["dir"] = dir_
    if run:
        p["run"] = run
    if before:
        p["before"] = str(before)
    return p


def job_row(path, enabled, updated_at, includes=("*.log",), keep_under=None):
    row = {"host": HOST, "path": path, "includes": list(includes), "excludes": ["keep/**"],
           "archive_after": 0, "delete_after": 2592000000000000, "period": 3600000000000,
           "modtime": True, "enabled": enabled, "updated_at": updated_at}
    if keep_under is not None:  # rows of earlier daemons have no size cap
        row["keep_under"] = keep_under
    return row


def run_row(path, id_, state, queued, started=None, ended=None, updated_at=None, seen=0, err="",
            capped=None):
    row = {"host": HOST, "path": path, "id": id_, "state": state, "queued": queued,
            "started": started, "ended": ended, "error": err, "seen": seen, "matched": seen // 2,
            "archived": 0, "archived_bytes": 0, "deleted": 3, "deleted_bytes": 9007199254740993,
            "dirs_removed": 1, "failures": 0, "updated_at": updated_at or queued}
    if capped is not None:  # rows of earlier daemons have no size cap
        row["capped"] = capped
    return row


def log_line(ts, log, attrs, scope="", level="INFO"):
    # The sink's own encoding: five members in this order, no spaces.
    return json.dumps({"ts": ts, "level": level, "log": log, "attrs": attrs, "scope": scope},
                      separators=(",", ":"), ensure_ascii=False)


LOG_ROWS = [
    log_line("2026-12-14T09:10:44.123456+01:00", "instance started",
             {"source": "runner:88", "dir": DIR_A}, "run"),
    log_line("2026-12-14T08:10:45.000001Z", "sweep queued",
             {"source": "instance:10", "dir": DIR_A, "run": "RUNAAAAAAAAAAAAAAAAAAAAAAA",
              "queued": "2026-12-14T09:10:45.000001+01:00"}, "submit"),
    log_line("2026-12-14T02:40:46.5-05:30", "file deleted",
             {"source": "sweep:200", "dir": DIR_A, "run": "RUNAAAAAAAAAAAAAAAAAAAAAAA",
              "path": "C:/data/logs/old.log", "size": 123456789012, "age_seconds": 2592000.5},
             "sweepRun", "DEBUG"),
    log_line("2026-12-14T08:10:47.250000Z", "cannot delete",
             {"dir": DIR_A, "run": "RUNAAAAAAAAAAAAAAAAAAAAAAA", "path": "C:/data/logs/held.log",
              "err": "file in use", "g.h.n": 1, "guidance": "tried again on the next sweep"},
             "sweepRun", "WARN"),
    log_line("2026-12-14T08:10:48.000000Z", "sweep queued",
             {"dir": DIR_B, "run": "RUNBBBBBBBBBBBBBBBBBBBBBBB", "ok": True, "ratio": 0.5},
             "submit"),
    log_line("2026-12-14T08:10:49.000000Z", "config resolved",
             {"source": "root:40", "db_password_set": True, "port": 7789}, ""),
    log_line("2026-12-14T09:10:50.999999+01:00", "daemon serving \u00e9 \"quoted\" \\ back",
             {"source": "daemon:12", "host": "127.0.0.1"}, "Serve"),
    log_line("2026-12-14T08:10:51.000000Z", "dir is a number here",
             {"dir": 5}, "odd"),
]


DIR_C = "C:\\data\\shared"


def host_line(ts, log, attrs, host, level="INFO"):
    # The sink's encoding since records carry their machine: host last.
    d = {"ts": ts, "level": level, "log": log, "attrs": attrs, "scope": "s"}
    if host is not None:
        d["host"] = host
    return json.dumps(d, separators=(",", ":"), ensure_ascii=False)


# Two machines sharing a directory and a row from before rows carried one.
HOST_ROWS = [
    host_line("2026-12-15T08:00:00.000001Z", "file deleted", {"dir": DIR_C, "path": "C:/c/Report.LOG"}, HOST),
    host_line("2026-12-15T08:00:00.000002Z", "file kept", {"dir": DIR_C, "path": "C:/c/a%_b'c"}, HOST, "DEBUG"),
    host_line("2026-12-15T08:00:00.000003Z", "sweep failed", {"dir": DIR_C, "err": "Disk FULL"}, HOST, "ERROR"),
    host_line("2026-12-15T08:00:00.000004Z", "file deleted", {"dir": DIR_C, "path": "C:/c/other.log"}, "desk-02"),
    host_line("2026-12-15T08:00:00.000005Z", "file deleted", {"dir": DIR_C, "path": "C:/c/old.log"}, None),
    host_line("2026-12-15T08:00:00.000006Z", "daemon serving", {"source": "d:1"}, HOST),
    host_line("2026-12-15T08:00:00.000007Z", "daemon serving", {"source": "d:1"}, "desk-02"),
]
T_C1 = 1797321600000001  # the first of HOST_ROWS, in microseconds


def rows(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def scenario(server):
    """Runs the whole scenario and answers every answer, by step name."""
    out = {}

    def ok(step, user, db, query, params=None, settings=None, body=None):
        status, text = server.post(user, db, query, params, settings, body)
        assert status == 200, f"{server.name} {step}: {status} {text}"
        out[step] = rows(text)

    app = "vantrel_app"
    put = "INSERT INTO jobs FORMAT JSONEachRow"
    save = "INSERT INTO runs FORMAT JSONEachRow"

    # A job put twice; the newer row wins. Another job, then the first dropped.
    ok("put1", app, "vantrel", put, None, STORE_SETTINGS,
       json.dumps(job_row(DIR_A, False, "2026-12-14T09:00:00.000001+01:00")) + "\n")
    ok("put2", app, "vantrel", put, None, STORE_SETTINGS,
       json.dumps(job_row(DIR_A, True, "2026-12-14T09:00:01.5+01:00", ("*.log", "*.tmp"),
                          keep_under=20000000000)) + "\n")
    ok("put3", app, "vantrel", put, None, STORE_SETTINGS,
       json.dumps(job_row(DIR_B, True, "2026-12-14T08:05:00Z", ())) + "\n")
    ok("jobs", app, "vantrel", JOBS, {"host": HOST}, STORE_SETTINGS)
    ok("held_a", app, "vantrel", JOB_HELD, {"host": HOST, "path": DIR_A}, STORE_SETTINGS)
    ok("other_host", app, "vantrel", JOBS, {"host": "desk-02"}, STORE_SETTINGS)
    ok("drop_a", app, "vantrel", JOB_DROP, {"host": HOST, "path": DIR_A}, STORE_SETTINGS)
    ok("held_a_after", app, "vantrel", JOB_HELD, {"host": HOST, "path": DIR_A}, STORE_SETTINGS)
    ok("jobs_after", app, "vantrel", JOBS, {"host": HOST}, STORE_SETTINGS)

    # A run saved queued, running and done; two other runs left unfinished.
    run = "R" * 26
    queued = "2026-12-14T09:10:00.000001+01:00"
    for state, started, ended, upd in [
            ("queued", None, None, "2026-12-14T09:10:00.000002+01:00"),
            ("running", "2026-12-14T09:10:01+01:00", None, "2026-12-14T09:10:01.000001+01:00"),
            ("done", "2026-12-14T09:10:01+01:00", "2026-12-14T08:10:09.25Z",
             "2026-12-14T08:10:09.250001Z")]:
        ok("save_" + state, app, "vantrel", save, None, STORE_SETTINGS,
           json.dumps(run_row(DIR_A, run, state, queued, started, ended, upd, seen=42,
                              capped=3 if state == "done" else None)) + "\n")
    ok("save_others", app, "vantrel", save, None, STORE_SETTINGS,
       json.dumps(run_row(DIR_A, "Q" * 26, "queued", "2026-12-14T08:11:00.000002Z")) + "\n" +
       json.dumps(run_row(DIR_B, "S" * 26, "running", "2026-12-14T08:11:00.000003Z",
                          "2026-12-14T08:11:00.5Z")) + "\n")
    ok("runs_a", app, "vantrel", RUNS, {"host": HOST, "path": DIR_A, "limit": "100"}, STORE_SETTINGS)
    ok("runs_a_limit1", app, "vantrel", RUNS, {"host": HOST, "path": DIR_A, "limit": "1"},
       STORE_SETTINGS)
    ok("unfinished", app, "vantrel", UNFINISHED,
       {"host": HOST, "queued": "queued", "running": "running"}, STORE_SETTINGS)
    out["unfinished"].sort(key=lambda r: r["id"])

    # Log rows as the sink posts them: no settings of its own.
    ok("ship", "logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", None, None,
       "\n".join(LOG_ROWS) + "\n")
    ro = "logs_vantrel_ro"
    searches = {
        "log_dir": (DIR_A, "", 0, 500),
        "log_dir_run": (DIR_A, "RUNAAAAAAAAAAAAAAAAAAAAAAA", 0, 500),
        "log_dir_before": (DIR_A, "", 1797235846500000, 500),
        "log_dir_run_before": (DIR_A, "RUNAAAAAAAAAAAAAAAAAAAAAAA", 1797235847250000, 500),
        "log_dir_limit": (DIR_A, "", 0, 2),
        "log_daemon": ("", "", 0, 500),
        "log_daemon_before_limit": ("", "", 1797235850999999, 1),
        "log_other_dir": (DIR_B, "", 0, 500),
        "log_no_such_run": (DIR_A, "NOPE", 0, 500),
    }
    for step, (d, r, b, lim) in searches.items():
        ok(step, ro, "logs", log_search_sql(d, r, b), log_search_params(d, r, b, lim),
           SEARCH_SETTINGS)

    ok("ship_hosts", "logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", None, None,
       "\n".join(HOST_ROWS) + "\n")
    host_searches = {
        "host_dir": (HOST, DIR_C, 0, [], ""),
        "host_dir_info": (HOST, DIR_C, 0, ["INFO", "WARN", "ERROR"], ""),
        "host_dir_error": (HOST, DIR_C, 0, ["ERROR"], ""),
        "host_text_path": (HOST, DIR_C, 0, [], "report.log"),
        "host_text_marks": (HOST, DIR_C, 0, [], "%_b'"),
        "host_text_err": (HOST, DIR_C, 0, [], "disk full"),
        "host_text_none": (HOST, DIR_C, 0, [], "nowhere"),
        "host_after": (HOST, DIR_C, T_C1, [], ""),
        "host_after_info_text": (HOST, DIR_C, T_C1 - 1, ["INFO", "WARN", "ERROR"], "FILE"),
        "host_other": ("desk-02", DIR_C, 0, [], ""),
        "host_none": ("", DIR_C, 0, [], ""),
        "host_daemon": (HOST, "", T_C1 - 1, [], ""),
    }
    for step, (h, d, after, levels, text) in host_searches.items():
        ok(step, ro, "logs", log_search_host_sql(d, after, levels, text),
           log_search_host_params(h, d, after, levels, text), SEARCH_SETTINGS)
    return out


@pytest.fixture(scope="module")
def answers(clickhouse, store):
    return {"clickhouse": scenario(clickhouse), "store": scenario(store)}


def test_engine_gives_what_the_daemon_relies_on(answers):
    a = answers["clickhouse"]
    assert [(j["path"], j["enabled"], j["includes"]) for j in a["jobs"]] == [
        (DIR_B, True, []), (DIR_A, True, ["*.log", "*.tmp"])]  # by path: "in" < "logs"
    assert a["jobs"][1]["updated_at"] == "2026-12-14T08:00:01.500000Z"
    assert a["jobs"][1]["delete_after"] == 2592000000000000  # a bare number
    assert [j["keep_under"] for j in a["jobs"]] == [0, 20000000000]  # absent: the default
    assert len(a["held_a"]) == 1 and a["other_host"] == []
    assert a["held_a_after"] == [] and [j["path"] for j in a["jobs_after"]] == [DIR_B]
    assert [r["id"] for r in a["runs_a"]] == ["Q" * 26, "R" * 26]
    assert a["runs_a_limit1"] == a["runs_a"][:1]
    done = a["runs_a"][1]
    assert (done["state"], done["started"], done["ended"], done["seen"],
            done["deleted_bytes"]) == ("done", "2026-12-14T08:10:01.000000Z",
                                       "2026-12-14T08:10:09.250000Z", 42, 9007199254740993)
    assert a["runs_a"][0]["started"] is None and a["runs_a"][0]["ended"] is None
    assert [r["capped"] for r in a["runs_a"]] == [0, 3]  # absent: the default, a bare number
    assert [(r["id"], r["state"]) for r in a["unfinished"]] == [
        ("Q" * 26, "queued"), ("S" * 26, "running")]
    assert [r["log"] for r in a["log_dir"]] == [
        "cannot delete", "file deleted", "sweep queued", "instance started"]
    assert a["log_dir"][0]["_timestamp"] == 1797235847250000
    assert a["log_dir"][0]["attrs"]["path"] == "C:/data/logs/held.log"
    assert a["log_dir"][0]["attrs"]["err"] == "file in use"
    assert [r["log"] for r in a["log_dir_run"]] == ["cannot delete", "file deleted", "sweep queued"]
    assert [r["log"] for r in a["log_dir_before"]] == ["sweep queued", "instance started"]
    assert [r["log"] for r in a["log_dir_run_before"]] == ["file deleted", "sweep queued"]
    assert len(a["log_dir_limit"]) == 2
    assert [r["log"] for r in a["log_daemon"]] == [
        "daemon serving \u00e9 \"quoted\" \\ back", "config resolved"]
    assert [r["log"] for r in a["log_daemon_before_limit"]] == ["config resolved"]
    assert [r["log"] for r in a["log_other_dir"]] == ["sweep queued"]
    assert a["log_no_such_run"] == []
    logs = lambda step: [r["log"] for r in a[step]]  # noqa: E731
    assert logs("host_dir") == ["sweep failed", "file kept", "file deleted"]
    assert logs("host_dir_info") == ["sweep failed", "file deleted"]
    assert logs("host_dir_error") == ["sweep failed"]
    assert logs("host_text_path") == ["file deleted"]
    assert logs("host_text_marks") == ["file kept"]
    assert logs("host_text_err") == ["sweep failed"]
    assert logs("host_text_none") == []
    assert logs("host_after") == ["file kept", "sweep failed"]  # oldest first
    assert logs("host_after_info_text") == ["file deleted"]
    assert [r["attrs"]["path"] for r in a["host_other"]] == ["C:/c/other.log"]
    assert [r["attrs"]["path"] for r in a["host_none"]] == ["C:/c/old.log"]
    assert logs("host_daemon") == ["daemon serving"]


@pytest.mark.parametrize("step", [
    "put1", "jobs", "held_a", "other_host", "drop_a", "held_a_after", "jobs_after", "save_done",
    "runs_a", "runs_a_limit1", "unfinished", "ship", "log_dir", "log_dir_run", "log_dir_before",
    "log_dir_run_before", "log_dir_limit", "log_daemon", "log_daemon_before_limit",
    "log_other_dir", "log_no_such_run", "ship_hosts", "host_dir", "host_dir_info", "host_dir_error",
    "host_text_path", "host_text_marks", "host_text_err", "host_text_none", "host_after",
    "host_after_info_text", "host_other", "host_none", "host_daemon"])
def test_store_answers_like_the_engine(answers, step):
    assert answers["store"][step] == answers["clickhouse"][step]


# Refusals: both refuse, with the same ClickHouse error code.
REFUSALS = [
    ("missing parameter", "vantrel", JOBS, {}, 456),
    ("unreadable UInt32", "vantrel", RUNS, {"host": HOST, "path": DIR_A, "limit": "ten"}, 457),
    ("negative UInt32", "vantrel", RUNS, {"host": HOST, "path": DIR_A, "limit": "-1"}, 457),
    ("unknown table", "vantrel", JOBS.replace("FROM jobs", "FROM jobz"), {"host": HOST}, 60),
]


@pytest.mark.parametrize("name,db,query,params,code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_alike(clickhouse, store, name, db, query, params, code):
    for server in (clickhouse, store):
        status, text = server.post("vantrel_app", db, query, params, STORE_SETTINGS)
        assert status != 200, f"{server.name} accepted {name}"
        assert f"Code: {code}." in text, f"{server.name}: {text}"


# A second row's time that cannot be read: the text of no time, and seconds
# whose microseconds pass the 64 bits of the column.
BAD_TIMES = [("not a time", 41), (9223372036855, 407), (-9223372036855, 407)]


@pytest.mark.parametrize("ts,code", BAD_TIMES, ids=[str(t[0]) for t in BAD_TIMES])
def test_malformed_row_keeps_nothing_on_both(clickhouse, store, ts, code):
    body = (log_line("2026-12-14T08:00:00Z", "kept?", {"dir": "X:/malformed"}) + "\n" +
            log_line(ts, "bad", {"dir": "X:/malformed"}) + "\n")
    sql = log_search_sql("X:/malformed", "", 0)
    for server in (clickhouse, store):
        status, text = server.post("logs_vantrel_wo", "logs",
                                   "INSERT INTO vantrel FORMAT JSONEachRow", None, None, body)
        assert status != 200 and f"Code: {code}." in text, f"{server.name}: {status} {text}"
        status, text = server.post("logs_vantrel_ro", "logs", sql,
                                   log_search_params("X:/malformed", "", 0, 10), SEARCH_SETTINGS)
        assert (status, text) == (200, ""), server.name
