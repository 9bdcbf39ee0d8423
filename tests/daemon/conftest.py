import pytest

import harness


@pytest.fixture(scope="session")
def programs():
    try:
        return {
            "vantrel": harness.binary("VANTREL_BIN", "build/e2e/vantrel", "build/debug/vantrel",
                                      "build/release/vantrel"),
            "store": harness.binary("VANTREL_STORE_BIN", "build/e2e/store/vantrel-store",
                                    "build/debug/store/vantrel-store",
                                    "build/release/store/vantrel-store"),
        }
    except harness.Failure as e:
        pytest.fail(str(e))


@pytest.fixture(scope="session")
def engine(tmp_path_factory):
    pytest.importorskip("chdb", reason="chdb is not installed (tests/conformance/requirements.txt)")
    e = harness.ClickHouseEngine(tmp_path_factory.mktemp("chdb"))
    yield e
    e.close()


@pytest.fixture(params=["vantrel-store", "clickhouse"])
def backend(request, programs, tmp_path):
    """The store on 127.0.0.1:8123, empty: the local store server, or the
    ClickHouse engine behind its HTTP endpoint."""
    if request.param == "vantrel-store":
        b = harness.StoreBackend(programs["store"], tmp_path / "store-data")
    else:
        b = harness.ClickHouseEndpoint(request.getfixturevalue("engine"))
        b.truncate()
    try:
        b.start()
    except harness.Failure as e:
        pytest.fail(str(e))
    yield b
    b.stop()


@pytest.fixture
def daemons(programs, tmp_path):
    """Makes daemons in the test's directory; stops whatever is left of them."""
    made = []

    def make(**kw):
        d = harness.Daemon(programs["vantrel"], tmp_path / "cwd", **kw)
        made.append(d)
        return d
    yield make
    for d in made:
        d.stop()


@pytest.fixture
def daemon(daemons, backend):
    return daemons().serving()
