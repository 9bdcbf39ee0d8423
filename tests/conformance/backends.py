"""The two servers a scenario runs against, behind one interface.

`post(user, database, query, params, settings, body)` sends one request the
way the daemon does and answers (status, text):

* StoreServer: the vantrel-store program over HTTP. Keys form-encoded,
  parameter values escaped, the user and key in X-ClickHouse-* headers.
* ClickHouseEngine: the ClickHouse engine in process (chdb) with
  deploy/clickhouse/schema.sql loaded. There are no users there: the
  settings of each user's profile in deploy/clickhouse/users.d/vantrel.xml
  are applied per request instead, and the request's own settings after
  them, as a server does.
"""

import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCHEMA = ROOT / "deploy" / "clickhouse" / "schema.sql"
USERS_XML = ROOT / "deploy" / "clickhouse" / "users.d" / "vantrel.xml"

PASSWORDS = {
    "vantrel_app": "app-secret-1",
    "logs_vantrel_wo": "wo-secret-2",
    "logs_vantrel_ro": "ro-secret-3",
}


def escape_param(value: str) -> str:
    """A parameter value in ClickHouse's escaped text form, as the daemon
    sends it."""
    return (value.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


def find_store_binary() -> Path:
    env = os.environ.get("VANTREL_STORE_BIN")
    if env:
        return Path(env)
    for cand in sorted(ROOT.glob("build*/store/vantrel-store")) + \
            sorted(ROOT.glob("build*/*/store/vantrel-store")):
        if cand.is_file() and os.access(cand, os.X_OK):
            return cand
    raise RuntimeError(
        "vantrel-store not found: build it (target vantrel-store) or set VANTREL_STORE_BIN")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StoreServer:
    name = "vantrel-store"

    def __init__(self, data_dir: Path, binary: Path | None = None, port: int | None = None):
        self.binary = binary or find_store_binary()
        self.data_dir = data_dir
        self.port = port or free_port()
        self.proc = None

    def start(self):
        env = dict(os.environ)
        env.update({
            "VANTREL_DB_PASSWORD": PASSWORDS["vantrel_app"],
            "VANTREL_LOGS_WO_PASSWORD": PASSWORDS["logs_vantrel_wo"],
            "VANTREL_LOGS_RO_PASSWORD": PASSWORDS["logs_vantrel_ro"],
        })
        self.proc = subprocess.Popen(
            [str(self.binary), "--listen", f"127.0.0.1:{self.port}", "--data", str(self.data_dir),
             "--no-color", "--loglevel", "warn"],
            env=env, cwd=self.data_dir.parent, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("vantrel-store exited: " + self.proc.stderr.read().decode())
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/ping", timeout=1) as r:
                    if r.status == 200:
                        return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("vantrel-store did not answer within 10 s")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()

    def post(self, user, database, query, params=None, settings=None, body=None,
             password=None, method="POST"):
        keys = {"database": database, "query": query}
        keys.update(settings or {})
        for k, v in (params or {}).items():
            keys["param_" + k] = escape_param(v)
        url = f"http://127.0.0.1:{self.port}/?" + urllib.parse.urlencode(sorted(keys.items()))
        data = (body or "").encode() if method == "POST" else None
        req = urllib.request.Request(url, data=data, method=method)
        if user is not None:
            req.add_header("X-ClickHouse-User", user)
            req.add_header("X-ClickHouse-Key", PASSWORDS.get(user, "") if password is None else password)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()


def user_profiles() -> dict:
    """The settings of each user's profile, read from the users file."""
    import xml.etree.ElementTree as ET
    root = ET.parse(USERS_XML).getroot()
    out = {}
    for profile in root.find("profiles"):
        out[profile.tag] = {s.tag: s.text for s in profile if s.tag != "readonly"}
    return out


def schema_statements(path: Path = SCHEMA) -> list[str]:
    """The statements of a file of them, without their comments."""
    text = "\n".join(line for line in path.read_text().splitlines()
                     if not line.strip().startswith("--"))
    return [s.strip() for s in text.split(";") if s.strip()]


class ClickHouseEngine:
    name = "clickhouse"
    # The defaults every request starts from (those of a server without
    # profile settings), so that nothing leaks from one request to the next.
    DEFAULTS = {
        "date_time_input_format": "basic",
        "date_time_output_format": "simple",
        "output_format_json_quote_64bit_integers": "0",
    }

    def __init__(self, path: Path, statements: list[str] | None = None):
        from chdb import session
        self.session = session.Session(str(path))
        for stmt in schema_statements() if statements is None else statements:
            self.session.query(stmt)
        self.profiles = user_profiles()

    def close(self):
        self.session.close()

    def post(self, user, database, query, params=None, settings=None, body=None,
             password=None, method="POST"):
        settings_now = dict(self.DEFAULTS)
        settings_now.update(self.profiles.get(user, {}))
        settings_now.update(settings or {})
        try:
            self.session.query(f"USE {database}")
            for k, v in settings_now.items():
                if not re.fullmatch(r"[a-z0-9_]+", k) or not re.fullmatch(r"[a-z0-9_]+", v):
                    raise ValueError(f"bad setting {k}={v}")
                self.session.query(f"SET {k} = '{v}'")
            sql = query if not body else query + "\n" + body
            escaped = {k: escape_param(v) for k, v in (params or {}).items()}
            if escaped:
                res = self.session.query(sql, "JSONEachRow", params=escaped)
            else:
                res = self.session.query(sql, "JSONEachRow")
            return 200, res.bytes().decode()
        except Exception as e:  # the engine's refusal
            m = re.search(r"Code: (\d+)\.", str(e))
            return (400 if m else 500), str(e)
