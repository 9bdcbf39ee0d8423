"""The Windows programs under wine, as a user meets them: `vantrel.exe`'s
own commands, and `vantrel.exe` beside `vantrel-store.exe` sweeping a job
added through the panel's API from Linux, then stopped with an interrupt.

Run by ctest inside a network namespace of its own (the store takes
127.0.0.1:8123 and the daemon 7789). Wine's sockets are made by its server
process, so the programs run in a wine prefix of their own whose server
starts here, inside the namespace: the prefix of `scripts/test windows`
has its server outside. The fixtures are made from the Linux side; every
wait is for a state (a console line, a run's row), bounded only so that a
broken program fails the test instead of hanging it.
"""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "daemon"))
sys.path.insert(0, str(ROOT / "tests" / "conformance"))

from backends import PASSWORDS  # noqa: E402
from harness import Api, files_left, files_make, wait_until  # noqa: E402

WINE = os.environ.get("VANTREL_WINE", "wine64")
VANTREL = os.environ["VANTREL_EXE"]
STORE = os.environ["VANTREL_STORE_EXE"]

ENV = {
    "VANTREL_DB_PASSWORD": PASSWORDS["vantrel_app"],
    "VANTREL_LOGS_WO_PASSWORD": PASSWORDS["logs_vantrel_wo"],
    "VANTREL_LOGS_RO_PASSWORD": PASSWORDS["logs_vantrel_ro"],
}

# Generous bounds for a loaded machine: reaching one is a failure, never
# part of the outcome.
START_LIMIT = 300
RUN_LIMIT = 300


def setUpModule():
    base = os.environ.get("WINEPREFIX") or str(Path(VANTREL).parent / "wineprefix")
    prefix = Path(base + "-smoke")
    prefix.mkdir(parents=True, exist_ok=True)
    os.environ["WINEPREFIX"] = str(prefix)
    # Started here, the prefix's server and wine's own background programs
    # belong to this namespace; their output goes nowhere, or they would
    # hold the test's pipes open.
    subprocess.run([WINE, "wineboot"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=START_LIMIT, check=True)


def tearDownModule():
    server = Path(WINE).parent / "wineserver"
    subprocess.run([str(server) if server.exists() else "wineserver", "-k"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=START_LIMIT)


def windows_path(p: Path) -> str:
    """A Linux path as wine's Z: drive shows it."""
    return "Z:" + str(p).replace("/", "\\")


def run(*args, cwd=None, text=True):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTREL_")}
    return subprocess.run([WINE, *args], capture_output=True, text=text, errors="replace" if text else None,
                          cwd=cwd, env=env, stdin=subprocess.DEVNULL, timeout=START_LIMIT)


class Console:
    """A program under wine with its standard output read line by line."""

    def __init__(self, args, cwd: Path):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTREL_")}
        env.update(ENV)
        self.lines = []
        self.cond = threading.Condition()
        self.err_path = cwd / (Path(args[0]).stem + ".err")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([WINE, *args], cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the end of the output
            self.cond.notify_all()
        self.proc.stdout.close()

    def output(self) -> str:
        with self.cond:
            out = "\n".join(line for line in self.lines if line is not None)
        return f"--- stdout\n{out[-6000:]}\n--- stderr\n{self.err_path.read_text(errors='replace')[-3000:]}"

    def line_with(self, text: str) -> str:
        """Waits for the first console line that holds `text`."""
        def found():
            for line in self.lines:
                if line is None:
                    return "ended"
                if text in line:
                    return line
            return None
        with self.cond:
            got = self.cond.wait_for(found, timeout=START_LIMIT)
        if got is None or got == "ended":
            raise AssertionError(f"no line with {text!r}:\n{self.output()}")
        return got

    def interrupt_and_wait(self) -> int:
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=START_LIMIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Commands(unittest.TestCase):
    def test_version_and_completion(self):
        v = run(VANTREL, "version")
        self.assertEqual(v.returncode, 0, v.stderr)
        self.assertRegex(v.stdout, r"^v\d+\.\d+\.\d+")
        # Read as bytes: a carriage return before a line feed would be taken
        # by bash as part of the line.
        c = run(VANTREL, "completion", text=False)
        self.assertEqual(c.returncode, 0, c.stderr)
        self.assertIn(b"complete -F _vantrel vantrel\n", c.stdout)
        self.assertNotIn(b"\r", c.stdout)


class DaemonAndStore(unittest.TestCase):
    def test_a_job_is_added_swept_and_the_daemon_stops_on_an_interrupt(self):
        with tempfile.TemporaryDirectory(prefix="vantrel-win-") as tmp:
            work = Path(tmp)
            store = Console([STORE, "--listen", "127.0.0.1:8123", "--data", windows_path(work / "store"),
                             "--no-color"], work)
            daemon = None
            try:
                store.line_with("store serving")
                daemon = Console([VANTREL, "--no-color"], work)
                daemon.line_with("serving the control panel")

                top = work / "downloads"
                old = files_make(top, 12, days=60, prefix="o", per_dir=6, size=10)
                new = files_make(top, 5, days=0, prefix="n", per_dir=5, size=10)
                # The token the daemon made in the user's local application
                # data, as `vantrel url` gives it to the same user.
                url = run(VANTREL, "url", "--token", cwd=work)
                self.assertEqual(url.returncode, 0, url.stderr)
                self.assertEqual(Api(7789).get("/api/jobs")[0], 401)
                api = Api(7789, token=url.stdout.strip())
                path = api.ok("POST", "/api/add", {"path": windows_path(top)})["path"]
                api.ok("POST", "/api/settings", {"path": path, "settings": {"delete_after": "P7D"}})
                api.ok("POST", "/api/enabled", {"path": path, "enabled": True})
                asked = api.ok("POST", "/api/sweep", {"path": path})["run"]["id"]

                def swept():
                    runs = api.runs(path)
                    done = [r for r in runs if r["state"] in ("done", "failed")]
                    return runs if any(r["id"] == asked for r in done) and len(done) == len(runs) else None
                runs = wait_until("the sweep's run to finish", swept, RUN_LIMIT, 0.2)
                self.assertTrue(all(r["state"] == "done" and r["error"] == "" for r in runs), runs)
                self.assertEqual(sum(r["tally"]["deleted"] for r in runs), len(old), runs)
                self.assertEqual(files_left(top), {str(p) for p in new})

                # One scrape of the metrics with the token: the sweeps' count
                # and the process's own figures from its Win32 calls.
                status, headers, text = api.request("GET", "/metrics")
                self.assertEqual((status, headers["content-type"]),
                                 (200, "text/plain; version=0.0.4; charset=utf-8"), text)
                deleted = sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
                              if line.startswith("vantrel_files_deleted_total{"))
                self.assertEqual(deleted, len(old), text)
                for family in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                               "process_open_fds", "process_start_time_seconds"):
                    self.assertRegex(text, rf"\n{family} [0-9.e+]+\n")

                # wine turns a SIGINT of its process into the console's Ctrl-C.
                status = daemon.interrupt_and_wait()
                self.assertEqual(status, 0, daemon.output())
                daemon.line_with("daemon stopped")
                self.assertEqual(store.interrupt_and_wait(), 0, store.output())
                store.line_with("store stopped")
            finally:
                if daemon is not None:
                    daemon.kill()
                store.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
