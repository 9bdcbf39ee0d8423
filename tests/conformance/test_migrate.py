"""The move of the log table to the fleet's key (deploy/clickhouse/migrate),
on the ClickHouse engine in process: rows stored before, posts during, and
nothing lost after; what repeats is only the retry of a post in flight at
the exchange, and the old table goes only after its rows are counted."""

import json
import time

import pytest

from backends import ROOT, ClickHouseEngine, schema_statements

MIGRATE = ROOT / "deploy" / "clickhouse" / "migrate" / "logs-host-first.sql"
INSERT = "INSERT INTO vantrel FORMAT JSONEachRow"

# The log table as the first schema made it: sorted by time alone.
FIRST_TABLE = """CREATE TABLE logs.vantrel
(
    ts     DateTime64(6, 'UTC') CODEC(Delta, ZSTD),
    level  LowCardinality(String),
    log    String,
    scope  LowCardinality(String),
    attrs  JSON,
    host   LowCardinality(String) DEFAULT '',
    INDEX attrs_dir attrs.dir.:String TYPE bloom_filter GRANULARITY 4,
    INDEX attrs_run attrs.run.:String TYPE bloom_filter GRANULARITY 4,
    INDEX by_host host TYPE set(256) GRANULARITY 4
)
ENGINE = MergeTree
PARTITION BY toDate(ts)
ORDER BY ts
TTL toDateTime(ts) + INTERVAL 30 DAY
SETTINGS ttl_only_drop_parts = 1, non_replicated_deduplication_window = 1000"""


def migrate_steps():
    """The migration's statements; the waits for posts in flight are left
    out, as nothing is in flight in process."""
    return [s for s in schema_statements(MIGRATE) if not s.startswith("SELECT sleep(")]


def batch(tag, n, hosts=("desk-01", "desk-02")):
    """n rows as the sink posts them, each its own (times in the last hour,
    inside the table's TTL)."""
    base = time.time() - 3600
    return "".join(json.dumps({
        "ts": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(base + i)) + f".{i:06d}Z",
        "level": "INFO", "log": f"{tag} {i}", "attrs": {"dir": "/srv/a", "run": tag},
        "scope": "sweep", "host": hosts[i % len(hosts)]}) + "\n" for i in range(n))


def post(engine, body, token):
    status, text = engine.post("logs_vantrel_wo", "logs", INSERT, None,
                               {"insert_deduplication_token": token}, body)
    assert status == 200, text


def query(engine, sql):
    status, text = engine.post("default", "logs", sql + " FORMAT JSONEachRow")
    assert status == 200, text
    return [json.loads(line) for line in text.splitlines() if line]


def logs_by_text(engine):
    """How often each message is stored."""
    return {r["log"]: int(r["c"]) for r in
            query(engine, "SELECT log, count() AS c FROM logs.vantrel GROUP BY log")}


def table_exists(engine, name):
    return query(engine, f"SELECT count() AS c FROM system.tables "
                         f"WHERE database = 'logs' AND name = '{name}'")[0]["c"] == 1


@pytest.fixture
def first(tmp_path):
    """An engine whose log table has the first key, under the rest of the
    schema."""
    pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
    steps = ["CREATE DATABASE IF NOT EXISTS logs", FIRST_TABLE] + schema_statements()
    engine = ClickHouseEngine(tmp_path / "chdb", steps)
    yield engine
    engine.close()


def run_steps(engine, steps):
    for s in steps:
        status, text = engine.post("default", "logs", s)
        if status != 200:
            return text
    return None


def test_migration_keeps_every_row_while_posts_go_on(first):
    steps = migrate_steps()
    swap = next(k for k, s in enumerate(steps) if s.startswith("EXCHANGE TABLES")) + 1
    before, in_flight, during = batch("before", 40), batch("flight", 5), batch("during", 7)
    post(first, before, "t_before")
    post(first, in_flight, "t_flight")  # stored; its answer lost at the exchange
    assert run_steps(first, steps[:swap]) is None
    # Posts land in the new table from the exchange on; the retry of the
    # post in flight is stored a second time, a retry after it is dropped.
    post(first, during, "t_during")
    post(first, in_flight, "t_flight")
    post(first, during, "t_during")
    assert run_steps(first, steps[swap:]) is None

    stored = logs_by_text(first)
    expected = {f"before {i}": 1 for i in range(40)} | {f"during {i}": 1 for i in range(7)} | \
               {f"flight {i}": 2 for i in range(5)}
    assert stored == expected
    repeated = sum(c - 1 for c in stored.values())
    assert repeated == 5  # only the post in flight at the exchange
    assert not table_exists(first, "vantrel_migrating")
    key = query(first, "SELECT sorting_key FROM system.tables WHERE database = 'logs' AND name = 'vantrel'")
    assert key == [{"sorting_key": "host, ts"}]


def test_migrated_table_is_the_one_schema_makes(first):
    assert run_steps(first, migrate_steps()) is None
    create = next(s for s in schema_statements() if s.startswith("CREATE TABLE IF NOT EXISTS logs.vantrel"))
    assert run_steps(first, [create.replace("logs.vantrel", "logs.vantrel_fresh")]) is None

    def made(name):
        return query(first, "SELECT create_table_query FROM system.tables "
                            f"WHERE database = 'logs' AND name = '{name}'")[0]["create_table_query"]

    assert made("vantrel") == made("vantrel_fresh").replace("logs.vantrel_fresh", "logs.vantrel")


def test_a_row_missing_from_the_copy_keeps_the_old_table(first):
    steps = migrate_steps()
    check = next(k for k, s in enumerate(steps) if "throwIf(count() > 0" in s)
    post(first, batch("before", 20), "t_before")
    assert run_steps(first, steps[:check]) is None
    # A post that reached the old table after the copy read it.
    post_late = batch("late", 1)
    status, text = first.post("logs_vantrel_wo", "logs", "INSERT INTO vantrel_migrating FORMAT JSONEachRow",
                              None, {"insert_deduplication_token": "t_late"}, post_late)
    assert status == 200, text
    err = run_steps(first, steps[check:])
    assert err is not None and "missing from logs.vantrel" in err
    assert table_exists(first, "vantrel_migrating")
    assert query(first, "SELECT count() AS c FROM logs.vantrel_migrating") == [{"c": 21}]


def test_a_table_sorted_by_host_is_left_alone(tmp_path):
    pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
    engine = ClickHouseEngine(tmp_path / "chdb")
    try:
        post(engine, batch("kept", 3), "t_kept")
        err = run_steps(engine, migrate_steps())
        assert err is not None and "nothing to migrate" in err
        assert not table_exists(engine, "vantrel_migrating")
        assert logs_by_text(engine) == {f"kept {i}": 1 for i in range(3)}
    finally:
        engine.close()
