"""A legitimate upload's latency beside slow clients, against the same upload with the server
otherwise idle, in one run: rizuzov-server with its default limits on a free loopback port;
uploads one at a time (a new connection each, as a pilot's browser or a script sends them),
alone, then for SECONDS beside COUNT connections from 20 loopback addresses that never finish
their headers, alone, beside COUNT that declare a 3 MB upload and send a byte every 5 s (both
reconnecting whenever the server closes one: bench/slow_connections.py), alone again. The
ratio is against the median of all the uploads made alone.

Usage: python3 bench/slow_clients_latency.py BUILD_DIR [COUNT] [SECONDS]"""

import http.client
import os
import re
import statistics
from collections import Counter
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
BOUNDARY = "benchlatencyboundary"


def body_of(content):
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="igcfile"; filename="flight.igc"\r\n\r\n'.encode()
            + content + f"\r\n--{BOUNDARY}--\r\n".encode())


def upload(port, body):
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("POST", "/api/vali/json", body,
                           {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}", "Connection": "close"})
        response = connection.getresponse()
        answer = response.read()
        status = re.search(rb'"status":"([A-Z_]+)"', answer)
        status = status.group(1).decode() if status else f"HTTP {response.status}"
    except OSError as error:
        status = type(error).__name__
    connection.close()
    return time.monotonic() - started, status


def measure(port, uploads, until=None):
    """Uploads each body in turn (for `until` seconds at least): latencies by name, statuses."""
    times = {name: [] for name in uploads}
    statuses = Counter()
    rounds = 0
    while rounds < 20 or (until is not None and time.monotonic() < until):
        for name, body in uploads.items():
            elapsed, status = upload(port, body)
            times[name].append(elapsed)
            statuses[status] += 1
        rounds += 1
    return times, statuses


def summary(times):
    ordered = sorted(times)
    return statistics.median(ordered), ordered[int(0.9 * (len(ordered) - 1))]


def main():
    with tempfile.TemporaryDirectory() as work:
        big = os.path.join(work, "big.igc")
        subprocess.run([sys.executable, os.path.join(root, "bench", "make_flight.py"), big, "1000000"], check=True)
        uploads = {
            "24 KB example": body_of(open(os.path.join(root, "examples", "xctrack-2020-09-04.igc"), "rb").read()),
            "1 MB flight": body_of(open(big, "rb").read()),
        }
        log = open(os.path.join(work, "server.log"), "w+")
        server = subprocess.Popen([os.path.join(build, "rizuzov-server"), "--listen", "127.0.0.1:0",
                                   "--point", os.path.join(root, "config", "demo_verification_point.hex")],
                                  stderr=log, stdout=subprocess.DEVNULL)
        try:
            port = None
            while port is None:
                time.sleep(0.05)
                log.seek(0)
                match = re.search(r"listening on \S+:(\d+)", log.read())
                port = int(match.group(1)) if match else None
            measure(port, uploads, time.monotonic() + 2)  # warm-up, not counted
            results = {"alone": measure(port, uploads, time.monotonic() + seconds / 2)}
            for mode in ("headers", "body"):
                attacker = subprocess.Popen([sys.executable, os.path.join(root, "bench", "slow_connections.py"),
                                             "127.0.0.1", str(port), str(count), str(seconds + 5), mode, "20"],
                                            stdout=subprocess.PIPE, text=True)
                print(attacker.stdout.readline().strip(), flush=True)
                results[f"beside {count} slow {mode}"] = measure(port, uploads, time.monotonic() + seconds)
                attacker.wait()
                print(attacker.stdout.read().strip(), flush=True)
                results[f"alone after {mode}"] = measure(port, uploads, time.monotonic() + seconds / 2)
            metrics = http.client.HTTPConnection("127.0.0.1", port)
            metrics.request("GET", "/metrics")
            timeouts = re.search(rb'cause="timeout"\} (\d+)', metrics.getresponse().read()).group(1).decode()
        finally:
            server.terminate()
            server.wait()
        # Against the median of every upload made alone, before and after each load.
        alone = {name: summary([t for phase, (times, _) in results.items() if phase.startswith("alone")
                                for t in times[name]])[0] for name in uploads}
        for phase, (times, statuses) in results.items():
            for name, latencies in times.items():
                median, p90 = summary(latencies)
                print(f"{phase:28} {name:14} {len(latencies):4} uploads  median {median * 1000:7.2f} ms"
                      f"  p90 {p90 * 1000:7.2f} ms  {median / alone[name]:5.2f}x alone")
            print(f"{'':28} answers: {dict(sorted(statuses.items()))}")
        print(f"connections the server closed for time: {timeouts}")


main()
