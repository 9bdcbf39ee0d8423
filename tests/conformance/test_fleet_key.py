"""The log table's key on the ClickHouse engine in process, with a small
fleet: a search of one machine reads only that machine's granules of each
part (at most two per part, with the table's 1024 rows per granule), not
the table. bench/fleet/run measures the same at a thousand machines."""

import time

import pytest

from backends import ClickHouseEngine, escape_param
from test_conformance import log_search_host_params, log_search_host_sql

MACHINES, PER_PART, PARTS = 200, 50, 4  # rows of each machine in each part
GRANULE = 1024


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
    e = ClickHouseEngine(tmp_path_factory.mktemp("chdb"))
    e.session.query("SYSTEM STOP MERGES logs.vantrel")  # every insert stays a part of its own
    # Every row sits within one day's partition, whenever the test runs: a
    # part split at midnight would cost each machine one more granule.
    end = (int(time.time()) // 86400 * 86400 - 12 * 3600) * 10**6
    rows = MACHINES * PER_PART
    for p in range(PARTS):
        # The machines interleaved as they post; the job of a row is its
        # round over the machines.
        e.session.query(f"""
INSERT INTO logs.vantrel (ts, level, log, scope, attrs, host)
SELECT fromUnixTimestamp64Micro(toInt64({end - (PARTS - p) * 10**9} + number * 1000)),
       if(number % 3 = 0, 'INFO', 'DEBUG'), 'file deleted', 'sweep',
       CAST(concat('{{"dir":"/srv/job', toString(intDiv(number, {MACHINES}) % 5), '"}}') AS JSON),
       concat('m', toString(number % {MACHINES}))
FROM numbers({rows})""")
    yield e
    e.close()


@pytest.mark.parametrize("name, levels, text, after", [
    ("newest page", [], "", 0),
    ("pane's default level", ["INFO", "WARN", "ERROR"], "", 0),
    ("text found nowhere", [], "nowhere", 0),
])
def test_a_search_reads_its_machines_granules_only(fleet, name, levels, text, after):
    sql = log_search_host_sql("/srv/job3", after, levels, text)
    params = log_search_host_params("m17", "/srv/job3", after, levels, text)
    fleet.session.query("USE logs")
    res = fleet.session.query(sql, "JSONEachRow", params={k: escape_param(v) for k, v in params.items()})
    total = MACHINES * PER_PART * PARTS
    assert res.storage_rows_read() <= PARTS * 2 * GRANULE < total // 2, name
    found = [line for line in res.bytes().decode().splitlines() if line]
    level_cond = f" AND level IN ({', '.join(repr(v) for v in levels)})" if levels else ""
    want = 0 if text else int(fleet.session.query(
        "SELECT count() FROM logs.vantrel WHERE host = 'm17' AND attrs.dir.:String = '/srv/job3'" + level_cond,
        "CSV").bytes().decode())
    assert want > 0 or text
    assert len(found) == want, name
