"""Holds COUNT connections to HOST:PORT open for SECONDS, each sending one header byte every
few seconds and never finishing its request (the slowloris pattern). Bounded in count and time;
loopback only. Usage: slow_connections.py HOST PORT COUNT SECONDS"""

import socket
import sys
import time

host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
if not host.startswith("127.") and host != "::1":
    sys.exit("loopback addresses only")
sockets = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.send(b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\n")
    sockets.append(s)
print(f"{len(sockets)} slow connections open", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for s in sockets:
        try:
            s.send(b"X")
        except OSError:
            pass
    time.sleep(2)
