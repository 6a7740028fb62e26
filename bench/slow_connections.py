"""Holds COUNT slow connections to HOST:PORT open for SECONDS, opening a new one whenever the
server closes one. MODE headers (the default): each sends one header byte every 2 s and never
finishes its request (slowloris). MODE body (or trickle): each sends the headers of a
3,000,000-byte upload, then one byte of it every 5 s. MODE refused: the headers of a body the
server refuses before reading it (text/plain, 1,000,000 bytes declared), then nothing. MODE
burst: the headers of a 2,900,000-byte upload and 60 KB of it at once, then nothing. The
connections come from SOURCES loopback addresses (127.0.0.2 and up; 1: the system's choice).
Bounded in count and time; loopback only.
Usage: slow_connections.py HOST PORT COUNT SECONDS [headers|body|trickle|refused|burst] [SOURCES]"""

import resource
import selectors
import socket
import sys
import time

host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
mode = sys.argv[5] if len(sys.argv) > 5 else "headers"
sources = int(sys.argv[6]) if len(sys.argv) > 6 else 1
if not host.startswith("127.") and host != "::1":
    sys.exit("loopback addresses only")
mode = "body" if mode == "trickle" else mode
if mode not in ("headers", "body", "refused", "burst") or not 1 <= sources <= 200 or count > 20000:
    sys.exit(__doc__)
# One descriptor per connection.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < count + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(count + 64, soft)), hard))

BOUNDARY = "slowconnectionsboundary"
HEAD = {
    "headers": b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\n",
    "body": (f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
             f"Content-Length: 3000000\r\n\r\n--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"igcfile\"; "
             "filename=\"slow.igc\"\r\n\r\nAKZM").encode(),
    "refused": b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\n",
    "burst": (f"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
              f"Content-Length: 2900000\r\n\r\n--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"igcfile\"; "
              "filename=\"burst.igc\"\r\n\r\n").encode() + b"L" * 60000,
}[mode]
PAUSE = {"headers": 2.0, "body": 5.0}.get(mode)  # None: silent after the first bytes

selector = selectors.DefaultSelector()
opened = 0
closed_by_server = 0


def open_one(i):
    global opened
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    if sources > 1:
        s.bind((f"127.0.0.{2 + i % sources}", 0))
    s.setblocking(False)
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [i, False])
    opened += 1


for i in range(count):
    open_one(i)
end = time.monotonic() + seconds
next_trickle = time.monotonic() + (PAUSE or 0)
reported = False
while time.monotonic() < end:
    for key, events in selector.select(timeout=0.2):
        s, (i, started) = key.fileobj, key.data
        if events & selectors.EVENT_READ:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                selector.unregister(s)
                s.close()
                closed_by_server += 1
                open_one(i)
                continue
        if events & selectors.EVENT_WRITE and not started:
            try:
                s.send(HEAD)
            except OSError:
                pass
            selector.modify(s, selectors.EVENT_READ, [i, True])
    if not reported and time.monotonic() > end - seconds + 2:
        print(f"{len(selector.get_map())} slow connections open ({mode}, {sources} source addresses)", flush=True)
        reported = True
    if PAUSE is not None and time.monotonic() >= next_trickle:
        for key in list(selector.get_map().values()):
            try:
                key.fileobj.send(b"X" if mode == "headers" else b"L")
            except OSError:
                pass
        next_trickle = time.monotonic() + PAUSE
print(f"{opened} opened, {closed_by_server} closed by the server", flush=True)
