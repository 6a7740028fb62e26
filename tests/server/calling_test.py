"""The clients of docs/operators.md's "Calling the service" (examples/clients/: Python requests,
Node's fetch, Go's net/http) against the server and against stand-ins for what goes wrong:
IGC_PASSED with the SHA-256 of the bytes sent is valid, IGC_FAILED invalid, and every other
status, an answer for other bytes or none, a time-out, a closed connection and an answer that
is no JSON object are "not checked"; ERR_SERVICE and 503 are tried again, with growing pauses,
and never taken for a verdict. The Go client is left out, with a note, where Go is missing.
"""

import glob
import gzip
import hashlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from server_harness import SOURCE_DIR, Server, fail, finish

CLIENTS = os.path.join(SOURCE_DIR, "examples", "clients")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc")
DOCTORED = os.path.join(SOURCE_DIR, "examples", "doctored-xctrack-2020-09-04.igc")
with open(EXAMPLE, "rb") as f:
    EXAMPLE_SHA256 = hashlib.sha256(f.read()).hexdigest()
PAUSE = 0.1  # VALIDATE_PAUSE: the first pause, doubled after each retry


def passed(sha256=EXAMPLE_SHA256):
    answer = {"result": "PASSED", "status": "IGC_PASSED", "msg": "Passed", "igc": "x.igc", "ref": "x.igc",
              "server": "stand-in"}
    if sha256 is not None:
        answer["sha256"] = sha256
    return 200, json.dumps(answer)


def error(status):
    return 200, json.dumps({"result": "ERROR", "status": status, "msg": "stand-in " + status})


# Path -> the answers a stand-in gives, in turn (the last one repeated).
SCRIPTS = {
    "/always-503": [(503, "busy")],
    "/503-then-pass": [(503, "busy"), (503, "busy"), passed()],
    "/service-then-pass": [error("ERR_SERVICE"), passed()],
    "/always-service": [error("ERR_SERVICE")],
    "/pass-other-bytes": [passed("0" * 64)],
    "/pass-no-sha256": [passed(None)],
    "/failed-nc": [(200, json.dumps({"result": "FAILED", "status": "IGC_FAILED_NC", "msg": "x"}))],
    "/not-json": [(200, "<html>oops</html>")],
    "/json-array": [(200, "[\"IGC_PASSED\"]")],
    "/http-500": [(500, json.dumps({"status": "IGC_PASSED", "sha256": EXAMPLE_SHA256}))],
}


class StandIn(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = {}  # path -> times of its requests
        self.lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with self.server.lock:
            times = self.server.requests.setdefault(self.path, [])
            times.append(time.monotonic())
            script = SCRIPTS[self.path]
            code, body = script[min(len(times), len(script)) - 1]
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def silent_listener(answer_nothing):
    """A loopback port that closes each connection at once, or reads and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            if answer_nothing:
                held.append(connection)
            else:
                connection.close()
    threading.Thread(target=serve, daemon=True).start()
    return listener, held


def clients(work):
    found = {"python requests": [sys.executable, os.path.join(CLIENTS, "validate.py")]}
    node = os.environ.get("RIZUZOV_NODE") or shutil.which("node")
    found["node fetch"] = [node or "node", os.path.join(CLIENTS, "validate.mjs")]
    go = os.environ.get("RIZUZOV_GO") or shutil.which("go")
    if go is None:
        print("note: no Go here (Debian: golang-go): the Go client is left out")
        return found
    program = os.path.join(work, "validate")
    # Its caches in the scratch folder: CI's root may have no writable home.
    environment = dict(os.environ, GOCACHE=os.path.join(work, "go-cache"), GOPATH=os.path.join(work, "go-path"))
    run = subprocess.run([go, "build", "-o", program, os.path.join(CLIENTS, "validate.go")],
                         capture_output=True, text=True, timeout=300, env=environment, cwd=work)
    if run.returncode != 0:
        raise SystemExit(f"go build failed: {run.stderr[-2000:]}")
    found["go net/http"] = [program]
    return found


def verdict_of(command, url, path, timeout=20):
    environment = dict(os.environ, VALIDATE_TIMEOUT="1", VALIDATE_PAUSE=str(PAUSE))
    run = subprocess.run(command + [url, path], capture_output=True, text=True, timeout=timeout, env=environment)
    prefix = path + ": "
    line = run.stdout.strip()
    if run.returncode != 0 or not line.startswith(prefix) or "\n" in line:
        return f"exit {run.returncode}: {run.stdout!r} {run.stderr[-500:]!r}"
    return line[len(prefix):].split(":")[0]


def main():
    failures = []
    checked = 0
    work = tempfile.mkdtemp(prefix="rizuzov-calling-")
    foreign = os.path.join(work, "other-maker.igc")
    with open(foreign, "wb") as f:
        f.write(b"AXYZ123\r\nB1101365206344N00006201WA0058800559000\r\n")
    packed = os.path.join(work, "flight.igc.gz")
    with open(EXAMPLE, "rb") as f, open(packed, "wb") as g:
        g.write(gzip.compress(f.read(), mtime=0))
    found = clients(work)
    stand_in = StandIn()
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    closing, _ = silent_listener(False)
    hanging, held = silent_listener(True)
    stand_url = f"http://127.0.0.1:{stand_in.server_address[1]}"
    with socket.socket() as unused:  # a port nothing listens on
        unused.bind(("127.0.0.1", 0))
        nowhere = f"http://127.0.0.1:{unused.getsockname()[1]}/"
    try:
        with Server() as server:
            api = server.url + "/api/vali/json"
            cases = [
                ("the example", api, EXAMPLE, "valid"),
                ("the doctored example", api, DOCTORED, "invalid"),
                ("no IGC file (ERR_FORMAT)", api, os.path.join(SOURCE_DIR, "README.md"), "not checked"),
                ("another maker (ERR_UNSUPPORTED)", api, foreign, "not checked"),
                # The service checked the unpacked flight, not the bytes the client keeps.
                ("a gzipped flight", api, packed, "not checked"),
                ("no such endpoint (404)", server.url + "/api/none", EXAMPLE, "not checked"),
                ("a closed connection", f"http://127.0.0.1:{closing.getsockname()[1]}/", EXAMPLE, "not checked"),
                ("no answer in time", f"http://127.0.0.1:{hanging.getsockname()[1]}/", EXAMPLE, "not checked"),
                ("nothing listening", nowhere, EXAMPLE, "not checked"),
            ]
            cases += [(path, stand_url + path, EXAMPLE, verdict) for path, verdict in (
                ("/always-503", "not checked"), ("/503-then-pass", "valid"),
                ("/service-then-pass", "valid"), ("/always-service", "not checked"),
                ("/pass-other-bytes", "not checked"), ("/pass-no-sha256", "not checked"),
                ("/failed-nc", "not checked"), ("/not-json", "not checked"),
                ("/json-array", "not checked"), ("/http-500", "not checked"))]
            # docs/operators.md shows the Python client as it is, and what the clients print.
            with open(os.path.join(SOURCE_DIR, "docs", "operators.md"), encoding="utf-8") as f:
                guide = f.read()
            with open(os.path.join(CLIENTS, "validate.py"), encoding="utf-8") as f:
                python_client = f.read()
            body = python_client[python_client.index("TIMEOUT = "):python_client.index("\n\ndef main():")].rstrip("\n")
            checked += 1
            if f"```python\n{body}\n```" not in guide:
                fail(failures, "docs/operators.md does not show examples/clients/validate.py as it is")
            examples = sorted(os.path.relpath(p, SOURCE_DIR) for p in
                              glob.glob(os.path.join(SOURCE_DIR, "examples", "*.igc")))
            for client, command in found.items():
                run = subprocess.run(command + [api] + examples, capture_output=True, text=True, timeout=60,
                                     cwd=SOURCE_DIR)
                checked += 1
                if f"```\n{run.stdout}```" not in guide:
                    fail(failures, f"{client}: docs/operators.md does not show what it prints:\n{run.stdout}")
            for client, command in found.items():
                stand_in.requests.clear()
                for name, url, path, expected in cases:
                    checked += 1
                    got = verdict_of(command, url, path)
                    if got != expected:
                        fail(failures, f"{client}, {name}: {got}, expected {expected}")
                # Tried again after ERR_SERVICE and 503, each pause longer than the one before.
                for path, count in (("/always-503", 4), ("/503-then-pass", 3), ("/service-then-pass", 2),
                                    ("/always-service", 4), ("/pass-other-bytes", 1), ("/http-500", 1)):
                    times = stand_in.requests.get(path, [])
                    pauses = [b - a for a, b in zip(times, times[1:])]
                    checked += 1
                    if len(times) != count:
                        fail(failures, f"{client}, {path}: {len(times)} requests, expected {count}")
                    elif any(p < PAUSE * 2 ** i * 0.9 for i, p in enumerate(pauses)):
                        fail(failures, f"{client}, {path}: pauses {pauses} do not grow from {PAUSE} s")
    finally:
        stand_in.shutdown()
        closing.close()
        hanging.close()
        for connection in held:
            connection.close()
        shutil.rmtree(work, ignore_errors=True)
    finish(failures, checked)


main()
