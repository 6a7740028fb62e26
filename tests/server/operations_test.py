"""What an operator sees: the demo point warned about, refused beyond loopback without
--allow-demo-point, shown in /healthz and /metrics; an unreadable point named with its cause;
the JSON log; SIGHUP ignored; a stop delayed while /readyz says 503, losing no upload; a failed bind naming its address; the process metrics; and
none of the HTTP library's lines for a client that simply leaves."""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import tempfile
import time

import requests

from server_harness import POINT, SERVER, SOURCE_DIR, Server, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()
DEMO_WORDS = "public demo point"


def check(failures, condition, message):
    if not condition:
        fail(failures, message)
    return 1


def start_and_wait(arguments, seconds=10):
    """Runs the server until it says it listens or exits: (exit status or None, its standard error)."""
    log = tempfile.TemporaryFile()
    process = subprocess.Popen([SERVER] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + seconds
    while process.poll() is None and time.monotonic() < deadline:
        log.seek(0)
        if b"listening on" in log.read():
            break
        time.sleep(0.02)
    status = process.poll()
    if status is None:
        process.send_signal(signal.SIGTERM)
        process.wait(20)
    log.seek(0)
    return status, log.read().decode("utf-8", "replace")


def main():
    failures = []
    checked = 0
    directory = tempfile.mkdtemp(prefix="rizuzov-operations-")
    os.chmod(directory, 0o755)
    # A point that is not the demo one: the base point's u-coordinate, 9.
    other_point = os.path.join(directory, "other.hex")
    with open(other_point, "w") as f:
        f.write(" ".join(["09"] + ["00"] * 31) + "\n")

    # The demo point: a warning on start, still healthy, and the metric.
    with Server() as server:
        health = requests.get(server.url + "/healthz")
        metrics = requests.get(server.url + "/metrics").text
        checked += check(failures, health.status_code == 200 and DEMO_WORDS in health.text,
                         f"/healthz with the demo point: {health.status_code} {health.text!r}")
        checked += check(failures, "\nrizuzov_point_is_demo 1\n" in metrics, f"demo metric:\n{metrics}")
        warnings = [line for line in server.log_text().splitlines() if DEMO_WORDS in line]
        checked += check(failures, len(warnings) == 1 and warnings[0].startswith("rizuzov-server: warning: "),
                         f"start-up warning: {warnings}")
        # The process metrics Prometheus users expect, with values that make sense.
        for name, low, high in [("process_resident_memory_bytes", 1 << 20, 1 << 32),
                                ("process_open_fds", 3, 10000),
                                ("process_cpu_seconds_total", 0, 600),
                                ("process_start_time_seconds", time.time() - 600, time.time() + 1)]:
            found = re.search(r"^# TYPE " + name + r" (counter|gauge)\n" + name + r" ([0-9.e+]+)$", metrics, re.M)
            checked += check(failures, found and low <= float(found.group(2)) <= high, f"{name} in\n{metrics}")
        checked += check(failures, re.search(r'^rizuzov_build_info\{version="\d+\.\d+\.\d+"\} 1$', metrics, re.M),
                         f"build info:\n{metrics}")
    # The refusals add up as the manual page says: each ERR_SIZE answer is counted under its
    # status and once under too_large.
    with Server() as server:
        for path in ["/api/vali/json", "/api/v1/explain", "/api/vali/json"]:
            with socket.create_connection((server.host, server.port), timeout=10) as sock:
                sock.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: 4000000\r\nExpect: 100-continue\r\n\r\n".encode())
                answer = b""
                while b"ERR_SIZE" not in answer:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            checked += check(failures, b"ERR_SIZE" in answer, f"declared oversize to {path}: {answer!r}")
        metrics = requests.get(server.url + "/metrics").text
        answered = sum(int(n) for n in re.findall(r'^rizuzov_validations_total\{[^}]*status="ERR_SIZE"\} (\d+)$',
                                                  metrics, re.M))
        too_large = re.search(r'^rizuzov_rejected_requests_total\{cause="too_large"\} (\d+)$', metrics, re.M)
        checked += check(failures, answered == 3 and too_large and int(too_large.group(1)) == 3,
                         f"ERR_SIZE answers {answered}, too_large {too_large and too_large.group(1)}")
        # ... and ERR_REQUEST and ERR_UPLOAD under bad_request: not multipart, and a body that
        # ends before its closing boundary.
        requests.post(server.url + "/api/vali/json", data=b"AKZM", headers={"Content-Type": "text/plain"})
        requests.post(server.url + "/api/vali/json", headers={"Content-Type": "multipart/form-data; boundary=bnd"},
                      data=b'--bnd\r\nContent-Disposition: form-data; name="igcfile"; filename="x.igc"\r\n\r\n' + EXAMPLE)
        metrics = requests.get(server.url + "/metrics").text
        statuses = {status: int(n) for status, n in re.findall(
            r'^rizuzov_validations_total\{endpoint="/api/vali/json",[^}]*status="(\w+)"\} (\d+)$', metrics, re.M)}
        bad_request = re.search(r'^rizuzov_rejected_requests_total\{cause="bad_request"\} (\d+)$', metrics, re.M)
        checked += check(failures, statuses["ERR_REQUEST"] == 1 and statuses["ERR_UPLOAD"] == 1 and bad_request and
                         int(bad_request.group(1)) == 2, f"{statuses}, bad_request {bad_request and bad_request.group(1)}")
    with Server(point=other_point) as server:
        health = requests.get(server.url + "/healthz")
        metrics = requests.get(server.url + "/metrics").text
        checked += check(failures, health.status_code == 200 and health.text == "ok\n", f"/healthz: {health.text!r}")
        checked += check(failures, "\nrizuzov_point_is_demo 0\n" in metrics, f"no demo metric:\n{metrics}")
        checked += check(failures, DEMO_WORDS not in server.log_text(), f"warned without cause:\n{server.log_text()}")

    # Beyond loopback the demo point needs --allow-demo-point; other points do not.
    cases = [
        ("demo on every address", ["--listen", "0.0.0.0:0", "--point", POINT], 1),
        ("demo on every address, allowed", ["--listen=0.0.0.0:0", "--point", POINT, "--allow-demo-point"], None),
        ("demo on IPv6 every address", ["--listen", "[::]:0", "--point", POINT], 1),
        ("demo on 127.0.0.2", ["--listen", "127.0.0.2:0", "--point", POINT], None),
        ("another point on every address", ["--listen", "0.0.0.0:0", "--point", other_point], None),
    ]
    for name, arguments, expected in cases:
        status, log = start_and_wait(arguments)
        checked += check(failures, status == expected and (expected is None or "--allow-demo-point" in log),
                         f"{name}: exit {status}, expected {expected}:\n{log}")

    # The point is read per request: a point file replaced by the demo point later is refused
    # beyond loopback as it is at the start, and /healthz and /readyz say so.
    replaced = os.path.join(directory, "replaced.hex")
    with open(other_point) as source, open(replaced, "w") as f:
        f.write(source.read())
    with Server(point=replaced, address="0.0.0.0") as server:
        before = requests.get(server.url + "/readyz")
        checked += check(failures, before.status_code == 200, f"/readyz before: {before.status_code} {before.text!r}")
        with open(POINT) as source, open(replaced + ".new", "w") as f:
            f.write(source.read())
        os.rename(replaced + ".new", replaced)
        for path in ("/healthz", "/readyz"):
            r = requests.get(server.url + path)
            checked += check(failures, r.status_code == 503 and DEMO_WORDS in r.text and directory not in r.text,
                             f"{path} after the demo point came: {r.status_code} {r.text!r}")
        live = requests.get(server.url + "/livez")
        checked += check(failures, live.status_code == 200, f"/livez: {live.status_code}")
        answer = requests.post(server.url + "/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)}).json()
        checked += check(failures, answer["status"] == "ERR_SERVICE", f"validated with the demo point: {answer}")
        metrics = requests.get(server.url + "/metrics").text
        checked += check(failures, "\nrizuzov_point_usable 0\n" in metrics and "\nrizuzov_point_is_demo 1\n" in metrics,
                         f"the demo point refused, in the metrics:\n{metrics}")
    os.unlink(replaced)

    # An unreadable point names its cause: the image's user facing a root-owned 0600 file.
    unreadable = os.path.join(directory, "unreadable.hex")
    with open(POINT) as source, open(unreadable, "w") as f:
        f.write(source.read())
    os.chmod(unreadable, 0o600)
    if os.geteuid() == 0:
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    else:
        prefix = []
        os.chmod(unreadable, 0)
    with Server(point=unreadable, prefix=prefix) as server:
        health = requests.get(server.url + "/healthz")
        # Its cause in words; the path, public through a proxy, only in the log.
        checked += check(failures, health.status_code == 503 and "Permission denied" in health.text and
                         directory not in health.text and "/" not in health.text.split(":", 1)[1],
                         f"/healthz, unreadable point: {health.status_code} {health.text!r}")
        metrics = requests.get(server.url + "/metrics").text
        checked += check(failures, "\nrizuzov_point_usable 0\n" in metrics, "rizuzov_point_usable is not 0")
        checked += check(failures, unreadable in server.log_text(), f"the log lacks the path:\n{server.log_text()}")
        server.stop()
        start = server.log_text().splitlines()[0]
        checked += check(failures, "no usable verification point" in start and "Permission denied" in start,
                         f"start-up line: {start}")

    # JSON log: every line an object; the access lines with the text format's fields.
    with Server("--log-format", "json") as server:
        requests.post(server.url + "/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)}, data={"ref": "j\n1"})
        # A client that leaves mid-request: no line of the library's for it.
        with socket.create_connection((server.host, server.port)) as sock:
            sock.sendall(b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n")
        time.sleep(0.3)
        os.kill(server.process.pid, signal.SIGHUP)
        time.sleep(0.3)
        after_hup = requests.get(server.url + "/healthz")
        checked += check(failures, after_hup.status_code == 200, f"after SIGHUP: {after_hup.status_code}")
        status = server.stop()
        checked += check(failures, status == 0, f"exit status after SIGHUP then SIGTERM: {status}")
        objects = []
        for line in server.log_text().splitlines():
            try:
                objects.append(json.loads(line))
            except ValueError:
                fail(failures, f"not a JSON line: {line!r}")
        access = [o for o in objects if o.get("path") == "/api/vali/json" and o.get("status") == "IGC_PASSED"]
        checked += check(failures, len(access) == 1 and access[0]["ref"] == "j\n1" and
                         access[0]["address"] == "127.0.0.1" and access[0]["http_status"] == 200 and
                         set(access[0]) == {"time", "address", "method", "path", "http_status", "status", "bytes",
                                            "duration_ms", "ref"}, f"access object: {access}")
        health_lines = [o for o in objects if o.get("path") == "/healthz"]
        checked += check(failures, len(health_lines) == 1 and health_lines[0]["status"] is None and
                         health_lines[0]["ref"] is None and health_lines[0]["http_status"] == 200,
                         f"a line off the API: {health_lines}")
        messages = [o.get("message", "") for o in objects]
        checked += check(failures, "SIGHUP: ignored" in messages, f"SIGHUP not logged: {messages}")
        checked += check(failures, not any("libmicrohttpd" in m for m in messages),
                         f"the library's lines for a client that left: {messages}")

    # A rolling update: SIGTERM mid-loop with --shutdown-delay. Until the delay ends the server
    # goes on accepting and answering (each answer closing its connection) while /readyz says
    # 503: a loop of uploads that stops within the delay, as a load balancer does once the
    # endpoints change, loses no request. Then the listener closes and the process exits 0.
    with Server("--shutdown-delay", "3") as server:
        answers = []
        errors = []
        session = requests.Session()  # one kept-alive connection beside the fresh ones
        signalled = None
        while signalled is None or time.monotonic() < signalled + 2:
            if signalled is None and len(answers) >= 5:
                os.kill(server.process.pid, signal.SIGTERM)
                signalled = time.monotonic()
            for client in (requests, session):
                try:
                    r = client.post(server.url + "/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)}, timeout=10)
                    answers.append((r.status_code, r.json()["status"], r.headers.get("Connection"), signalled is not None))
                except (requests.RequestException, ValueError) as e:
                    errors.append(repr(e))
        ready = requests.get(server.url + "/readyz")
        live = requests.get(server.url + "/livez")
        health = requests.get(server.url + "/healthz")
        after_signal = [a for a in answers if a[3]]
        checked += check(failures, not errors and all(a[:2] == (200, "IGC_PASSED") for a in answers) and
                         len(after_signal) >= 4, f"uploads around SIGTERM: {len(answers)} answers, errors {errors[:3]}")
        checked += check(failures, all(a[2] == "close" for a in after_signal),
                         f"answers after SIGTERM keep their connection: {after_signal[:4]}")
        checked += check(failures, ready.status_code == 503 and live.status_code == 200 and health.status_code == 200,
                         f"during the delay: /readyz {ready.status_code}, /livez {live.status_code}, "
                         f"/healthz {health.status_code}")
        status = server.process.wait(20)
        checked += check(failures, status == 0 and time.monotonic() >= signalled + 3,
                         f"exit {status} {time.monotonic() - signalled:.1f} s after SIGTERM")
        checked += check(failures, "not ready; accepting for 3 s more" in server.log_text(), server.log_text()[-2000:])

    # A port in use: the message names the address asked for and the system's reason.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        address = f"127.0.0.1:{taken.getsockname()[1]}"
        status, log = start_and_wait(["--listen", address, "--point", other_point])
    checked += check(failures, status == 1 and f"{address}: cannot listen on it: Address already in use\n" in log and
                     "port 0" not in log, f"bind failure: {status}\n{log}")

    os.unlink(other_point)
    os.unlink(unreadable)
    os.rmdir(directory)
    finish(failures, checked)


main()
