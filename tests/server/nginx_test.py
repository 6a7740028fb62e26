"""deploy/nginx/rizuzov.conf as shipped, in front of the server: nginx (Debian's package) run in
a temporary prefix with a throwaway certificate; the page and the API through it, the client's
address in the service's log though the client forges X-Forwarded-For, nginx's own 413 and 502
answered as the API's JSON (and nginx's 504 for a silent service), the service's own
refusals passed through untouched, /metrics for this machine only; and the copies of the block in the
docs. The nginx part is skipped (status 77) with the reason where nginx or openssl is missing."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from server_harness import SOURCE_DIR, Server, fail, finish

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc")
CONF = os.path.join(SOURCE_DIR, "deploy", "nginx", "rizuzov.conf")
CLIENT = "127.0.0.2"  # not the proxy's own address, which the service trusts


def find_tool(name, *places):
    found = shutil.which(name)
    for place in places:
        if found is None and os.access(place, os.X_OK):
            found = place
    return found


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def replace_once(text, old, new):
    if text.count(old) != 1:
        raise SystemExit(f"{CONF} no longer holds exactly one {old!r}: adapt this test")
    return text.replace(old, new)


def curl(cert, url, *arguments, source=CLIENT, headers=None):
    """(HTTP status, body) of one request through nginx; the answer's headers (lower-case
    names) into `headers` when given."""
    with tempfile.NamedTemporaryFile() as dump:
        run = subprocess.run(["curl", "-s", "--cacert", cert, "--interface", source, "-o", "-", "-D", dump.name,
                              "-w", "\n%{http_code}", *arguments, url], capture_output=True, timeout=60)
        if headers is not None:
            for line in open(dump.name, encoding="latin-1").read().splitlines():
                name, colon, value = line.partition(":")
                if colon:
                    headers[name.strip().lower()] = value.strip()
    body, _, status = run.stdout.decode("utf-8", "replace").rpartition("\n")
    return int(status or 0), body


def api_refusal(failures, what, answer, expected_status, api_status, server, retry_after=None):
    """One refusal on the API through nginx, the service's or nginx's own: the API's JSON
    object with the API's Content-Type, named by who answered."""
    status, body, headers = answer
    try:
        fields = json.loads(body)
    except ValueError:
        fields = {}
    wrong = []
    if status != expected_status:
        wrong.append(f"HTTP {status}, expected {expected_status}")
    if headers.get("content-type") != "application/json; charset=utf-8":
        wrong.append(f"Content-Type {headers.get('content-type')}")
    if list(fields) != ["result", "status", "msg", "igc", "ref", "server"] or fields.get("result") != "ERROR" or \
            fields.get("status") != api_status or not str(fields.get("server")).startswith(server):
        wrong.append(f"not {api_status} from {server}")
    if headers.get("retry-after") != retry_after:
        wrong.append(f"Retry-After {headers.get('retry-after')}, expected {retry_after}")
    if wrong:
        fail(failures, f"{what}: {', '.join(wrong)}: {body[:300]}")
    return 1


def copies_match(failures):
    """The block as docs/operators.md and the Debian package's README.Debian show it: the file's,
    without its leading comment (README.Debian indents it by two spaces)."""
    lines = open(CONF).read().splitlines()
    while lines and (lines[0].startswith("#") or not lines[0]):
        lines.pop(0)
    block = "\n".join(lines) + "\n"
    indented = "\n".join("  " + line if line else "" for line in lines) + "\n"
    for name, text in [("docs/operators.md", block), ("debian/rizuzov-server.README.Debian", indented)]:
        if text not in open(os.path.join(SOURCE_DIR, name)).read():
            fail(failures, f"{name} does not show deploy/nginx/rizuzov.conf as it is")
    return 2


def main():
    failures = []
    checked = copies_match(failures)
    nginx = find_tool("nginx", "/usr/sbin/nginx")
    openssl = find_tool("openssl")
    if nginx is None or openssl is None or shutil.which("curl") is None:
        if failures:
            finish(failures, checked)
        print("skipped: needs nginx (Debian: nginx), openssl and curl")
        raise SystemExit(77)
    prefix = tempfile.mkdtemp(prefix="rizuzov-nginx-")
    os.chmod(prefix, 0o755)
    cert, key = os.path.join(prefix, "cert.pem"), os.path.join(prefix, "key.pem")
    subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    big = os.path.join(prefix, "big.igc")
    with open(big, "wb") as f:
        f.write(b"AXCT" + b"B" * 4_000_000)

    with Server("--trusted-proxy", "127.0.0.1") as server:
        port = free_port()
        conf = open(CONF).read()
        conf = replace_once(conf, "server 127.0.0.1:8080;", f"server 127.0.0.1:{server.port};")
        conf = replace_once(conf, "listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;")
        conf = replace_once(conf, "listen [::]:443 ssl;", "")
        conf = replace_once(conf, "proxy_read_timeout 60s;", "proxy_read_timeout 2s;")
        conf = re.sub(r"ssl_certificate\s+\S+;", f"ssl_certificate {cert};", conf)
        conf = re.sub(r"ssl_certificate_key\s+\S+;", f"ssl_certificate_key {key};", conf)
        with open(os.path.join(prefix, "rizuzov.conf"), "w") as f:
            f.write(conf)
        temp = os.path.join(prefix, "temp")
        os.mkdir(temp)
        os.chmod(temp, 0o777)
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(f"{user}daemon off;\nworker_processes 1;\npid {prefix}/nginx.pid;\n"
                    f"error_log {prefix}/error.log;\nevents {{ worker_connections 64; }}\n"
                    f"http {{\n  access_log off;\n  client_body_temp_path {temp}/body;\n"
                    f"  proxy_temp_path {temp}/proxy;\n  fastcgi_temp_path {temp}/fastcgi;\n"
                    f"  uwsgi_temp_path {temp}/uwsgi;\n  scgi_temp_path {temp}/scgi;\n"
                    f"  include {prefix}/rizuzov.conf;\n}}\n")
        proxy = subprocess.Popen([nginx, "-p", prefix, "-e", f"{prefix}/error.log", "-c", f"{prefix}/nginx.conf"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if proxy.poll() is not None or time.monotonic() > deadline:
                        raise SystemExit("nginx did not start:\n" + proxy.stderr.read().decode() +
                                         open(f"{prefix}/error.log").read())
                    time.sleep(0.05)
            url = f"https://127.0.0.1:{port}"

            status, body = curl(cert, url + "/")
            checked += 1
            if status != 200 or "<form" not in body:
                fail(failures, f"GET / through nginx: {status} {body[:200]}")

            status, body = curl(cert, url + "/api/vali/json", "-F", f"igcfile=@{EXAMPLE}", "-F", "ref=through-nginx",
                                "-H", "X-Forwarded-For: 198.51.100.7")
            checked += 1
            if status != 200 or json.loads(body or "{}").get("status") != "IGC_PASSED":
                fail(failures, f"upload through nginx: {status} {body}")
            status, body = curl(cert, url + "/api/v1/explain", "-F", f"igcfile=@{EXAMPLE}")
            checked += 1
            if status != 200 or json.loads(body or "{}").get("reason") != "passed":
                fail(failures, f"explain through nginx: {status} {body[:200]}")
            time.sleep(0.2)
            line = re.search(r"^\S+ (\S+) \"POST\" \"/api/vali/json\" .* ref=\"through-nginx\"$", server.log_text(), re.M)
            checked += 1
            if not line or line.group(1) != CLIENT:
                fail(failures, f"the logged client is {line and line.group(1)}, expected {CLIENT}:\n{server.log_text()}")

            # Over client_max_body_size: nginx's 413, as the API answers it.
            for path, expected_status in [("/api/vali/json", 200), ("/api/v1/explain", 413)]:
                headers = {}
                answer = curl(cert, url + path, "-F", f"igcfile=@{big}", headers=headers) + (headers,)
                checked += api_refusal(failures, f"oversize upload to {path}", answer, expected_status, "ERR_SIZE",
                                       "nginx")

            # The service's own refusals pass through untouched: headers past its bounds (which
            # nginx forwards), a method the path does not take.
            many = [arg for i in range(120) for arg in ("-H", f"X-Pad-{i}: v")]
            for path, method, expected_status, retry in [("/api/vali/json", ["-F", f"igcfile=@{EXAMPLE}", *many], 431, None),
                                                         ("/api/v1/explain", ["-F", f"igcfile=@{EXAMPLE}", *many], 431, None),
                                                         ("/api/vali/json", ["-X", "GET"], 405, None)]:
                headers = {}
                answer = curl(cert, url + path, *method, headers=headers) + (headers,)
                checked += api_refusal(failures, f"the service's {expected_status} on {path}", answer, expected_status,
                                       "ERR_REQUEST", "rizuzov-server", retry)

            # Heads nginx itself refuses before any location applies: one header line past its
            # 8 KiB buffer (its 494), and bad framing (two lengths). The API's form on its
            # paths, text on the page, as the service answers its own.
            long_header = ["-H", "X-Long: " + "x" * 9000]
            two_lengths = ["-H", "Content-Length: 1", "-H", "Content-Length: 2", "--data-binary", "x"]
            for path, method, expected_status in [("/api/vali/json", long_header, 431),
                                                  ("/api/v1/explain", long_header, 431),
                                                  ("/api/vali/json", two_lengths, 400)]:
                headers = {}
                answer = curl(cert, url + path, *method, headers=headers) + (headers,)
                checked += api_refusal(failures, f"nginx's own {expected_status} on {path}", answer, expected_status,
                                       "ERR_REQUEST", "nginx")
            headers = {}
            status, body = curl(cert, url + "/", *long_header, headers=headers)
            checked += 1
            if status != 431 or not headers.get("content-type", "").startswith("text/plain") or "<" in body:
                fail(failures, f"nginx's own 431 on the page: {status} {headers.get('content-type')} {body[:200]}")

            # The page's form without JavaScript: several files in one body over the API's bound.
            halves = []
            for name in ("half-1.igc", "half-2.igc"):
                halves += ["-F", f"igcfile=@{os.path.join(prefix, name)}"]
                with open(os.path.join(prefix, name), "wb") as f:
                    f.write(b"AXCT" + b"B" * 2_000_000)
            status, body = curl(cert, url + "/", *halves)
            checked += 1
            if status != 200 or '<section class="batch">' not in body or "2 files checked" not in body:
                fail(failures, f"two files of 2 MB through the page's form: {status} {body[:300]}")

            status, _ = curl(cert, url + "/metrics")
            checked += 1
            if status != 403:
                fail(failures, f"/metrics from {CLIENT}: {status}, expected 403")
            status, body = curl(cert, url + "/metrics", source="127.0.0.1")
            checked += 1
            if status != 200 or "rizuzov_validations_total" not in body:
                fail(failures, f"/metrics from this machine: {status}")

            # The service stopped: nginx's 502, as the API answers it.
            server.stop()
            for path, expected_status in [("/api/vali/json", 200), ("/api/v1/explain", 502)]:
                headers = {}
                answer = curl(cert, url + path, "-F", f"igcfile=@{EXAMPLE}", headers=headers) + (headers,)
                checked += api_refusal(failures, f"{path} with the service down", answer, expected_status,
                                       "ERR_SERVICE", "nginx", "5")

            # A service that takes the connection and never answers: nginx's 504 past
            # proxy_read_timeout (made 2 s here), as the API answers it.
            with socket.socket() as silent:
                silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                silent.bind(("127.0.0.1", server.port))
                silent.listen(16)
                for path, expected_status in [("/api/vali/json", 200), ("/api/v1/explain", 504)]:
                    headers = {}
                    answer = curl(cert, url + path, "-F", f"igcfile=@{EXAMPLE}", headers=headers) + (headers,)
                    checked += api_refusal(failures, f"{path} with the service silent", answer, expected_status,
                                           "ERR_SERVICE", "nginx", "5")
        finally:
            proxy.terminate()
            proxy.wait(20)
    shutil.rmtree(prefix)
    finish(failures, checked)


main()
