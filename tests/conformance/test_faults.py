"""Faults of the store server process: a SIGKILL right after answered inserts
loses none of them, and a retry after the restart keeps no second copy; a
SIGTERM or SIGINT right after it listens, or while a client holds an idle
connection, stops it."""

import http.client
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from backends import PASSWORDS, StoreServer
from test_conformance import (JOBS, RUNS, SEARCH_SETTINGS, STORE_SETTINGS, HOST, job_row,
                              log_line, log_search_params, log_search_sql, run_row, rows)


def test_sigkill_after_answered_inserts_loses_nothing(tmp_path):
    data = tmp_path / "data"
    server = StoreServer(data).start()
    port = server.port
    for round_ in range(3):
        for k in range(10):
            n = round_ * 10 + k
            path = f"C:\\jobs\\{n:02}"
            assert server.post("vantrel_app", "vantrel", "INSERT INTO jobs FORMAT JSONEachRow", None,
                               STORE_SETTINGS,
                               json.dumps(job_row(path, True, f"2026-12-14T08:00:{n:02}Z")))[0] == 200
            assert server.post("vantrel_app", "vantrel", "INSERT INTO runs FORMAT JSONEachRow", None,
                               STORE_SETTINGS,
                               json.dumps(run_row(path, f"RUN{n:023}", "done",
                                                  f"2026-12-14T08:00:{n:02}Z")))[0] == 200
            batch = "\n".join(log_line(f"2026-12-14T08:{n:02}:{i:02}.000001Z", f"row {i}",
                                       {"dir": "C:\\logs", "run": f"RUN{n:023}"})
                              for i in range(50)) + "\n"
            assert server.post("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow",
                               None, None, batch)[0] == 200
        # Killed the moment the last insert is answered, then started again.
        server.kill()
        server = StoreServer(data, port=port).start()
        status, text = server.post("vantrel_app", "vantrel", JOBS, {"host": HOST}, STORE_SETTINGS)
        assert status == 200 and len(rows(text)) == (round_ + 1) * 10
        last = f"C:\\jobs\\{round_ * 10 + 9:02}"
        status, text = server.post("vantrel_app", "vantrel", RUNS,
                                   {"host": HOST, "path": last, "limit": "10"}, STORE_SETTINGS)
        assert status == 200 and [r["state"] for r in rows(text)] == ["done"]
        status, text = server.post("logs_vantrel_ro", "logs", log_search_sql("C:\\logs", "", 0),
                                   log_search_params("C:\\logs", "", 0, 5000), SEARCH_SETTINGS)
        assert status == 200 and len(rows(text)) == (round_ + 1) * 500
    server.stop()


def test_stop_signal_right_after_listening_stops_the_store(tmp_path):
    # The signal is sent the moment the port takes a connection: the server
    # has listened and is about to serve, or just serves. A stop lost in
    # between used to leave it running in about one start of eight, so
    # forty starts catch that with near certainty.
    server = StoreServer(tmp_path / "data")
    env = dict(os.environ)
    env.update({"VANTREL_DB_PASSWORD": PASSWORDS["vantrel_app"],
                "VANTREL_LOGS_WO_PASSWORD": PASSWORDS["logs_vantrel_wo"],
                "VANTREL_LOGS_RO_PASSWORD": PASSWORDS["logs_vantrel_ro"]})
    for round_ in range(40):
        sig = signal.SIGTERM if round_ % 2 == 0 else signal.SIGINT
        proc = subprocess.Popen(
            [str(server.binary), "--listen", f"127.0.0.1:{server.port}", "--data",
             str(server.data_dir), "--no-color", "--loglevel", "error"],
            env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
                break
            except OSError:
                pass
        proc.send_signal(sig)
        try:
            code = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail(f"{sig.name} right after listening did not stop the store (start {round_})")
        assert code == 0, (round_, code)


def test_retry_after_a_restart_keeps_one_copy(tmp_path):
    # The insert was committed, its answer lost; the store was killed and
    # started again before the client sent it once more.
    data = tmp_path / "data"
    server = StoreServer(data).start()
    batch = "\n".join(log_line(f"2026-12-14T09:00:{i:02}Z", f"row {i}", {"dir": "C:\\retry"})
                      for i in range(10)) + "\n"
    token = {"insert_deduplication_token": "chunk-1"}
    assert server.post("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", None,
                       token, batch)[0] == 200
    server.kill()
    server = StoreServer(data, port=server.port).start()
    assert server.post("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", None,
                       token, batch)[0] == 200
    status, text = server.post("logs_vantrel_ro", "logs", log_search_sql("C:\\retry", "", 0),
                               log_search_params("C:\\retry", "", 0, 100), SEARCH_SETTINGS)
    assert status == 200 and len(rows(text)) == 10
    server.stop()


def test_stop_signal_with_an_idle_connection_held_stops_the_store(tmp_path):
    server = StoreServer(tmp_path / "data").start()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        conn.request("GET", "/ping")
        answer = conn.getresponse()
        assert answer.status == 200 and answer.read() == b"Ok.\n"
        # The connection stays open, idle, while the store is asked to stop.
        server.proc.send_signal(signal.SIGTERM)
        try:
            code = server.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            pytest.fail("SIGTERM did not stop the store while a client held an idle connection")
        assert code == 0
    finally:
        conn.close()
