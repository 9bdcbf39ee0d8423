"""The store keeps log rows in a compact form (texts interned, the attrs'
shape apart from their values, a path under its directory without the
directory): the search must answer every shape of row byte for byte as the
engine does, both for rows written now and for rows of the previous form
that the store moves when it opens their file."""

import json
import sqlite3

import pytest

from backends import StoreServer
from test_conformance import SEARCH_SETTINGS, log_search_host_params, log_search_host_sql, \
    log_search_params, log_search_sql

HOST = "box-7"
DIR = "/srv/share/projects"


def line(ts, log, attrs, level="INFO", scope="fileDelete", host=HOST):
    d = {"ts": ts, "level": level, "log": log, "attrs": attrs, "scope": scope}
    if host is not None:
        d["host"] = host
    return json.dumps(d, separators=(",", ":"), ensure_ascii=False)


# One row per shape the compact form tells apart, each at a time of its own.
ROWS = [
    line("2026-12-20T10:00:00.000001Z", "file deleted",
         {"source": "sweep_visit:192", "dir": DIR, "run": "KQ3TZ7MBX2VD5NWA4RCYHJ6PLE",
          "path": DIR + "/build001/obj/unit000001.o", "age_seconds": 2592000.123456,
          "delete_after_seconds": 2592000, "bytes": 4096}),
    line("2026-12-20T10:00:00.000002Z", "file deleted",
         {"source": "sweep_visit:192", "dir": DIR, "run": "KQ3TZ7MBX2VD5NWA4RCYHJ6PLE",
          "path": DIR + "/b\u00e9 \"q\"\\x.o", "age_seconds": 2592001.5,
          "delete_after_seconds": 2592000, "bytes": 9007199254740993}),
    line("2026-12-20T10:00:00.000003Z", "file deleted",   # a path outside its directory
         {"dir": DIR, "path": "/mnt/elsewhere/y.o", "run": "KQ3TZ7MBX2VD5NWA4RCYHJ6PLE"}),
    line("2026-12-20T10:00:00.000004Z", "file deleted",   # the directory's text, not under it
         {"dir": DIR, "path": DIR + "-old/z.o"}),
    line("2026-12-20T10:00:00.000005Z", "cannot delete",
         {"dir": DIR, "path": DIR + "/held.o", "err": "in use, {held}: [x]", "guidance": "later"},
         "WARN"),
    line("2026-12-20T10:00:00.000006Z", "nested attrs",
         {"dir": DIR, "a.b": 1, "a.c": "t", "g": {"h": True, "dir": "/inner"}}, "DEBUG", "walk"),
    line("2026-12-20T10:00:00.000007Z", "numbers where texts go",
         {"dir": DIR, "run": 5, "path": 6, "err": False}, "INFO", "odd"),
    line("2026-12-20T10:00:00.000008Z", "dir is a number here", {"dir": 7}, "INFO", "odd"),
    line("2026-12-20T10:00:00.000009Z", "daemon serving", {"source": "daemon:12", "port": 7789},
         "INFO", "Serve"),
    line("2026-12-20T10:00:00.000010Z", "no attributes", {}, "ERROR", "Serve"),
    line("2026-12-20T10:00:00.000011Z", "file deleted", {"dir": DIR, "path": DIR + "/old.o"},
         host=None),
]

# (step, dir, run, text, levels, host): the searches, each by its statement.
SEARCHES = [
    ("dir", DIR, "", "", [], None),
    ("dir_run", DIR, "KQ3TZ7MBX2VD5NWA4RCYHJ6PLE", "", [], None),
    ("none", "", "", "", [], None),
    ("host_dir", DIR, "", "", [], HOST),
    ("host_none", "", "", "", [], HOST),
    ("host_text_in_dir_part", DIR, "", "SHARE/projects/BUILD001", [], HOST),
    ("host_text_err", DIR, "", "{held}", [], HOST),
    ("host_levels", DIR, "", "", ["WARN", "DEBUG"], HOST),
    ("no_host", DIR, "", "", [], ""),
]


def answers_of(server):
    out = {}
    for step, d, run, text, levels, host in SEARCHES:
        if host is None:
            status, body = server.post("logs_vantrel_ro", "logs", log_search_sql(d, run, 0),
                                       log_search_params(d, run, 0, 500), SEARCH_SETTINGS)
        else:
            status, body = server.post("logs_vantrel_ro", "logs", log_search_host_sql(d, 0, levels, text),
                                       log_search_host_params(host, d, 0, levels, text), SEARCH_SETTINGS)
        assert status == 200, f"{server.name} {step}: {body}"
        out[step] = body
    return out


def ship(server):
    status, body = server.post("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow",
                               None, None, "\n".join(ROWS) + "\n")
    assert status == 200, f"{server.name}: {body}"


@pytest.fixture(scope="module")
def engine_answers(clickhouse):
    ship(clickhouse)
    return answers_of(clickhouse)


def test_every_shape_reads_back_byte_for_byte(engine_answers, fresh_store):
    ship(fresh_store)
    got = answers_of(fresh_store)
    assert got["dir"].count("\n") == 8 and got["host_text_in_dir_part"].count("\n") == 1
    for step, _, _, _, _, _ in SEARCHES:
        assert got[step] == engine_answers[step], step


def text_of(v):
    return v if isinstance(v, str) else None


def test_rows_of_the_previous_form_move_and_read_back_byte_for_byte(engine_answers, tmp_path):
    # The previous form: every text whole, the search's columns beside. Its
    # attrs are the JSON column's text, which the engine's answer shows.
    data = tmp_path / "data"
    data.mkdir()
    db = sqlite3.connect(data / "store.db")
    db.executescript("""
        CREATE TABLE logs (ts INTEGER NOT NULL, level TEXT NOT NULL, log TEXT NOT NULL,
          scope TEXT NOT NULL, attrs TEXT NOT NULL, has_dir INTEGER NOT NULL, dir TEXT, run TEXT,
          host TEXT NOT NULL DEFAULT '', path TEXT, err TEXT);
        CREATE INDEX logs_by_ts ON logs (ts);
        CREATE INDEX logs_by_run ON logs (run, ts);
        CREATE INDEX logs_by_host_dir ON logs (host, dir, ts);
        CREATE INDEX logs_by_host_without_dir ON logs (host, ts) WHERE has_dir = 0;""")
    for step in ("dir", "none"):  # every row but the one whose dir is a number
        for raw in engine_answers[step].splitlines():
            row = json.loads(raw)
            attrs = raw[raw.index('"attrs":') + len('"attrs":'):-1]  # the column's text as it is
            a = row["attrs"]
            host = next(json.loads(r).get("host", "") for r in ROWS if json.loads(r)["log"] == row["log"]
                        and text_of(json.loads(r)["attrs"].get("path")) == text_of(a.get("path")))
            db.execute("INSERT INTO logs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (row["_timestamp"], row["level"], row["log"], row["scope"], attrs,
                        1 if "dir" in a else 0, text_of(a.get("dir")), text_of(a.get("run")), host,
                        text_of(a.get("path")), text_of(a.get("err"))))
    db.commit()
    assert db.execute("SELECT count(*) FROM logs").fetchone()[0] == len(ROWS) - 1
    db.close()
    for _ in range(2):  # opened again, nothing moves twice
        server = StoreServer(data).start()
        try:
            got = answers_of(server)
        finally:
            server.stop()
        for step, _, _, _, _, _ in SEARCHES:
            assert got[step] == engine_answers[step], step
