"""The pieces the daemon's end-to-end tests and its benchmark drive.

* The built `vantrel` as a child process in a directory of its own, with its
  passwords in the environment, and a small client of its panel API.
* The two stores it can run against, both on 127.0.0.1:8123, the base URL
  built into the program: the local store server (`vantrel-store`), and the
  ClickHouse engine (chdb) behind `ClickHouseEndpoint`, a threaded HTTP
  server answering the part of ClickHouse's HTTP interface the daemon uses.
* Trees of old and new files, and waiting for a condition.
"""

import gzip
import http.client
import http.server
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "conformance"))

from backends import PASSWORDS, ClickHouseEngine, StoreServer  # noqa: E402

# Where the daemon reaches its store: the build's default base URL.
STORE_HOST = "127.0.0.1"
STORE_PORT = 8123

PASSWORD_VARS = {
    "VANTREL_DB_PASSWORD": PASSWORDS["vantrel_app"],
    "VANTREL_LOGS_WO_PASSWORD": PASSWORDS["logs_vantrel_wo"],
    "VANTREL_LOGS_RO_PASSWORD": PASSWORDS["logs_vantrel_ro"],
}

DAY = 86400


class Failure(Exception):
    """A condition of the harness that the test cannot go on without."""


def binary(var: str, *candidates: str) -> Path:
    """A built program: from the environment variable, else the first of the
    candidate paths under the source tree that exists."""
    if os.environ.get(var):
        p = Path(os.environ[var])
        if not os.access(p, os.X_OK):
            raise Failure(f"{var}={p} is not an executable file")
        return p
    for c in candidates:
        p = ROOT / c
        if os.access(p, os.X_OK) and p.is_file():
            return p
    raise Failure(f"no built program: set {var} or build it into {candidates[0]}")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_holder(port: int) -> str:
    """The processes listening on the port, as far as this user may see."""
    try:
        out = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True,
                             text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return ""
    names = sorted(set(re.findall(r'\(\("([^"]+)",pid=(\d+)', out)))
    return ", ".join(f"{n} (pid {p})" for n, p in names)


def store_port_take():
    """Fails unless 127.0.0.1:8123 is free to listen on."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((STORE_HOST, STORE_PORT))
        except OSError as e:
            held = port_holder(STORE_PORT)
            raise Failure(
                f"port {STORE_PORT} is taken ({e}{', held by ' + held if held else ''}): the daemon "
                f"reaches its store at http://{STORE_HOST}:{STORE_PORT}, built in, so these tests "
                "need that port; stop what holds it (a scripts/run?) and run them again") from None


def wait_until(what: str, check, timeout: float = 30.0, interval: float = 0.05):
    """Calls check() until it gives a true value and gives that value;
    fails with `what` after the timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = check()
        if last:
            return last
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# --- the two stores ---------------------------------------------------------

class StoreBackend:
    """vantrel-store on 127.0.0.1:8123 with its data in one directory, which
    outlives a stop so that a start afterwards finds the same jobs."""
    name = "vantrel-store"

    def __init__(self, binary_path: Path, data_dir: Path):
        self.binary = binary_path
        self.data_dir = data_dir
        self.server = None

    def start(self):
        store_port_take()
        self.server = StoreServer(self.data_dir, binary=self.binary, port=STORE_PORT).start()
        return self

    def stop(self):
        if self.server:
            self.server.stop()
            self.server = None

    def query(self, user, database, query, params=None):
        return self.server.post(user, database, query, params)


def unescape_param(value: str) -> str:
    """A parameter value back from ClickHouse's escaped text form."""
    out, i = [], 0
    simple = {"t": "\t", "n": "\n", "r": "\r", "0": "\0", "b": "\b", "f": "\f", "a": "\a",
              "v": "\v"}
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            n = value[i + 1]
            out.append(simple.get(n, n))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


# What each user may do, as the grants of deploy/clickhouse/users.d give it:
# the database and, per statement kind, the tables.
GRANTS = {
    "vantrel_app": ("vantrel", {"SELECT": {"jobs", "runs"}, "INSERT": {"jobs", "runs"},
                                "DELETE": {"jobs"}}),
    "logs_vantrel_wo": ("logs", {"INSERT": {"vantrel"}}),
    "logs_vantrel_ro": ("logs", {"SELECT": {"vantrel"}}),
}

# Query keys of the HTTP interface that are not settings.
NOT_SETTINGS = {"database", "query", "query_id", "session_id", "default_format", "user",
                "password", "compress", "decompress"}


def statement_target(sql: str):
    """(kind, table) of a statement: SELECT/INSERT/DELETE and the table it
    names, or (None, None)."""
    m = re.match(r"\s*(SELECT|INSERT\s+INTO|DELETE\s+FROM)\b", sql, re.I)
    if not m:
        return None, None
    kind = m.group(1).split()[0].upper()
    if kind == "SELECT":
        t = re.search(r"\bFROM\s+([A-Za-z_][\w.]*)", sql, re.I)
    else:
        t = re.match(r"\s*\w+\s+\w+\s+([A-Za-z_][\w.]*)", sql)
    return kind, (t.group(1).split(".")[-1] if t else None)


class ClickHouseEndpoint:
    """The ClickHouse engine (chdb, deploy/clickhouse/schema.sql loaded)
    behind a threaded HTTP server that answers like a ClickHouse server: the
    statement in the `query` key or the body, `database`, `param_` values in
    their escaped form, every other key a setting, the user and key in
    X-ClickHouse-User and X-ClickHouse-Key, an insert's rows as the body
    after the statement, and refusals as "Code: N. DB::Exception: ..." with
    a status other than 200. Each user's password and grants are checked,
    and its profile applied (ClickHouseEngine). The engine runs in this
    process and takes one statement at a time."""
    name = "clickhouse"

    def __init__(self, engine: ClickHouseEngine):
        self.engine = engine
        self.lock = threading.Lock()
        self.httpd = None
        self.thread = None
        self.conns = set()  # open client connections; guarded by lock

    def truncate(self):
        with self.lock:
            for t in ("vantrel.jobs", "vantrel.runs", "logs.vantrel"):
                self.engine.session.query(f"TRUNCATE TABLE IF EXISTS {t}")

    def start(self):
        store_port_take()
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with endpoint.lock:
                    endpoint.conns.add(self.connection)

            def finish(self):
                with endpoint.lock:
                    endpoint.conns.discard(self.connection)
                super().finish()

            def answer(self, status, text):
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/plain; charset=UTF-8")
                self.send_header("Content-Length", str(len(data)))
                if status != 200:
                    m = re.match(r"Code: (\d+)\.", text)
                    if m:
                        self.send_header("X-ClickHouse-Exception-Code", m.group(1))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            def do_GET(self):
                if urllib.parse.urlsplit(self.path).path == "/ping":
                    return self.answer(200, "Ok.\n")
                return self.serve(b"")

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
                    try:
                        body = gzip.decompress(body)
                    except (OSError, EOFError) as e:
                        return self.answer(400, f"Code: 354. DB::Exception: cannot inflate the body: {e}\n")
                return self.serve(body)

            def serve(self, body: bytes):
                keys = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query,
                                             keep_blank_values=True)
                first = {k: v[0] for k, v in keys.items()}
                status, text = endpoint.answer(
                    self.headers.get("X-ClickHouse-User") or "default",
                    self.headers.get("X-ClickHouse-Key") or "", first, body.decode())
                self.answer(status, text)

        self.httpd = http.server.ThreadingHTTPServer((STORE_HOST, STORE_PORT), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        """Stops as a server process stops: the listener and every open
        connection (clients keep theirs alive between requests) close."""
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            with self.lock:
                for c in self.conns:
                    try:
                        c.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            self.thread.join()
            self.httpd = None

    def answer(self, user, key, keys, body):
        if user not in PASSWORDS or key != PASSWORDS[user]:
            return 401, (f"Code: 516. DB::Exception: {user}: Authentication failed: password is "
                         "incorrect, or there is no user with such name. (AUTHENTICATION_FAILED)\n")
        if "query" in keys:
            sql, data = keys["query"], body
        else:
            sql, data = body, ""
        database = keys.get("database", "default")
        kind, table = statement_target(sql)
        db, rights = GRANTS[user]
        # A statement of no kind the grants name goes to the engine, which
        # refuses it as a server does (a syntax error comes before rights).
        if kind is not None and (kind not in rights or table not in rights[kind] or database != db):
            return 403, (f"Code: 497. DB::Exception: {user}: Not enough privileges to run "
                         f"{kind or 'this statement'} on {database}.{table}. (ACCESS_DENIED)\n")
        params = {k[len("param_"):]: unescape_param(v) for k, v in keys.items()
                  if k.startswith("param_")}
        settings = {k: v for k, v in keys.items()
                    if k not in NOT_SETTINGS and not k.startswith("param_")}
        with self.lock:
            status, text = self.engine.post(user, database, sql, params, settings, data)
        if status != 200 and not text.startswith("Code:"):
            text = f"Code: 1001. DB::Exception: {text}"
        return status, text

    def query(self, user, database, query, params=None):
        with self.lock:
            return self.engine.post(user, database, query, params)


# --- the daemon -------------------------------------------------------------

class Daemon:
    """The built `vantrel` run as a user runs it, in its own working
    directory, its passwords in the environment (overridable per run), the
    panel on a port of its own; stdout and stderr go to files."""

    def __init__(self, binary_path: Path, workdir: Path, port: int | None = None,
                 env: dict | None = None, args=("--no-color",), port_flag: bool = True,
                 stop_at: str | None = None):
        """stop_at: a text of a console line; the first line that holds it
        stops the process with SIGSTOP before any later line is read (see
        start)."""
        self.binary = binary_path
        self.stop_at = stop_at
        self.stopped_at = threading.Event()
        self.port_flag = port_flag
        self.workdir = workdir
        self.port = free_port() if port is None else port
        self.env_over = env or {}
        self.args = list(args)
        self.proc = None
        self.runs = 0

    def start(self):
        self.workdir.mkdir(parents=True, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTREL_")}
        # The log spool lives in the state directory: one of the test's own,
        # kept across restarts of this daemon.
        env["XDG_STATE_HOME"] = str(self.workdir / "state")
        env.update(PASSWORD_VARS)
        env.update(self.env_over)
        self.runs += 1
        self.out_path = self.workdir / f"daemon-{self.runs}.out"
        self.err_path = self.workdir / f"daemon-{self.runs}.err"
        port = ["--port", str(self.port)] if self.port_flag else []
        argv = [str(self.binary), *port, *self.args]
        if self.stop_at is None:
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(argv, cwd=self.workdir, env=env, stdout=out,
                                             stderr=err, stdin=subprocess.DEVNULL)
            return self
        # The console goes through a pipe that this process copies to the
        # file line by line. The daemon writes each console line before it
        # goes on, so once the pipe is full it waits: between the line that
        # holds stop_at and the SIGSTOP it can do no more than a pipe's worth
        # of lines, however fast the machine is.
        self.stopped_at.clear()
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=self.workdir, env=env, stdout=subprocess.PIPE,
                                         stderr=err, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._copy, args=(self.proc, self.out_path), daemon=True).start()
        return self

    def _copy(self, proc, path):
        wanted = self.stop_at.encode()
        with open(path, "wb") as out:
            for line in iter(proc.stdout.readline, b""):
                if wanted and wanted in line:
                    proc.send_signal(signal.SIGSTOP)
                    wanted = None
                    self.stopped_at.set()
                out.write(line)
                out.flush()
        proc.stdout.close()

    def wait_stopped_at(self, timeout: float = 60.0):
        """Waits until the line of stop_at has stopped the process."""
        if not self.stopped_at.wait(timeout):
            raise AssertionError(f"no line with {self.stop_at!r} within {timeout:.0f} s:\n"
                                 f"{self.output()}")

    def serving(self, timeout: float = 30.0):
        """Starts and waits until the panel answers."""
        if self.proc is None:
            self.start()

        def up():
            if self.proc.poll() is not None:
                raise AssertionError(f"vantrel exited with {self.proc.returncode}:\n{self.output()}")
            try:
                return self.api().get("/api/jobs")[0] == 200
            except OSError:
                return False
        wait_until("the control panel to answer", up, timeout)
        return self

    def stdout(self) -> str:
        return self.out_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.err_path.read_text(errors="replace")

    def output(self) -> str:
        return f"--- stdout\n{self.stdout()[-6000:]}\n--- stderr\n{self.stderr()[-4000:]}"

    def token(self) -> str | None:
        """The panel's token: the one given in the environment, else the one
        the daemon keeps in its state directory (None before it made it).
        The daemon reads its file once, at its start: a file removed since
        (a test that removes the state directory) leaves the last one read."""
        if self.env_over.get("VANTREL_PANEL_TOKEN"):
            return self.env_over["VANTREL_PANEL_TOKEN"]
        state = Path(self.env_over.get("XDG_STATE_HOME", self.workdir / "state"))
        try:
            self._token_read = (state / "vantrel" / "panel-token").read_text().strip() or None
        except OSError:
            pass
        return getattr(self, "_token_read", None)

    def api(self):
        return Api(self.port, token=self.token)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout: float = 60.0) -> int:
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"vantrel did not exit within {timeout:.0f} s:\n{self.output()}")

    def stop(self):
        """SIGTERM and wait; SIGKILL if it does not end."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.send_signal(signal.SIGCONT)  # in case a test left it stopped
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Api:
    """One request per call to the panel; answers (status, headers, body),
    the body parsed as JSON when it is JSON. Each request carries the
    panel's token as a bearer: `token` is the token, or a function that
    gives it when asked (None: no token), unless the request's own headers
    hold an Authorization."""

    def __init__(self, port: int, host: str = "127.0.0.1", token=None):
        self.port = port
        self.host = host
        self.token = token

    def request(self, method, path, body=None, headers=None, query=None, timeout=30):
        if query:
            path += "?" + urllib.parse.urlencode(query)
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            data = body if isinstance(body, (bytes, type(None))) else \
                (body.encode() if isinstance(body, str) else json.dumps(body).encode())
            hdrs = dict(headers or {})
            token = self.token() if callable(self.token) else self.token
            if token and "Authorization" not in hdrs:
                hdrs["Authorization"] = f"Bearer {token}"
            conn.putrequest(method, path, skip_host="Host" in hdrs,
                            skip_accept_encoding=True)
            for k, v in hdrs.items():
                conn.putheader(k, v)
            if data is not None:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            r = conn.getresponse()
            raw = r.read()
            hs = {k.lower(): v for k, v in r.getheaders()}
            if hs.get("content-type", "").startswith("application/json"):
                return r.status, hs, json.loads(raw)
            return r.status, hs, raw.decode(errors="replace")
        finally:
            conn.close()

    def get(self, route, **query):
        s, _, b = self.request("GET", route, query=query or None)
        return s, b

    def post(self, route, body, headers=None):
        s, _, b = self.request("POST", route, body, headers)
        return s, b

    # The routes, each checked for success.
    def ok(self, method, route, body=None, **query):
        s, _, b = self.request(method, route, body, query=query or None)
        assert s == 200, f"{method} {route} answered {s}: {b}"
        return b

    def jobs(self):
        return self.ok("GET", "/api/jobs")

    def job(self, path):
        for j in self.jobs():
            if j["path"] == path:
                return j
        raise AssertionError(f"no job {path} in the job list")

    def runs(self, path):
        return self.ok("GET", "/api/runs", path=path)

    def run(self, path, run_id):
        for r in self.runs(path):
            if r["id"] == run_id:
                return r
        return None

    def logs_all(self, path, run="", page=5000):
        """Every record of the job (and run), newest first, paged with
        `before` as the panel pages: one microsecond past the oldest record
        read, so that records sharing that microsecond across a page's edge
        are all read; those read twice are dropped."""
        out, seen, before = [], set(), 0
        while True:
            q = {"path": path, "run": run, "limit": page}
            if before:
                q["before"] = before
            recs = self.ok("GET", "/api/logs", **q)
            fresh = 0
            for r in recs:
                key = json.dumps(r, sort_keys=True)
                if key not in seen:
                    seen.add(key)
                    out.append(r)
                    fresh += 1
            if len(recs) < page:
                return out
            if fresh == 0:
                raise AssertionError(f"more than {page} records share the microsecond {before - 1}")
            before = recs[-1]["_timestamp"] + 1


# --- trees ------------------------------------------------------------------

def two_signals_with_the_store_held(d, store) -> int:
    """Sends the held daemon `d` (stopped with SIGSTOP) SIGINT and then
    SIGTERM while its store's process is held too, so that the stopping
    daemon waits in a store request and both signals are pending, taken in
    order, SIGINT first. Answers the daemon's exit status."""
    store.send_signal(signal.SIGSTOP)
    try:
        d.signal(signal.SIGINT)
        d.signal(signal.SIGTERM)
        d.signal(signal.SIGCONT)
        return d.wait(60)
    finally:
        store.send_signal(signal.SIGCONT)


def iso_seconds(text: str) -> float:
    """An RFC 3339 instant of the API in seconds since the epoch, its
    fraction to the nanosecond."""
    m = re.match(r"^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", text)
    assert m, text
    whole = datetime.fromisoformat(m.group(1) + m.group(3).replace("Z", "+00:00")).timestamp()
    return whole + (int(m.group(2)) / 10 ** len(m.group(2)) if m.group(2) else 0)


def age(path: Path, days: float):
    t = time.time() - days * DAY
    os.utime(path, (t, t), follow_symlinks=False)


def files_make(root: Path, count: int, days: float, prefix: str = "f", per_dir: int = 500,
               size: int = 0) -> list[Path]:
    """`count` files below root, `per_dir` to a directory, aged `days`
    (access and modification time)."""
    made = []
    data = b"x" * size
    t = time.time() - days * DAY
    for i in range(count):
        d = root / f"{prefix}d{i // per_dir}"
        if i % per_dir == 0:
            d.mkdir(parents=True, exist_ok=True)
        p = d / f"{prefix}{i}"
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        if data:
            os.write(fd, data)
        os.close(fd)
        os.utime(p, (t, t))
        made.append(p)
    return made


def files_left(root: Path) -> set[str]:
    return {os.path.join(dp, f) for dp, _, fs in os.walk(root) for f in fs}


# The daemon spools chunks under the magic "NVRZ": a 24-byte header (magic,
# size, the lines' size, records, two checks) and a gzip member of lines.
# Earlier versions framed each record: CRC-32C under "NVRC", and before that
# zlib's CRC-32 under "NVRL", both still read.
MAGIC_CHUNK = 0x5A52564E
MAGIC = 0x4352564E
MAGIC_EARLIER = 0x4C52564E


def spooled_lines(spool) -> list[bytes]:
    """The lines of the records in the spool's segments, up to the first
    bytes that are no whole frame in each (their checks are left to the
    daemon, which reports what fails)."""
    out = []
    for seg in sorted(spool.glob("*.seg")):
        data = seg.read_bytes()
        pos = 0
        while pos + 12 <= len(data):
            magic, size, _ = struct.unpack_from("<III", data, pos)
            if magic == MAGIC_CHUNK:
                member = data[pos + 24:pos + 24 + size]
                if len(member) != size:
                    break
                out.extend(zlib.decompress(member, 16 + 15).splitlines())
                pos += 24 + size
                continue
            line = data[pos + 12:pos + 12 + size]
            if magic not in (MAGIC, MAGIC_EARLIER) or len(line) != size:
                break
            out.append(line)
            pos += 12 + size
    return out
