import pytest

from backends import ClickHouseEngine, StoreServer


@pytest.fixture(scope="module")
def clickhouse(tmp_path_factory):
    pytest.importorskip("chdb", reason="chdb-core is not installed (tests/conformance/requirements.txt)")
    engine = ClickHouseEngine(tmp_path_factory.mktemp("chdb"))
    yield engine
    engine.close()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    server = StoreServer(tmp_path_factory.mktemp("store") / "data").start()
    yield server
    server.stop()


@pytest.fixture
def fresh_store(tmp_path):
    server = StoreServer(tmp_path / "data").start()
    yield server
    server.stop()
