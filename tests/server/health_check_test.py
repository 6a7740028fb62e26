"""rizuzov-server --health-check against a running server: healthy only when /healthz answers
200; a server without a point (503), a closed port and a peer that accepts but never answers
give status 1, the last within the check's 5-second limit."""

import socket
import subprocess
import time

from server_harness import SERVER, Server, fail, finish


def health_check(address):
    started = time.monotonic()
    run = subprocess.run([SERVER, "--health-check", "--listen", address], capture_output=True, text=True,
                         timeout=30)
    return run.returncode, run.stderr, time.monotonic() - started


def main():
    failures = []
    checked = 0
    cases = []
    with Server() as server:
        cases.append(("healthy", health_check(f"127.0.0.1:{server.port}"), 0, ""))
    with Server(point="/nonexistent/verification_point.hex") as server:
        cases.append(("no point", health_check(f"127.0.0.1:{server.port}"), 1, "503"))
    with Server("--allow-demo-point", address="0.0.0.0") as server:
        cases.append(("listening on every address", health_check(f"0.0.0.0:{server.port}"), 0, ""))
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    cases.append(("closed port", health_check(f"127.0.0.1:{port}"), 1, "refused"))
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        cases.append(("silent peer", health_check(f"127.0.0.1:{silent.getsockname()[1]}"), 1, "no answer"))
    for name, (status, stderr, seconds), expected_status, expected_text in cases:
        checked += 1
        if status != expected_status or expected_text not in stderr or seconds > 8:
            fail(failures, f"{name}: status {status} after {seconds:.1f} s, {stderr!r}; "
                           f"expected {expected_status} and {expected_text!r}")
    finish(failures, checked)


main()
