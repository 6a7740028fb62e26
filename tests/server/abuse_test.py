"""Hostile and broken clients, each in seconds: trickled headers and bodies are cut off at
their deadlines without slowing other clients, oversize bodies are refused without being
kept, malformed HTTP and multipart are answered or closed, a full server makes room, and
SIGTERM lets a request in flight finish while refusing new connections."""

import os
import re
import signal
import socket
import threading
import time

import requests

from server_harness import SOURCE_DIR, Server, answer_of, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()
BOUNDARY = "rizuzovtestboundary"


def multipart(fields, boundary=BOUNDARY):
    """fields: (disposition parameters, content) pairs, written as given."""
    body = b""
    for parameters, content in fields:
        body += f"--{boundary}\r\nContent-Disposition: form-data; {parameters}\r\n\r\n".encode() + content + b"\r\n"
    return body + f"--{boundary}--\r\n".encode()


def upload_head(length, path="/api/vali/json", boundary=BOUNDARY, extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()


def connect(server):
    return socket.create_connection((server.host, server.port), timeout=10)



def closed_within(sock, seconds, trickle=None):
    """True when the server ends the connection within `seconds`, sending `trickle` meanwhile."""
    deadline = time.monotonic() + seconds
    sock.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            if trickle:
                sock.send(trickle)
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False


def validate(url):
    started = time.monotonic()
    r = requests.post(url + "/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)}, timeout=10)
    return r.json()["status"], time.monotonic() - started


def slow_clients(failures):
    """Trickled headers and a trickled body: closed at their deadlines (2 s, 3 s); meanwhile
    others are answered as fast as ever."""
    checked = 0
    with Server("--header-timeout", "2", "--body-timeout", "3") as server:
        _, alone = validate(server.url)
        slow = []
        for _ in range(20):
            s = connect(server)
            s.send(b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        body = connect(server)
        body.send(upload_head(100000))
        results = []
        stop = threading.Event()

        def keep_trickling():
            while not stop.is_set():
                for s in slow:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                try:
                    body.send(b"-")
                except OSError:
                    pass
                time.sleep(0.3)

        trickler = threading.Thread(target=keep_trickling)
        trickler.start()
        for _ in range(20):
            results.append(validate(server.url))
        worst = max(seconds for _, seconds in results)
        checked += 1
        if any(status != "IGC_PASSED" for status, _ in results) or worst > max(0.5, 20 * alone):
            fail(failures, f"others beside slow clients: worst {worst:.3f} s (alone {alone:.3f} s), {results}")
        time.sleep(3.8)
        stop.set()
        trickler.join()
        for name, sockets, limit in (("trickled headers", slow, 1.0), ("trickled body", [body], 1.0)):
            checked += 1
            still_open = [s for s in sockets if not closed_within(s, limit)]
            if still_open:
                fail(failures, f"{name}: {len(still_open)} connection(s) still open after the deadline")
        metrics = requests.get(server.url + "/metrics").text
        checked += 1
        timeouts = int(re.search(r'cause="timeout"\} (\d+)', metrics).group(1))
        if timeouts != 21:
            fail(failures, f"timeouts counted: {timeouts}, expected 21")
    return checked


def oversize(failures):
    checked = 0
    with Server() as server:
        # A declared 2 GB body: refused from the headers alone, nothing of it read.
        s = connect(server)
        s.send(upload_head(2_000_000_000))
        answer = answer_of(s)
        checked += 1
        if answer is None or answer[0] != 200 or '"ERR_SIZE"' not in answer[1]:
            fail(failures, f"2 GB declared: {answer}")
        # A chunked body without a length: the connection is closed once it passes the limit.
        s = connect(server)
        s.send(f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
               "Transfer-Encoding: chunked\r\n\r\n".encode())
        start = f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="igcfile"; filename="big.igc"\r\n\r\nAKZM'.encode()
        s.send(b"%x\r\n%s\r\n" % (len(start), start))
        chunk = b"L" * 65536
        sent = 0
        try:
            while sent < 200_000_000:
                s.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        checked += 1
        if sent >= 200_000_000:
            fail(failures, "a 200 MB chunked body was read to the end")
        metrics = requests.get(server.url + "/metrics").text
        checked += 1
        if not re.search(r'cause="too_large"\} 2\n', metrics):
            fail(failures, f"too_large not counted twice:\n{metrics}")
        server.stop()
        # The log tells how much of the chunked body the server took: it reads and drops up to
        # eight times the limit, so that a client still sending can read the answer, then
        # closes; no more than that and one piece of the library's reads.
        taken = [int(m) for m in re.findall(r'"/api/vali/json" 413 ERR_SIZE (\d+)', server.log_text())]
        checked += 1
        if len(taken) != 1 or taken[0] > 8 * 3_000_000 + 65536:
            fail(failures, f"chunked body taken: {taken}\n{server.log_text()}")
    return checked


def malformed(failures):
    """Each answered with one of the statuses given (None: closed without an answer, after the
    body deadline where the server waits for more), and the server goes on."""
    name_part = 'name="igcfile"; filename="x.igc"'
    cases = [
        ("garbage request line", b"\x00\x01\x02 garbage\r\n\r\n", (400, None)),
        ("HTTP/9", b"GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n", (505, 400)),
        ("huge header", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n", (431, 413, 400)),
        ("no boundary parameter", b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\n"
                                  b"Content-Length: 4\r\n\r\nAKZM", (200,)),
        ("body without the boundary", upload_head(30) + b"x" * 30, (200,)),
        ("part without a name", upload_head(len(multipart([('filename="x.igc"', EXAMPLE)]))) +
         multipart([('filename="x.igc"', EXAMPLE)]), (200,)),
        ("boundary repeated, parts empty", upload_head(len(f"--{BOUNDARY}\r\n" * 50)) + f"--{BOUNDARY}\r\n".encode() * 50,
         (200,)),
        ("no closing boundary", upload_head(len(multipart([(name_part, EXAMPLE)])[:-30])) +
         multipart([(name_part, EXAMPLE)])[:-30], (200,)),
        ("huge part header", upload_head(len(multipart([(name_part + "; x=" + "a" * 200000, EXAMPLE)]))) +
         multipart([(name_part + "; x=" + "a" * 200000, EXAMPLE)]), (200,)),
        ("two files", upload_head(len(multipart([(name_part, EXAMPLE), (name_part, EXAMPLE)]))) +
         multipart([(name_part, EXAMPLE), (name_part, EXAMPLE)]), (200,)),
        ("content length larger than the body", upload_head(1000) + b"--" + BOUNDARY.encode(), (None,)),
    ]
    checked = 0
    with Server("--header-timeout", "2", "--body-timeout", "2") as server:
        for name, request, statuses in cases:
            s = connect(server)
            try:
                s.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = answer_of(s)
            s.close()
            checked += 1
            if answer is None and None not in statuses:
                fail(failures, f"{name}: closed without an answer")
            elif answer is not None and answer[0] not in statuses:
                fail(failures, f"{name}: {answer}")
            elif answer is not None and answer[0] == 200 and '"result":"ERROR"' not in answer[1]:
                fail(failures, f"{name}: {answer}")
            print(f"{name}: {answer[0] if answer else 'closed'} {answer[1][:80] if answer else ''}")
        checked += 1
        status, _ = validate(server.url)
        if status != "IGC_PASSED" or server.process.poll() is not None:
            fail(failures, f"after the malformed requests: {status}")
    return checked


def full(failures):
    """Past the connection cap the connections nearest their deadlines make room: a request
    is served, the oldest idle connections are closed and counted, the others stay open."""
    checked = 0
    with Server("--max-connections", "8", "--max-connections-per-ip", "100") as server:
        idle = []
        for _ in range(10):
            idle.append(connect(server))
            time.sleep(0.02)
        time.sleep(0.2)
        status, _ = validate(server.url)
        checked += 1
        if status != "IGC_PASSED":
            fail(failures, f"over the cap: {status}")
        closed = [i for i, s in enumerate(idle) if closed_within(s, 0.5)]
        checked += 1
        if closed != [0, 1, 2]:
            fail(failures, f"over the cap, closed to make room: {closed}, expected the three oldest")
        for s in idle:
            s.close()
        time.sleep(0.3)
        checked += 1
        if validate(server.url)[0] != "IGC_PASSED":
            fail(failures, "after the idle connections closed")
    return checked


def stop_in_flight(failures):
    """SIGTERM while an upload is half sent: it is answered, no new connection is accepted,
    and the server exits 0."""
    checked = 0
    with Server("--drain-timeout", "5") as server:
        body = multipart([('name="igcfile"; filename="x.igc"', EXAMPLE)])
        s = connect(server)
        s.sendall(upload_head(len(body)) + body[: len(body) // 2])
        time.sleep(0.3)
        server.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        checked += 1
        try:
            requests.get(server.url + "/healthz", timeout=2)
            fail(failures, "a new connection was served after SIGTERM")
        except requests.exceptions.ConnectionError:
            pass
        s.sendall(body[len(body) // 2:])
        answer = answer_of(s)
        checked += 1
        if answer is None or '"IGC_PASSED"' not in answer[1]:
            fail(failures, f"the request in flight: {answer}")
        checked += 1
        status = server.process.wait(10)
        if status != 0:
            fail(failures, f"exit status {status}")
    return checked


def main():
    failures = []
    checked = 0
    for part in (slow_clients, oversize, malformed, full, stop_in_flight):
        checked += part(failures)
    finish(failures, checked)


main()
