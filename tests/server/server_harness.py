"""Starts the built rizuzov-server on a free loopback port for one test, and stops it."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time

SERVER = os.environ["RIZUZOV_SERVER"]
POINT = os.environ["RIZUZOV_POINT"]
SOURCE_DIR = os.environ["RIZUZOV_SOURCE_DIR"]


class Server:
    """rizuzov-server on 127.0.0.1 and a port the system chose; its standard error in a file."""

    def __init__(self, *extra, point=POINT, address="127.0.0.1", prefix=()):
        self.log = tempfile.NamedTemporaryFile(prefix="rizuzov-server-", suffix=".log", delete=False)
        arguments = list(prefix) + [SERVER, "--listen", f"{address}:0"]
        if point is not None:
            arguments += ["--point", point]
        self.process = subprocess.Popen(arguments + list(extra), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 10
        while True:
            match = re.search(r"listening on (\S+):(\d+)\"?\}?$", self.log_text(), re.M)
            if match:
                self.host = match.group(1)
                self.port = int(match.group(2))
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("rizuzov-server did not start:\n" + self.log_text())
            time.sleep(0.02)
        self.url = f"http://{self.host}:{self.port}"

    def log_text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self, timeout=20):
        """SIGTERM, then the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # A stop must end in status 0: a crash, or a leak LeakSanitizer reports at exit in
        # the sanitizer build, fails the test that ran the server.
        status = self.stop()
        if status != 0 and exc[0] is None:
            raise RuntimeError(f"rizuzov-server exited with {status}:\n" + self.log_text()[-4000:])
        os.unlink(self.log.name)


def fail(failures, message):
    failures.append(message)
    print("FAILED: " + message)


def finish(failures, checked):
    """The plain closing line and the exit status."""
    print(f"{checked - len(failures)} passed, {len(failures)} failed")
    raise SystemExit(1 if failures else 0)


def answer_of(sock):
    """Status code and body of one answer (Content-Length framed), or None when closed first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            body += chunk
        return int(head.split()[1]), body[:length].decode("utf-8", "replace")
    except (ConnectionResetError, socket.timeout):
        return None
