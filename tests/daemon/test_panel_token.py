"""Only the holder of the panel's token gets in: another account of the
machine is refused on every route and cannot have a directory cleaned that
it may not touch; `vantrel url` gives the owner the address with the token,
which outlives a restart; the token shows in no console line and no spooled
record."""

import json
import os
import shutil
import stat
import subprocess
import urllib.parse

import pytest

from harness import Api, files_left, files_make, spooled_lines

NOBODY = 65534

# Every route, as another account would try it.
ROUTES = [("GET", "/api/jobs"), ("GET", "/api/runs?path={dir}"), ("GET", "/api/logs"),
          ("POST", "/api/add"), ("POST", "/api/enabled"), ("POST", "/api/sweep"),
          ("POST", "/api/settings"), ("POST", "/api/remove"), ("POST", "/api/open"),
          ("POST", "/api/preview"), ("GET", "/"), ("GET", "/index.html"), ("HEAD", "/"),
          ("GET", "/?token={guess}")]

# Run as `nobody`: tries every route and prints what each answered.
TRY_ROUTES = r"""
import http.client, json, sys
port, directory, routes = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
out = []
for method, route in routes:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = json.dumps({"path": directory, "enabled": True, "settings": {"delete_after": "P1D"}})
    c.request(method, route, body=body if method == "POST" else None,
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    out.append([method, route, r.status, r.read().decode(errors="replace")])
    c.close()
print(json.dumps(out))
"""


def as_nobody(*argv, **kw):
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *argv],
                          capture_output=True, text=True, cwd="/", timeout=120, **kw)


# The system's own interpreter, which every account may run.
PYTHON = shutil.which("python3", path="/usr/bin:/bin") or "python3"


def accounts_switch(binary) -> str | None:
    """Why this run cannot act as another account, or None when it can."""
    if os.geteuid() != 0:
        return "the suite does not run as root, so it cannot run the daemon as root beside another account"
    if shutil.which("setpriv") is None:
        return "setpriv is missing (util-linux)"
    if as_nobody("true").returncode != 0:
        return "setpriv cannot switch to nobody here"
    for argv in ([PYTHON, "-c", "pass"], [str(binary), "version"]):
        if as_nobody(*argv).returncode != 0:
            return f"nobody may not run {argv[0]} here"
    return None


def url_command(daemon, *args):
    """`vantrel url` as the daemon's owner, with the daemon's configuration."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTREL_")}
    env["XDG_STATE_HOME"] = str(daemon.workdir / "state")
    return subprocess.run([str(daemon.binary), "--port", str(daemon.port), "url", *args], cwd=daemon.workdir,
                          env=env, capture_output=True, text=True, timeout=60)


def test_another_account_is_refused_everywhere_and_a_0700_directory_keeps_its_files(daemon, tmp_path):
    why = accounts_switch(daemon.binary)
    if why:
        pytest.skip(why)
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    os.chmod(private, 0o700)
    old = files_make(private, 3, days=40, per_dir=3)
    token = daemon.token()
    guess = "A" * len(token)
    routes = [[m, r.format(dir=urllib.parse.quote(str(private)), guess=guess)] for m, r in ROUTES]

    # The recipe: add, start; then the same after the owner added the job.
    for owned in (False, True):
        if owned:
            daemon.api().ok("POST", "/api/add", {"path": str(private)})
        got = as_nobody(PYTHON, "-c", TRY_ROUTES, str(daemon.port), str(private), json.dumps(routes))
        assert got.returncode == 0, got.stderr
        for method, route, status, body in json.loads(got.stdout):
            assert status == 401, (method, route, status, body)
            if route.startswith("/api/"):
                assert json.loads(body) == {
                    "error": "this panel needs its token: open the address that 'vantrel url' prints"}
            assert token not in body
        jobs = daemon.api().jobs()
        assert [(j["path"], j["enabled"]) for j in jobs] == ([(str(private), False)] if owned else [])
        if owned:
            assert daemon.api().runs(str(private)) == []
    assert files_left(private) == {str(p) for p in old}

    # Its own way to the token: the file is the daemon's account's alone,
    # and `vantrel url` says whose daemon it is, without the token.
    kept = daemon.workdir / "state" / "vantrel" / "panel-token"
    assert stat.S_IMODE(kept.stat().st_mode) == 0o600
    assert stat.S_IMODE(kept.parent.stat().st_mode) == 0o700
    assert as_nobody("cat", str(kept)).returncode != 0
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
           "XDG_STATE_HOME": str(daemon.workdir / "state")}
    url = as_nobody(str(daemon.binary), "url", env=env)
    assert url.returncode == 1, url
    assert "vantrel url" in url.stderr, url.stderr
    assert token not in url.stdout + url.stderr


def test_url_gives_the_owner_the_address_the_panel_takes_and_the_token_outlives_a_restart(daemons, backend):
    d = daemons().serving()
    token = d.token()
    assert len(token) == 43
    url = url_command(d)
    assert url.returncode == 0, url.stderr
    assert url.stdout == f"http://127.0.0.1:{d.port}/?token={token}\n"
    bare = url_command(d, "--token")
    assert (bare.returncode, bare.stdout) == (0, token + "\n")

    # The browser's way: the address trades the token for a cookie.
    anon = Api(d.port)
    status, headers, _ = anon.request("GET", "/?" + url.stdout.strip().split("?", 1)[1])
    assert status == 303 and headers["location"] == "/"
    cookie = headers["set-cookie"].split(";", 1)[0]
    assert token not in cookie
    assert anon.request("GET", "/", headers={"Cookie": cookie})[0] == 200
    assert anon.request("GET", "/api/jobs", headers={"Cookie": cookie})[:3:2] == (200, [])
    assert anon.request("GET", "/api/jobs")[0] == 401

    d.stop()
    d.start()
    d.serving()
    assert d.token() == token
    assert anon.request("GET", "/api/jobs", headers={"Cookie": cookie})[0] == 200
    assert url_command(d).stdout == url.stdout


def test_the_token_is_in_no_console_line_and_no_spooled_record(daemons, backend):
    d = daemons(args=("--no-color", "--loglevel", "dump"), env={"VANTREL_LOG_SHIP_DUMP": "true"}).serving()
    token = d.token()
    # With the store away, every record from here on waits in the spool.
    backend.stop()
    anon = Api(d.port)
    assert anon.request("GET", f"/?token={token}")[0] == 303
    assert anon.request("GET", f"/api/jobs?token={token}")[0] == 401
    assert anon.request("GET", "/api/jobs", headers={"Authorization": "Bearer " + token[:-1] + "x"})[0] == 401
    assert d.api().jobs() == []
    assert d.api().post("/api/add", {"path": str(d.workdir / "missing")})[0] == 400
    assert url_command(d).returncode == 0
    d.stop()

    spooled = [f for f in (d.workdir / "state").rglob("*") if f.is_file() and f.name != "panel-token"]
    # The records as the spool keeps them, compressed: read back as lines.
    lines = spooled_lines(d.workdir / "state" / "vantrel")
    assert any(b"request failed" in ln for ln in lines), "no record waits in the spool"
    assert not any(token.encode() in ln for ln in lines)
    for f in spooled + [d.out_path, d.err_path]:
        assert token.encode() not in f.read_bytes(), f
    assert "panel_token_set=false" in d.stdout()
    assert "vantrel url prints the address with the panel's token" in d.stdout()
