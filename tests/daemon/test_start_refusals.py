"""What the daemon refuses before it contacts its store: a recorder on the
store's address answers every request and notes its user, so a refusal that
came after a store request shows. The same recorder shows what the log's
posts ask of the server."""

import http.server
import threading

import pytest

import harness

PASSWORD_REFUSAL = ("Error: VANTREL_LOGS_WO_PASSWORD is not set, and the daemon ships its log "
                    "as logs_vantrel_wo with it")


def port_refusal(port):
    return f"Error: port {port} is not a port to serve on: set VANTREL_PORT or --port to 1-65535"


class Requests(list):
    """The users of the requests, in order; `targets` pairs each with its
    path and query."""

    def __init__(self):
        super().__init__()
        self.targets = []


@pytest.fixture
def recorder():
    try:
        harness.store_port_take()
    except harness.Failure as e:
        pytest.fail(str(e))
    users = Requests()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(n)
            users.append(self.headers.get("X-ClickHouse-User"))
            users.targets.append((self.headers.get("X-ClickHouse-User"), self.path))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

    srv = http.server.ThreadingHTTPServer((harness.STORE_HOST, harness.STORE_PORT), Handler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield users
    srv.shutdown()
    srv.server_close()


@pytest.mark.parametrize("env, port, refusal", [
    pytest.param({"VANTREL_LOGS_WO_PASSWORD": ""}, 7789, PASSWORD_REFUSAL, id="no-log-password"),
    pytest.param({}, 0, port_refusal(0), id="port-0"),
    pytest.param({}, 65536, port_refusal(65536), id="port-65536"),
    # Both wrong: the password is named, not the port.
    pytest.param({"VANTREL_LOGS_WO_PASSWORD": ""}, 0, PASSWORD_REFUSAL, id="both"),
    # The port from the environment, without --port.
    pytest.param({"VANTREL_PORT": "0"}, None, port_refusal(0), id="env-port-0"),
    # A ship level that would drop the record of what was deleted.
    pytest.param({"VANTREL_LOG_SHIP_LEVEL": "warn"}, 7789,
                 'Error: VANTREL_LOG_SHIP_LEVEL: "warn" is none of info, debug and dump (the log table keeps '
                 'every INFO record, the record of what was deleted)', id="ship-level-warn"),
    # A setting of the log's inserts that is neither true nor false.
    pytest.param({"VANTREL_LOG_ASYNC_INSERT": "yes"}, 7789,
                 'Error: VANTREL_LOG_ASYNC_INSERT: "yes" is neither true nor false', id="async-insert-yes"),
])
def test_refused_before_the_store_is_contacted(daemons, recorder, env, port, refusal):
    # No port: no --port flag, VANTREL_PORT decides.
    d = daemons(env=env, port=port, port_flag=port is not None).start()
    assert d.wait(30) == 1, d.output()
    assert refusal in d.stderr().splitlines(), d.output()
    assert "vantrel_app" not in recorder, recorder


ASYNC = "&async_insert=1&wait_for_async_insert=1&async_insert_deduplicate=1&insert_deduplication_token="


@pytest.mark.parametrize("env, async_", [
    pytest.param({}, False, id="default"),
    pytest.param({"VANTREL_LOG_ASYNC_INSERT": "true"}, True, id="async"),
])
def test_the_log_posts_carry_the_async_settings_when_asked(daemons, recorder, env, async_):
    # The recorder answers every statement with no rows: the daemon serves
    # with no jobs, and its stop ships what it logged.
    d = daemons(env=env).serving()
    d.stop()
    posts = [t for u, t in recorder.targets if u == "logs_vantrel_wo"]
    assert posts, d.output()
    for t in posts:
        assert (ASYNC in t) == async_, t
        assert "insert_deduplication_token=" in t, t
