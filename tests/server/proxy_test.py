"""Behind a reverse proxy: from a --trusted-proxy peer the client is the rightmost untrusted
address of X-Forwarded-For, in the access log and under the per-address cap; from any other
peer the header is ignored and the peer itself is capped, as without proxies."""

import os
import re
import socket
import time

from server_harness import SOURCE_DIR, Server, answer_of, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()
BOUNDARY = "rizuzovproxyboundary"
BODY = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"igcfile\"; filename=\"x.igc\"\r\n\r\n".encode()
        + EXAMPLE + f"\r\n--{BOUNDARY}--\r\n".encode())
CAP = 3


def connect(server, source="127.0.0.1"):
    sock = socket.socket()
    sock.settimeout(10)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", server.port))
    return sock


def head(extra, path="/api/vali/json", length=len(BODY)):
    return (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()



def upload(server, source, extra):
    with connect(server, source) as sock:
        sock.sendall(head(extra) + BODY)
        return answer_of(sock)


def gauge(server, name):
    """A gauge of /metrics, without the request that asks for it."""
    with connect(server) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        answer = answer_of(sock)
    return int(re.search(name + r" (\d+)", answer[1]).group(1)) - 1


def in_flight(server):
    return gauge(server, "rizuzov_requests_in_flight")




def wait_until(condition):
    """Whether `condition()` holds within 5 s (the counters follow the answers a little)."""
    deadline = time.monotonic() + 5
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def logged_address(server, ref):
    """The address of the access log line carrying ref=REF."""
    match = re.search(r"^\S+ (\S+) \"POST\" .* ref=\"" + re.escape(ref) + "\"$", server.log_text(), re.M)
    return match.group(1) if match else None


def main():
    failures = []
    checked = 0
    with Server("--trusted-proxy", "127.0.0.1", "--trusted-proxy=10.0.0.0/8",
                "--max-connections-per-ip", str(CAP)) as server:
        # Who the log names: (source, extra header lines, expected address).
        cases = [
            ("127.0.0.1", "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n", "203.0.113.9"),
            ("127.0.0.1", "X-Forwarded-For: 203.0.113.9, 10.2.3.4\r\n", "203.0.113.9"),
            ("127.0.0.1", "X-Forwarded-For: 2001:db8::7\r\n", "2001:db8::7"),
            ("127.0.0.1", "x-forwarded-for: 203.0.113.8\r\n", "203.0.113.8"),  # a header's name in any case
            ("127.0.0.1", "", "127.0.0.1"),
            ("127.0.0.1", "Forwarded: for=203.0.113.50\r\n", "127.0.0.1"),  # not the header it writes
            ("127.0.0.2", "X-Forwarded-For: 203.0.113.9\r\n", "127.0.0.2"),  # not a trusted peer
        ]
        for number, (source, extra, expected) in enumerate(cases):
            ref = f"case{number}"
            with connect(server, source) as sock:
                field = f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"ref\"\r\n\r\n{ref}\r\n".encode()
                sock.sendall(head(extra, length=len(field) + len(BODY)) + field + BODY)
                answer = answer_of(sock)
            checked += 1
            if answer is None or '"IGC_PASSED"' not in answer[1]:
                fail(failures, f"{source} {extra!r}: {answer}")
        time.sleep(0.2)  # the log line follows the answer
        for number, (source, extra, expected) in enumerate(cases):
            checked += 1
            if logged_address(server, f"case{number}") != expected:
                fail(failures, f"{source} {extra!r}: logged {logged_address(server, f'case{number}')}, expected "
                               f"{expected}\n{server.log_text()}")

        # The cap per client behind the proxy: CAP uploads in flight from one forwarded client,
        # and two more from others, all over connections from the one proxy address. The
        # library alone would refuse the proxy's fourth connection.
        def hold(clients):
            socks = []
            for client in clients:
                sock = connect(server)
                sock.sendall(head(f"X-Forwarded-For: {client}\r\n") + BODY[:100])
                socks.append(sock)
            return socks

        def complete(socks, what):
            answers = []
            for sock in socks:
                sock.sendall(BODY[100:])
                answers.append(answer_of(sock))
                sock.close()
            if any(answer is None or '"IGC_PASSED"' not in answer[1] for answer in answers):
                fail(failures, f"{what}: {answers}")
            return 1

        held = hold(["203.0.113.30"] * CAP + ["203.0.113.31", "203.0.113.32"])
        checked += 1
        if not wait_until(lambda: in_flight(server) >= len(held)):
            fail(failures, f"uploads in flight through the proxy: {in_flight(server)} of {len(held)}")
        over = upload(server, "127.0.0.1", "X-Forwarded-For: 203.0.113.30\r\n")
        checked += 1
        if over is None or over[0] != 503:
            fail(failures, f"one more upload from the capped client: {over}, expected 503")
        other = upload(server, "127.0.0.1", "X-Forwarded-For: 203.0.113.33\r\n")
        checked += 1
        if other is None or '"IGC_PASSED"' not in other[1]:
            fail(failures, f"another client behind the same proxy: {other}")
        checked += complete(held, "the held uploads")
        # Every slot given back: the capped client has its CAP uploads again. The log line
        # follows the slot's release.
        wait_until(lambda: len(re.findall(r" 203\.0\.113\.30 .* IGC_PASSED ", server.log_text())) >= CAP)
        checked += complete(hold(["203.0.113.30"] * CAP), "the capped client's uploads once the first were answered")

        # A peer that is no proxy is still capped by its own address, whatever it forwards:
        # CAP connections open, the next one is told 503 and closed.
        direct = [connect(server, "127.0.0.2") for _ in range(CAP)]
        checked += 1
        if not wait_until(lambda: gauge(server, "rizuzov_open_connections") >= CAP):
            fail(failures, "the direct peer's connections were not all accepted")
        with connect(server, "127.0.0.2") as extra_sock:
            extra_sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 203.0.113.40\r\n\r\n")
            answer = answer_of(extra_sock)
        checked += 1
        if answer is None or answer[0] != 503:
            fail(failures, f"a connection over the cap from a direct peer: {answer}, expected 503")
        direct[0].sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = answer_of(direct[0])
        checked += 1
        if answer is None or answer[0] != 200:
            fail(failures, f"a connection within the cap from a direct peer: {answer}")
        for sock in direct:
            sock.close()

    # An IPv6 proxy, where the machine has IPv6 loopback.
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        print("skipped: no IPv6 loopback here")
    else:
        with Server("--trusted-proxy", "::1/128", address="[::1]") as server:
            with socket.create_connection(("::1", server.port), timeout=10) as sock:
                field = f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"ref\"\r\n\r\nv6\r\n".encode()
                sock.sendall(head("X-Forwarded-For: 2001:db8::1, 203.0.113.60\r\n", length=len(field) + len(BODY))
                             + field + BODY)
                answer = answer_of(sock)
            checked += 1
            wait_until(lambda: logged_address(server, "v6") is not None)
            if answer is None or logged_address(server, "v6") != "203.0.113.60":
                fail(failures, f"through an IPv6 proxy: {answer}, logged {logged_address(server, 'v6')}")
    finish(failures, checked)


main()
