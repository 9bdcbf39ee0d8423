"""The log table's codecs (deploy/clickhouse/schema.sql, and
migrate/logs-codecs.sql for a table an earlier schema made), on the
ClickHouse engine in process: the migrated table has the columns that
schema.sql gives a new one, its rows answer the daemon's search as before,
byte for byte, and the file applied again changes nothing."""

import json

import pytest

from backends import ROOT, ClickHouseEngine, schema_statements
from test_conformance import SEARCH_SETTINGS, log_search_host_params, log_search_host_sql

CODECS = ROOT / "deploy" / "clickhouse" / "migrate" / "logs-codecs.sql"

# The log table as the schema made it before its codecs were chosen.
EARLIER_TABLE = """CREATE TABLE logs.vantrel
(
    ts     DateTime64(6, 'UTC') CODEC(Delta, ZSTD),
    level  LowCardinality(String),
    log    String,
    scope  LowCardinality(String),
    attrs  JSON,
    host   LowCardinality(String) DEFAULT '',
    INDEX attrs_dir attrs.dir.:String TYPE bloom_filter GRANULARITY 4,
    INDEX attrs_run attrs.run.:String TYPE bloom_filter GRANULARITY 4
)
ENGINE = MergeTree
PARTITION BY toDate(ts)
ORDER BY (host, ts)
TTL toDateTime(ts) + INTERVAL 30 DAY
SETTINGS index_granularity = 1024, ttl_only_drop_parts = 1, non_replicated_deduplication_window = 1000"""

ROWS = "".join(json.dumps({
    "ts": f"2026-12-20T10:00:00.{i:06d}Z", "level": "WARN" if i % 3 == 0 else "INFO",
    "log": "cannot delete" if i % 3 == 0 else "file deleted", "scope": "fileDelete", "host": "box",
    "attrs": {"source": "sweep_visit:192", "dir": "/srv/a", "path": f"/srv/a/f{i}.o", "bytes": i * 1000,
              "age_seconds": 2592000.5 + i}}) + "\n" for i in range(1, 40))


def columns(engine, table):
    status, text = engine.post("default", "logs",
                               "SELECT name, type, compression_codec FROM system.columns "
                               f"WHERE database = 'logs' AND table = '{table}' ORDER BY position "
                               "FORMAT JSONEachRow")
    assert status == 200, text
    return text


def search(engine):
    out = []
    for levels, text in (([], ""), (["WARN"], ""), ([], "F12.o")):
        status, body = engine.post("logs_vantrel_ro", "logs", log_search_host_sql("/srv/a", 0, levels, text),
                                   log_search_host_params("box", "/srv/a", 0, levels, text), SEARCH_SETTINGS)
        assert status == 200, body
        out.append(body)
    return out


def test_an_earlier_table_gets_the_codecs_and_answers_as_before(tmp_path):
    pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
    create = next(s for s in schema_statements() if s.startswith("CREATE TABLE IF NOT EXISTS logs.vantrel"))
    engine = ClickHouseEngine(tmp_path / "chdb", ["CREATE DATABASE IF NOT EXISTS logs", EARLIER_TABLE] +
                              schema_statements() + [create.replace("logs.vantrel", "logs.vantrel_fresh")])
    try:
        status, text = engine.post("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow",
                                   None, None, ROWS)
        assert status == 200, text
        before = search(engine)
        assert before[0].count("\n") == 39 and before[1].count("\n") == 13 and before[2].count("\n") == 1
        assert columns(engine, "vantrel") != columns(engine, "vantrel_fresh")
        for _ in range(2):
            for stmt in schema_statements(CODECS):
                engine.session.query(stmt)
            assert columns(engine, "vantrel") == columns(engine, "vantrel_fresh")
            engine.session.query("OPTIMIZE TABLE logs.vantrel FINAL")  # the parts rewritten
            assert search(engine) == before
    finally:
        engine.close()
