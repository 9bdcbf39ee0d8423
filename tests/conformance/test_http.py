"""The HTTP layer of vantrel-store, on the real server: a POST without a
length has an empty body (what `curl -X POST 'http://.../?query=...'` sends)
and is answered at once, and every refusal, those the HTTP layer makes
itself included, carries a ClickHouse exception text and code."""

import http.client
import urllib.parse

import pytest

from backends import PASSWORDS
from test_conformance import HOST, JOBS, log_line


def target(database, query, **more):
    keys = {"database": database, "query": query}
    keys.update(more)
    return "/?" + urllib.parse.urlencode(keys)


def login(user, password=None):
    return {"X-ClickHouse-User": user,
            "X-ClickHouse-Key": PASSWORDS[user] if password is None else password}


def ask(port, method, path, headers, declared=None, body=b""):
    """Sends the request as given, with a Content-Length only when `declared`
    is set; answers (status, exception code header, body). A server that
    waits for a body that never comes makes the read time out."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        if declared is not None:
            conn.putheader("Content-Length", str(declared))
        conn.endheaders()
        if body:
            conn.send(body)
        r = conn.getresponse()
        return r.status, r.getheader("X-ClickHouse-Exception-Code"), r.read().decode()
    finally:
        conn.close()


INSERT_LOGS = target("logs", "INSERT INTO vantrel FORMAT JSONEachRow")
READ_JOBS = target("vantrel", JOBS, param_host=HOST)
ROW = (log_line("2026-12-14T08:00:00Z", "with a length", {"dir": "X:/http"}) + "\n").encode()

# name, method, path, headers, declared length, body, status, code
CASES = [
    ("insert of nothing", "POST", INSERT_LOGS, login("logs_vantrel_wo"), None, b"", 200, None),
    ("select", "POST", READ_JOBS, login("vantrel_app"), None, b"", 200, None),
    ("insert of a row, with its length", "POST", INSERT_LOGS, login("logs_vantrel_wo"),
     len(ROW), ROW, 200, None),
    ("no statement at all", "POST", "/?database=vantrel", login("vantrel_app"), None, b"", 400, 62),
    ("wrong password", "POST", READ_JOBS, login("vantrel_app", "nope"), None, b"", 403, 516),
    ("POST to no route", "POST", "/nope", {}, None, b"", 404, 48),
    ("GET of no route", "GET", "/nope", {}, None, b"", 404, 48),
    ("unknown method", "BREW", "/", {}, None, b"", 400, 6),
]


@pytest.mark.parametrize("name,method,path,headers,declared,body,status,code", CASES,
                         ids=[c[0] for c in CASES])
def test_requests_without_a_length_and_http_refusals(store, name, method, path, headers, declared,
                                                     body, status, code):
    got_status, got_code, text = ask(store.port, method, path, headers, declared, body)
    assert got_status == status, f"{name}: {got_status} {text}"
    if code is None:
        assert (got_code, text) == (None, "")
    else:
        assert got_code == str(code), text
        assert text.startswith(f"Code: {code}. DB::Exception: ") and text.endswith(")\n"), text
