"""The limits on what arrives, each in seconds: upload memory counted as bytes arrive and a
trickled body closed early; many connections that never finish their headers, from twenty
addresses, neither delay nor refuse a legitimate upload, and the ones closed are counted and
logged; every refusal of a size or of a cap is an answer the common clients read (curl,
Python requests, Node's fetch, Go's net/http where Go is installed); a body framed two ways
is refused and nothing after it is served on that connection; the body and drain limits at
their bounds; the upload memory budget, silent bodies giving theirs back and an address's
share of it; the per-address cap's 2 s and its outright refusal at twice the cap."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import requests

from server_harness import SOURCE_DIR, Server, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()
BOUNDARY = "rizuzovlimitsboundary"
# Twenty sources: every 127.0.0.x is this machine's loopback.
SOURCES = [f"127.0.0.{i}" for i in range(2, 22)]


def connect(server, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect((server.host, server.port))
    return s


def upload_head(length, extra=""):
    return (f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()


def file_part(name="x.igc"):
    return f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="igcfile"; filename="{name}"\r\n\r\n'.encode()


def read_all(sock, seconds=5):
    """Everything the server sends until it closes (or `seconds` pass): bytes, closed?"""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except socket.timeout:
        return data, False
    except ConnectionResetError:
        return data, True


def validate(url, timeout=10):
    started = time.monotonic()
    r = requests.post(url + "/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)}, timeout=timeout)
    status = r.json()["status"] if r.status_code == 200 else f"HTTP {r.status_code}"
    return status, time.monotonic() - started


def timeouts_counted(server, expected=None):
    """The count of connections closed for time; waits a little for `expected`, since the
    server counts a connection once it has released it, after the client saw it end."""
    for _ in range(20):
        metrics = requests.get(server.url + "/metrics", timeout=5).text
        count = int(re.search(r'cause="timeout"\} (\d+)', metrics).group(1))
        if count == expected:
            break
        time.sleep(0.1)
    return count


def closed_within(sock, seconds):
    _, closed = read_all(sock, seconds)
    return closed


def check(failures, condition, message):
    if not condition:
        fail(failures, message)
    return 1


def declared_but_trickled(failures):
    """Twenty connections declaring uploads of up to 3 MB, then sending a few bytes: they hold
    no memory, so a legitimate upload beside them passes within the 4 MB budget (the first two
    alone declare 4,185,000 bytes of it); and the trickle falls behind the minimum rate, so each
    is closed after the header time, counted and logged, long before the body time."""
    checked = 0
    with Server("--upload-memory", "4", "--header-timeout", "1", "--body-timeout", "30",
                "--min-upload-rate", "1000") as server:
        holders = []
        for source, declared in zip(SOURCES, [3_065_000, 1_120_000] + [3_000_000] * 18):
            s = connect(server, source)
            s.sendall(upload_head(declared) + file_part())
            holders.append(s)
        time.sleep(0.3)
        status, _ = validate(server.url)
        checked += check(failures, status == "IGC_PASSED", f"beside 20 declared 3 MB uploads: {status}")
        started = time.monotonic()
        still_open = [s for s in holders if not closed_within(s, 4)]
        checked += check(failures, not still_open and time.monotonic() - started < 4,
                         f"trickled bodies: {len(still_open)} still open 4 s after the header time")
        counted = timeouts_counted(server, 20)
        checked += check(failures, counted == 20, f"timeouts counted: {counted}")
        server.stop()
        log = server.log_text()
        logged = sum(int(n) for n in re.findall(r"closed (\d+) slow connection", log))
        timed_out = len(re.findall(r'"/api/vali/json" 0 timeout ', log))
        checked += check(failures, logged == 20 and timed_out == 20,
                         f"closed bodies: {logged} closings and {timed_out} requests logged\n" +
                         "\n".join(line for line in log.splitlines() if "libmicrohttpd" not in line))
    return checked


def slow_headers(failures):
    """240 connections from twenty addresses that never finish their headers, over a cap of
    200: a legitimate upload is still answered at once (the slowest make room), every one of
    them is closed at the header time, and the closings are counted and logged."""
    checked = 0
    with Server("--max-connections", "200", "--max-connections-per-ip", "16", "--header-timeout", "3") as server:
        _, alone = validate(server.url)
        slow = []
        for source in SOURCES:
            for _ in range(12):
                s = connect(server, source)
                s.sendall(b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\n")
                slow.append(s)
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for s in slow:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                stop.wait(0.4)

        trickler = threading.Thread(target=trickle)
        trickler.start()
        time.sleep(0.3)
        results = [validate(server.url, timeout=5) for _ in range(5)]
        stop.set()
        trickler.join()
        worst = max(seconds for _, seconds in results)
        checked += check(failures, all(status == "IGC_PASSED" for status, _ in results) and worst < max(1.0, 20 * alone),
                         f"beside 240 slow headers: worst {worst:.3f} s (alone {alone:.3f} s), {results}")
        still_open = [s for s in slow if not closed_within(s, 4)]
        checked += check(failures, not still_open, f"slow headers: {len(still_open)} still open after the header time")
        counted = timeouts_counted(server, 240)
        checked += check(failures, counted == 240, f"timeouts counted: {counted}")
        server.stop()
        log = server.log_text()
        logged = sum(int(n) for n in re.findall(r"closed (\d+) slow connection", log))
        checked += check(failures, logged == 240, f"closings logged: {logged}\n{log[-2000:]}")
    return checked


FETCH = r"""
const [url, size, chunked] = [process.argv[1], Number(process.argv[2]), process.argv[3] === "chunked"];
const file = new Uint8Array(size).fill(76);
let body;
const init = { method: "POST", signal: AbortSignal.timeout(20000) };
if (chunked) {
  const head = new TextEncoder().encode('--BBBBBB\r\nContent-Disposition: form-data; name="igcfile"; filename="big.igc"\r\n\r\n');
  const tail = new TextEncoder().encode("\r\n--BBBBBB--\r\n");
  init.body = new ReadableStream({ start(c) { c.enqueue(head); for (let i = 0; i < size; i += 65536) c.enqueue(file.subarray(i, i + 65536)); c.enqueue(tail); c.close(); } });
  init.duplex = "half";
  init.headers = { "Content-Type": "multipart/form-data; boundary=BBBBBB" };
} else {
  const form = new FormData();
  form.append("igcfile", new Blob([file]), "big.igc");
  init.body = form;
}
const response = await fetch(url, init);
console.log(response.status, await response.text());
"""


def go_client(work):
    """Go's net/http caller built into WORK, or None (with a note) where Go is missing."""
    go = os.environ.get("RIZUZOV_GO") or shutil.which("go")
    if go is None:
        print("note: Go's net/http client not tried: go is not installed (Debian: golang-go)")
        return None
    program = os.path.join(work, "upload_nethttp")
    # Its caches in the scratch folder: CI's root may have no writable home.
    environment = dict(os.environ, GOCACHE=os.path.join(work, "go-cache"), GOPATH=os.path.join(work, "go-path"))
    run = subprocess.run([go, "build", "-o", program, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                   "clients", "upload_nethttp.go")],
                         capture_output=True, text=True, timeout=300, env=environment)
    if run.returncode != 0:
        raise SystemExit(f"go build failed: {run.stderr[-2000:]}")
    return program


def oversize_answers(failures, server, work):
    """(client, size, chunked) -> an ERR_SIZE answer read by the client."""
    checked = 0
    url = server.url + "/api/vali/json"
    go_program = go_client(work)
    for size in (3_000_001, 3_065_000, 10_000_000):
        path = os.path.join(work, f"{size}.igc")
        with open(path, "wb") as f:
            f.write(b"L" * size)
        for chunked in (False, True):
            kind = f"{size} bytes{' chunked' if chunked else ''}"
            # curl
            command = ["curl", "-sS", "--max-time", "20", "-F", f"igcfile=@{path}", url]
            if chunked:
                command[4:4] = ["-H", "Transfer-Encoding: chunked"]
            run = subprocess.run(command, capture_output=True, text=True, timeout=30)
            checked += check(failures, run.returncode == 0 and '"ERR_SIZE"' in run.stdout,
                             f"curl, {kind}: exit {run.returncode} {run.stdout[:200]} {run.stderr[:200]}")
            # requests: a file, or a generator for chunked transfer
            try:
                if chunked:
                    head = b'--BBBBBB\r\nContent-Disposition: form-data; name="igcfile"; filename="big.igc"\r\n\r\n'

                    def pieces():
                        yield head
                        for offset in range(0, size, 65536):
                            yield b"L" * min(65536, size - offset)
                        yield b"\r\n--BBBBBB--\r\n"

                    r = requests.post(url, data=pieces(), timeout=20,
                                      headers={"Content-Type": "multipart/form-data; boundary=BBBBBB"})
                else:
                    with open(path, "rb") as f:
                        r = requests.post(url, files={"igcfile": ("big.igc", f)}, timeout=20)
                answer = r.text
            except requests.exceptions.RequestException as e:
                answer = f"exception {e!r}"
            checked += check(failures, '"ERR_SIZE"' in answer, f"requests, {kind}: {answer[:200]}")
            # Node's fetch
            run = subprocess.run(["node", "--input-type=module", "-e", FETCH, url, str(size),
                                  "chunked" if chunked else "whole"], capture_output=True, text=True, timeout=30)
            checked += check(failures, run.returncode == 0 and '"ERR_SIZE"' in run.stdout,
                             f"node fetch, {kind}: exit {run.returncode} {run.stdout[:200]} {run.stderr[-300:]}")
            # Go's net/http
            if go_program is not None:
                run = subprocess.run([go_program, url, str(size), "chunked" if chunked else "whole"],
                                     capture_output=True, text=True, timeout=30)
                checked += check(failures, run.returncode == 0 and run.stdout.startswith("200 ") and '"ERR_SIZE"' in run.stdout,
                                 f"go net/http, {kind}: exit {run.returncode} {run.stdout[:200]} {run.stderr[-300:]}")
        os.unlink(path)
    return checked


def every_refusal_answered(failures):
    checked = 0
    with Server("--max-connections-per-ip", "4") as server, tempfile.TemporaryDirectory() as work:
        checked += oversize_answers(failures, server, work)
        # Over the per-address cap: a 503 answer, then the connection is closed.
        idle = [connect(server) for _ in range(4)]
        time.sleep(0.2)
        s = connect(server)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        data, closed = read_all(s)
        checked += check(failures, data.startswith(b"HTTP/1.1 503") and closed, f"over the per-address cap: {data[:200]} closed={closed}")
        try:
            r = requests.post(server.url + "/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)}, timeout=10)
            answer = f"{r.status_code} {r.text[:100]}"
        except requests.exceptions.RequestException as e:
            answer = f"exception {e!r}"
        checked += check(failures, answer.startswith("503"), f"an upload over the per-address cap: {answer}")
        other = connect(server, SOURCES[0])
        other.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data, _ = read_all(other)
        checked += check(failures, data.startswith(b"HTTP/1.1 200"), f"another address beside the cap: {data[:100]}")
        for c in idle:
            c.close()
        time.sleep(0.2)
        checked += check(failures, validate(server.url)[0] == "IGC_PASSED", "after the idle connections closed")
    return checked


def framed_two_ways(failures):
    """A body framed two ways: 400, the connection closed, the request behind it never served."""
    body = file_part() + EXAMPLE + f"\r\n--{BOUNDARY}--\r\n".encode()
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    smuggled = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    post = f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n".encode()
    cases = [
        ("two different lengths", post + b"Content-Length: %d\r\nContent-Length: 5\r\n\r\n" % len(body) + body, 400),
        ("length and chunked", post + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400),
        ("chunked and length", post + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunked, 400),
        ("chunked, then a length of the same", post + b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n\r\n" % len(body) + chunked, 400),
        ("gzip then chunked", post + b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, 400),
        ("chunked twice", post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400),
        # A transfer coding's name is case-insensitive (RFC 9112 7): one body, served.
        ("Chunked", post + b"Transfer-Encoding: Chunked\r\n\r\n" + chunked, 200),
        ("a GET with both", b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        # The same length twice is one length (RFC 9110 8.6): served, and the next request too.
        ("the same length twice", post + b"Content-Length: %d\r\nContent-Length: %d\r\n\r\n" % (len(body), len(body)) + body, 200),
    ]
    checked = 0
    with Server() as server:
        for name, request, status in cases:
            s = connect(server)
            s.sendall(request + smuggled)
            data, closed = read_all(s, 3)
            answers = re.findall(rb"HTTP/1\.1 (\d{3}) ", data)
            expected = [b"400"] if status == 400 else [b"200", b"200"]
            checked += check(failures, answers == expected and (closed or status == 200),
                             f"{name}: answers {answers}, closed={closed}\n{data[:400]!r}")
        checked += check(failures, validate(server.url)[0] == "IGC_PASSED", "after the refused framings")
    return checked


BODY_LIMIT = 3_000_000 + 64 * 1024  # the file and the fields, with the framing around them
DRAIN_LIMIT = 24_000_000  # eight times the upload limit: how much of a refused body is read


def padded_body(size):
    """A multipart body of exactly `size` bytes: the example flight, then a field no one reads."""
    head = file_part() + EXAMPLE + f'\r\n--{BOUNDARY}\r\nContent-Disposition: form-data; name="pad"\r\n\r\n'.encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    return head + b"p" * (size - len(head) - len(tail)) + tail


def chunked(body, piece=65536):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                    for i in range(0, len(body), piece)) + b"0\r\n\r\n"


def status_of(data):
    """The HTTP status and the API status of an answer, as far as they are there."""
    http = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    api = re.search(rb'"status":"(\w+)"', data)
    return (int(http.group(1)) if http else None), (api.group(1).decode() if api else None)


def answer_then_closed(sock):
    """One answer (Content-Length framed), and whether the server closes the connection after it."""
    sock.settimeout(5)
    data = b""
    try:
        while True:
            head, _, body = data.partition(b"\r\n\r\n")
            length = re.search(rb"Content-Length: (\d+)", head, re.I)
            if length and len(body) >= int(length.group(1)):
                return data, closed_within(sock, 0.5)
            chunk = sock.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except (socket.timeout, ConnectionResetError):
        return data, True


def body_bounds(failures):
    """The body limit, and the drain limit of a refused body, at their bounds: a body of the
    limit exactly is read, declared or chunked, one byte more is ERR_SIZE; an oversize body is
    read and dropped up to 24,000,000 bytes and answered, then the connection is closed, and
    one declared a byte over that is answered from its headers."""
    checked = 0
    post_chunked = (f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n").encode()
    at_limit = padded_body(BODY_LIMIT)
    over_file = file_part() + b"L" * 3_000_001 + f"\r\n--{BOUNDARY}--\r\n".encode()
    cases = [
        # name, request, expected (HTTP status, API status), closed after the answer
        ("the body limit exactly, declared", upload_head(len(at_limit)) + at_limit, (200, "IGC_PASSED"), False),
        ("the body limit exactly, chunked", post_chunked + chunked(at_limit), (200, "IGC_PASSED"), False),
        ("a byte over the body limit, chunked", post_chunked + chunked(padded_body(BODY_LIMIT + 1)), (200, "ERR_SIZE"),
         True),
        ("a file a byte over, within the body limit", upload_head(len(over_file)) + over_file, (200, "ERR_SIZE"), True),
        ("the drain limit exactly, declared and sent", upload_head(DRAIN_LIMIT) + file_part() +
         b"L" * (DRAIN_LIMIT - len(file_part())), (200, "ERR_SIZE"), True),
        ("a byte over the drain limit, declared, nothing sent", upload_head(DRAIN_LIMIT + 1), (200, "ERR_SIZE"), True),
        ("2^32 + 1 declared, nothing sent", upload_head(2**32 + 1), (200, "ERR_SIZE"), True),
    ]
    with Server() as server:
        for name, request, expected, closes in cases:
            s = connect(server)
            try:
                s.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            data, closed = answer_then_closed(s)
            s.close()
            checked += check(failures, status_of(data) == expected and closed == closes,
                             f"{name}: {status_of(data)}, closed={closed}, expected {expected}, closed={closes}\n{data[:300]!r}")
        server.stop()
        # The body declared at the drain limit was read to its end before the answer.
        checked += check(failures, f'"/api/vali/json" 200 ERR_SIZE {DRAIN_LIMIT} ' in server.log_text(),
                         f"no answer after {DRAIN_LIMIT} bytes read:\n{server.log_text()}")
    return checked


def send_chunks_past_drain_limit(sock):
    """64 KiB chunks until past the bound a refused body is read to; the server may close first."""
    try:
        for _ in range(0, DRAIN_LIMIT + 2 * 65536, 65536):
            sock.sendall(b"10000\r\n" + b"L" * 65536 + b"\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass


def memory_budget(failures):
    """--upload-memory 4: with 2,500,000 bytes of one upload held, another 2,500,000 would pass
    the budget: read to its end, dropped and answered 503; the first is answered as ever. A
    chunked body refused so and sent on past the drain limit is closed unanswered, logged with
    the 503 it would have had and counted busy; a body that is not multipart, likewise, as the
    bad request it is."""
    checked = 0
    body = padded_body(2_500_000)
    with Server("--upload-memory", "4") as server:
        held = connect(server)
        held.sendall(upload_head(len(body)) + body[:-1000])
        time.sleep(0.3)
        other = connect(server)
        other.sendall(upload_head(len(body)) + body)
        data, _ = read_all(other, 3)
        checked += check(failures, status_of(data)[0] == 503, f"an upload past the budget: {data[:200]!r}")
        endless = connect(server, SOURCES[0])
        endless.sendall(f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n".encode() + chunked(file_part())[:-5])
        send_chunks_past_drain_limit(endless)
        data, closed = read_all(endless, 3)
        checked += check(failures, data == b"" and closed, f"a refused body past the drain limit: {data[:200]!r} closed={closed}")
        held.sendall(body[-1000:])
        data, _ = answer_then_closed(held)
        checked += check(failures, status_of(data) == (200, "IGC_PASSED"), f"the upload held: {data[:200]!r}")
        plain = connect(server, SOURCES[1])
        plain.sendall(b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
        send_chunks_past_drain_limit(plain)
        data, closed = read_all(plain, 3)
        checked += check(failures, data == b"" and closed, f"a body not multipart past the drain limit: {data[:200]!r}")
        metrics = requests.get(server.url + "/metrics", timeout=5).text
        counts = {cause: int(n) for cause, n in re.findall(r'rizuzov_rejected_requests_total\{cause="(\w+)"\} (\d+)', metrics)}
        checked += check(failures, counts["busy"] == 2 and counts["bad_request"] == 1 and counts["too_large"] == 0,
                         f"refusals counted: {counts}")
        server.stop()
        log = server.log_text()
        checked += check(failures, re.search(r'^\S+ 127\.0\.0\.2 "POST" "/api/vali/json" 503 ERR_SERVICE \d+ ', log, re.M) and
                         re.search(r'^\S+ 127\.0\.0\.3 "POST" "/api/vali/json" 400 ERR_REQUEST \d+ ', log, re.M),
                         f"the bodies closed unanswered, logged:\n{log}")
    return checked


def address_cap_outright(failures):
    """--max-connections-per-ip 2: the third and fourth connections have 2 s to send a request
    (the header time is 10 s), and a fifth, twice the cap past it, is refused outright."""
    checked = 0
    with Server("--max-connections-per-ip", "2") as server:
        within = [connect(server) for _ in range(2)]
        time.sleep(0.1)
        over = [connect(server) for _ in range(2)]
        time.sleep(0.1)
        fifth = connect(server)
        try:
            fifth.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        data, closed = read_all(fifth, 2)
        checked += check(failures, data == b"" and closed, f"a fifth connection: {data[:100]!r} closed={closed}")
        started = time.monotonic()
        still_open = [s for s in over if not closed_within(s, 4)]
        checked += check(failures, not still_open and time.monotonic() - started < 3.5,
                         f"over the cap: {len(still_open)} open after {time.monotonic() - started:.1f} s")
        checked += check(failures, not any(closed_within(s, 0.1) for s in within), "the connections within the cap were closed")
        for s in within + over + [fifth]:
            s.close()
    return checked


def held_for_the_full_server(failures, shape, head, first_bytes):
    """40 connections from four addresses fill a server of 40, each of `shape`: it sends `head`
    and `first_bytes` at once, then nothing. Once they have been silent a second, a pilot who
    connects while more of them keep arriving still gets its verdict (the crowded and silent
    make room, never the new one), and every one of them is closed once silent for the header
    time, long before the body time."""
    checked = 0
    with Server("--max-connections", "40", "--max-connections-per-ip", "16", "--header-timeout", "2",
                "--body-timeout", "60") as server:
        held = []
        for i in range(40):
            s = connect(server, SOURCES[i % 4])
            s.sendall(head + first_bytes)
            held.append(s)
        time.sleep(1.2)
        pilot = connect(server)
        for i in range(4):  # still arriving, as attackers that reconnect do
            s = connect(server, SOURCES[i % 4])
            s.sendall(head + first_bytes)
            held.append(s)
        time.sleep(0.1)
        body = file_part() + EXAMPLE + f"\r\n--{BOUNDARY}--\r\n".encode()
        try:
            pilot.sendall(upload_head(len(body), "Connection: close\r\n") + body)
            data, _ = read_all(pilot, 5)
        except OSError as error:
            data = repr(error).encode()
        checked += check(failures, b'"status":"IGC_PASSED"' in data,
                         f"{shape}: the pilot beside a full server got {data[:200]!r}")
        started = time.monotonic()
        still_open = [s for s in held if not closed_within(s, max(0.1, 4 - (time.monotonic() - started)))]
        checked += check(failures, not still_open,
                         f"{shape}: {len(still_open)} of {len(held)} still open 4 s after the header time")
        for s in held + [pilot]:
            s.close()
    return checked


def refused_bodies_held(failures):
    """Refused before its body (not multipart) and then held open: such a connection gets the
    same deadlines as any body and makes room like any."""
    head = (b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
            b"Content-Length: 1000000\r\n\r\n")
    return held_for_the_full_server(failures, "refused bodies held open", head, b"")


def burst_then_silence(failures):
    """A body that declares 2.9 MB, sends 60 KB at once and goes silent earns nothing by it: it
    is closed after the header time of silence and makes room before a new connection."""
    return held_for_the_full_server(failures, "a burst then silence", upload_head(2_900_000),
                                    file_part() + b"L" * 60_000)


def silent_bodies_give_memory_back(failures):
    """Ten bodies of 1,000,000 bytes from ten addresses, all but their last 1,000 bytes sent, a
    tenth of a second apart, then silent: together past the 8 MiB that silent bodies may hold,
    so the silent longest give theirs back, in place, until the rest hold no more: the first
    two (nine hold 8.99 MB, eight 7.99 MB). Their connections stay open and, once the bodies are
    in, they are answered ERR_SERVICE; the other eight pass, as does an upload meanwhile."""
    checked = 0
    body = padded_body(1_000_000)
    with Server() as server:
        held = []
        for source in SOURCES[:10]:
            s = connect(server, source)
            s.sendall(upload_head(len(body)) + body[:-1000])
            held.append(s)
            time.sleep(0.1)
        time.sleep(1.2)
        status, _ = validate(server.url)
        checked += check(failures, status == "IGC_PASSED", f"an upload beside the silent bodies: {status}")
        answers = []
        for s in held:
            s.sendall(body[-1000:])
        for s in held:
            data, _ = answer_then_closed(s)
            answers.append(status_of(data)[1])
            s.close()
        expected = ["ERR_SERVICE"] * 2 + ["IGC_PASSED"] * 8
        checked += check(failures, answers == expected, f"the silent bodies' answers: {answers}")
        server.stop()
        log = server.log_text()
        given = sum(int(n) for n in re.findall(r"upload memory: (\d+) body\(ies\) silent", log))
        checked += check(failures, given == 2, f"bodies that gave theirs back, as logged: {given}")
    return checked


def address_share_of_memory(failures):
    """Ten bodies of 2,500,000 bytes from one address, sent 100,000 bytes each in turn every 20 ms,
    so that none is ever silent or ahead: past 16 MiB in flight (at 1.7 MB each), more bodies than a browser
    sends at once hold more than the address's share, and its bodies are refused (ERR_SERVICE)
    from there. From a trusted proxy, whose address is every client's, the same ten all pass."""
    checked = 0
    body = padded_body(2_500_000)
    piece = 100_000
    for proxied in (False, True):
        options = ("--trusted-proxy", "127.0.0.1") if proxied else ()
        with Server(*options) as server:
            held = [connect(server) for _ in range(10)]
            for i, s in enumerate(held):
                s.sendall(upload_head(len(body), f"X-Forwarded-For: 198.51.100.{i + 1}\r\n"))
            for at in range(0, len(body), piece):
                for s in held:
                    try:
                        s.sendall(body[at:at + piece])
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                time.sleep(0.02)  # read as sent: none ahead of the others, none done early
            answers = []
            for s in held:
                data, _ = answer_then_closed(s)
                answers.append(status_of(data)[1])
                s.close()
            if proxied:
                checked += check(failures, answers == ["IGC_PASSED"] * 10, f"ten bodies through a proxy: {answers}")
            else:
                checked += check(failures, "ERR_SERVICE" in answers and set(answers) <= {"ERR_SERVICE", "IGC_PASSED"},
                                 f"ten bodies from one address: {answers}")
    return checked


def size_answer_names_the_job(failures):
    """An ERR_SIZE decided in the body names the file and the ref whose parts came before the
    limit was crossed, on both endpoints, so that a client matching answers by ref keeps its job."""
    checked = 0
    ref_part = f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="ref"\r\n\r\nr1\r\n'.encode()
    body = ref_part + file_part("big.igc") + b"L" * 3_000_001 + f"\r\n--{BOUNDARY}--\r\n".encode()
    with Server() as server:
        for path in ("/api/vali/json", "/api/v1/explain"):
            s = connect(server)
            head = upload_head(len(body)).replace(b"/api/vali/json", path.encode())
            try:
                s.sendall(head + body)
            except (BrokenPipeError, ConnectionResetError):
                pass
            data, _ = answer_then_closed(s)
            s.close()
            checked += check(failures, b'"status":"ERR_SIZE"' in data and b'"igc":"big.igc"' in data and
                             b'"ref":"r1"' in data, f"ERR_SIZE on {path} after its ref and file name: {data[-300:]!r}")
    return checked


def every_refusal_in_the_api_form(failures):
    """On the API endpoints every refusal is the API's JSON: a 503 (over a cap) ERR_SERVICE with
    a Retry-After, a 400 (framed two ways) and a 405 (naming the method) ERR_REQUEST; on other
    paths text, as ever."""
    checked = 0
    framed_twice = b"Content-Length: 5\r\nContent-Length: 6\r\n"
    with Server("--max-connections-per-ip", "1") as server:
        for path in ("/api/vali/json", "/api/v1/explain"):
            cases = [
                ("GET", b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n", 405, "ERR_REQUEST", b"GET"),
                ("framed twice", b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + framed_twice + b"\r\nAKZM\r\n",
                 400, "ERR_REQUEST", b"Content-Length"),
            ]
            for name, request, http_status, status, named in cases:
                s = connect(server)
                s.sendall(request)
                data, _ = answer_then_closed(s)
                s.close()
                head = data.split(b"\r\n\r\n")[0].lower()
                checked += check(failures, status_of(data) == (http_status, status) and named in data and
                                 b"content-type: application/json; charset=utf-8" in head,
                                 f"{name} on {path}: {data[:400]!r}")
            held = connect(server)
            s = connect(server)
            body = file_part() + EXAMPLE + f"\r\n--{BOUNDARY}--\r\n".encode()
            s.sendall(upload_head(len(body)).replace(b"/api/vali/json", path.encode()) + body)
            data, _ = answer_then_closed(s)
            head = data.split(b"\r\n\r\n")[0].lower()
            checked += check(failures, status_of(data) == (503, "ERR_SERVICE") and b"retry-after: " in head and
                             b"content-type: application/json; charset=utf-8" in head,
                             f"over the cap on {path}: {data[:400]!r}")
            s.close()
            held.close()
            time.sleep(0.2)
        s = connect(server)
        s.sendall(b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        data, _ = answer_then_closed(s)
        s.close()
        checked += check(failures, data.startswith(b"HTTP/1.1 405") and b"text/plain" in data,
                         f"POST /healthz: {data[:300]!r}")
    return checked


def main():
    failures = []
    checked = 0
    for part in (framed_two_ways, every_refusal_answered, body_bounds, memory_budget, address_cap_outright,
                 declared_but_trickled, slow_headers, refused_bodies_held, burst_then_silence,
                 silent_bodies_give_memory_back, address_share_of_memory, size_answer_names_the_job, every_refusal_in_the_api_form):
        print(f"-- {part.__name__}", flush=True)
        checked += part(failures)
    finish(failures, checked)


main()
