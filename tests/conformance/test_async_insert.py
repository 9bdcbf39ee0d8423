"""A log post as a fleet sends it: an asynchronous insert that waits for its
rows to be stored and keeps its deduplication token. The engine in process
and the store both store it before they answer, and a retried post with the
same token adds no row. (The engine in process runs such an insert
synchronously, so its asynchronous path is not exercised here.)"""

import pytest

from backends import ClickHouseEngine, StoreServer
from test_conformance import SEARCH_SETTINGS, log_line, log_search_params, log_search_sql, rows

INSERT = "INSERT INTO vantrel FORMAT JSONEachRow"
ASYNC = {"async_insert": "1", "wait_for_async_insert": "1", "async_insert_deduplicate": "1"}
DIR = "C:\\fleet"


@pytest.fixture(params=["clickhouse", "store"])
def backend(request, tmp_path):
    if request.param == "clickhouse":
        pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
        engine = ClickHouseEngine(tmp_path / "chdb")
        yield engine
        engine.close()
    else:
        server = StoreServer(tmp_path / "data").start()
        yield server
        server.stop()


def batch(tag, n):
    return "".join(log_line(f"2026-12-14T09:00:{i:02}.000001Z", f"{tag} {i}", {"dir": DIR}) + "\n"
                   for i in range(n))


def stored(backend):
    status, text = backend.post("logs_vantrel_ro", "logs", log_search_sql(DIR, "", 0),
                                log_search_params(DIR, "", 0, 1000), SEARCH_SETTINGS)
    assert status == 200, text
    return sorted(r["log"] for r in rows(text))


def test_async_insert_is_stored_before_the_answer_and_a_retry_adds_no_row(backend):
    posts = [
        # (what, body, token, rows stored after it)
        ("first post", batch("a", 5), "chunk_a", 5),
        ("its retry, the answer lost", batch("a", 5), "chunk_a", 5),
        ("the next post", batch("b", 3), "chunk_b", 8),
        ("the first again, after another", batch("a", 5), "chunk_a", 8),
    ]
    for what, body, token, want in posts:
        status, text = backend.post("logs_vantrel_wo", "logs", INSERT, None,
                                    {**ASYNC, "insert_deduplication_token": token}, body)
        assert status == 200, (what, text)
        got = stored(backend)
        assert len(got) == want, (what, got)
    assert got == sorted([f"a {i}" for i in range(5)] + [f"b {i}" for i in range(3)])


def test_engine_in_process_takes_an_async_insert_synchronously(tmp_path):
    # Even told not to wait, with a flush an hour away, the engine in process
    # has stored the rows when it answers and queues nothing: what this suite
    # shows of asynchronous inserts is their settings and their token, not
    # the server's queue.
    pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
    engine = ClickHouseEngine(tmp_path / "chdb")
    try:
        status, text = engine.post("logs_vantrel_wo", "logs", INSERT, None,
                                   {**ASYNC, "wait_for_async_insert": "0",
                                    "async_insert_busy_timeout_ms": "3600000"}, batch("c", 2))
        assert status == 200, text
        assert len(stored(engine)) == 2
        status, text = engine.post("default", "system",
                                   "SELECT count() AS n FROM system.asynchronous_inserts FORMAT JSONEachRow")
        assert status == 200 and rows(text) == [{"n": 0}], text
    finally:
        engine.close()
