"""Two pilots' uploads beside slow clients, against the same uploads with the server otherwise
idle, in one run: rizuzov-server with its default limits but --max-connections-per-ip 256 (so
that 5,000 attackers from 20 addresses each stay under their address's cap) on a free loopback
port. The quick pilot uploads the 24 KB example again and again, a new connection each (as a
browser or a script sends them); the slow pilot sends a 444 KB flight at 20 KB/s. Both alone,
then for each COUNT and each shape of attack (headers never finished, refused bodies held
open, a burst then silence, a byte every few seconds: bench/slow_connections.py, from 20
loopback addresses, reconnecting whenever the server closes one) beside it; the whole round
ROUNDS times. A phase meets the goal when every answer is a verdict, the quick upload's median
is within 2x its time alone (or 20 ms), the slow one within 1.5x, and the server's RSS stays
under 64 MB. The server's peak RSS is read for each phase
(reset before it through /proc/PID/clear_refs) and over the whole run.

Usage: python3 bench/slow_clients_latency.py BUILD_DIR [COUNTS] [ROUNDS] [SHAPES]
(COUNTS: comma-separated, default 1000,5000; ROUNDS default 2; SHAPES: comma-separated, default all)
Environment: CPUS, processors for everything (the server, the attackers, the pilots; as
taskset -c takes them); SERVER_ARGS, options added to the server's (such as --upload-memory 32)."""

import http.client
import os
import re
import resource
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1]
counts = [int(c) for c in (sys.argv[2] if len(sys.argv) > 2 else "1000,5000").split(",")]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
SHAPES = tuple(sys.argv[4].split(",")) if len(sys.argv) > 4 else ("headers", "refused", "burst", "trickle")
BOUNDARY = "benchlatencyboundary"
SLOW_SIZE = 444_000
SLOW_RATE = 20_000  # bytes per second
VERDICTS = ("IGC_PASSED", "IGC_FAILED")


def body_of(content, name="flight.igc"):
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="igcfile"; filename="{name}"\r\n\r\n'.encode()
            + content + f"\r\n--{BOUNDARY}--\r\n".encode())


def status_of(answer, http_status):
    status = re.search(rb'"status":"([A-Z_]+)"', answer)
    return status.group(1).decode() if status else f"HTTP {http_status}"


def quick_upload(port, body):
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("POST", "/api/vali/json", body,
                           {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}", "Connection": "close"})
        response = connection.getresponse()
        status = status_of(response.read(), response.status)
    except OSError as error:
        status = type(error).__name__
    connection.close()
    return time.monotonic() - started, status


def slow_upload(port, body):
    """The body in 2,000-byte pieces at SLOW_RATE: seconds to the answer, status."""
    started = time.monotonic()
    head = (f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(head)
            piece = 2000
            for at in range(0, len(body), piece):
                s.sendall(body[at:at + piece])
                pause = started + (at + piece) / SLOW_RATE - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = status_of(data, data[9:12].decode(errors="replace") if data else "none")
    except OSError as error:
        status = type(error).__name__
    return time.monotonic() - started, status


def phase(port, quick_body, slow_body):
    """The slow pilot once, the quick pilot in a loop meanwhile: quick times, slow time, statuses."""
    statuses = Counter()
    slow = {}

    def slow_pilot():
        slow["time"], status = slow_upload(port, slow_body)
        statuses[status] += 1

    pilot = threading.Thread(target=slow_pilot)
    pilot.start()
    quick = []
    while pilot.is_alive() or len(quick) < 20:
        elapsed, status = quick_upload(port, quick_body)
        quick.append(elapsed)
        statuses[status] += 1
    pilot.join()
    return quick, slow["time"], statuses


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1)) / 1024


def reset_peak_rss(pid):
    """Starts the peak over from the RSS now (Linux 4.0 and later)."""
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")


def measured_phase(pid, port, quick_body, slow_body):
    """A phase, and the server's peak RSS over it."""
    reset_peak_rss(pid)
    quick, slow, statuses = phase(port, quick_body, slow_body)
    return quick, slow, statuses, peak_rss_mb(pid)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def main():
    if os.environ.get("CPUS"):
        os.sched_setaffinity(0, parse_cpus(os.environ["CPUS"]))  # inherited by the server and the attackers
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the server inherits it
    with tempfile.TemporaryDirectory() as work:
        slow_file = os.path.join(work, "slow.igc")
        subprocess.run([sys.executable, os.path.join(root, "bench", "make_flight.py"), slow_file, str(SLOW_SIZE)],
                       check=True)
        quick_body = body_of(open(os.path.join(root, "examples", "xctrack-2020-09-04.igc"), "rb").read())
        slow_body = body_of(open(slow_file, "rb").read(), "slow.igc")
        log = open(os.path.join(work, "server.log"), "w+")
        server = subprocess.Popen([os.path.join(build, "rizuzov-server"), "--listen", "127.0.0.1:0",
                                   "--max-connections-per-ip", "256",
                                   "--point", os.path.join(root, "config", "demo_verification_point.hex"),
                                   *shlex.split(os.environ.get("SERVER_ARGS", ""))],
                                  stderr=log, stdout=subprocess.DEVNULL)
        results = []  # (round, name, quick times, slow time, statuses, peak RSS)
        try:
            port = None
            while port is None:
                time.sleep(0.05)
                log.seek(0)
                match = re.search(r"listening on \S+:(\d+)", log.read())
                port = int(match.group(1)) if match else None
            for _ in range(20):
                quick_upload(port, quick_body)  # warm-up, not counted
            for round_number in range(1, rounds + 1):
                results.append((round_number, "alone", *measured_phase(server.pid, port, quick_body, slow_body)))
                for count in counts:
                    for shape in SHAPES:
                        attacker = subprocess.Popen(
                            [sys.executable, os.path.join(root, "bench", "slow_connections.py"), "127.0.0.1", str(port),
                             str(count), "600", shape, "20"], stdout=subprocess.PIPE, text=True)
                        print(attacker.stdout.readline().strip(), flush=True)
                        results.append((round_number, f"beside {count} {shape}",
                                        *measured_phase(server.pid, port, quick_body, slow_body)))
                        attacker.terminate()
                        attacker.wait()
                        time.sleep(1)
        finally:
            server.terminate()
            server.wait()
        for round_number in range(1, rounds + 1):
            alone = [r for r in results if r[0] == round_number and r[1] == "alone"][0]
            quick_alone = statistics.median(alone[2])
            slow_alone = alone[3]
            quick_bound = max(2 * quick_alone, 0.020)
            print(f"round {round_number}: alone: quick median {quick_alone * 1000:.2f} ms, "
                  f"slow {slow_alone:.2f} s")
            for _, name, quick, slow, statuses, phase_rss in [r for r in results if r[0] == round_number]:
                ordered = sorted(quick)
                median = statistics.median(ordered)
                p90 = ordered[int(0.9 * (len(ordered) - 1))]
                verdicts = all(status in VERDICTS for status in statuses)
                goal = median <= quick_bound and slow <= 1.5 * slow_alone and verdicts and phase_rss < 64
                print(f"  {name:22} quick {len(quick):4}x median {median * 1000:7.2f} ms p90 {p90 * 1000:7.2f} ms "
                      f"({median / quick_alone:5.2f}x)  slow {slow:6.2f} s ({slow / slow_alone:4.2f}x)  "
                      f"RSS {phase_rss:5.1f} MB  {'met' if goal else 'MISSED'}  {dict(sorted(statuses.items()))}")
        print(f"server peak RSS over the run: {max(r[5] for r in results):.1f} MB")


main()
