"""The service's HTTP surface: the API's headers, the explaining endpoint, /healthz with and
without a point, /metrics, 404 and 405, the access log, IPv6, and a stop on SIGTERM."""

import hashlib
import os
import re
import socket

import requests

from server_harness import SOURCE_DIR, Server, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()


def check(failures, condition, message):
    if not condition:
        fail(failures, message)
    return 1


def part(name, value, file_name=None):
    disposition = f'form-data; name="{name}"'.encode()
    if file_name is not None:
        disposition += b'; filename="' + file_name + b'"'
    return b"--rizuzov\r\nContent-Disposition: " + disposition + b"\r\n\r\n" + value + b"\r\n"


FIELD_CASES = [
    # name, parts, expected status, expected igc, expected ref (None: not checked)
    ("ref twice", [part("igcfile", EXAMPLE, b"f.igc"), part("ref", b"a"), part("ref", b"b")], "ERR_REQUEST", "f.igc", "a"),
    ("md5 twice", [part("igcfile", EXAMPLE, b"f.igc")] + [part("md5", hashlib.md5(EXAMPLE).hexdigest().encode())] * 2,
     "ERR_REQUEST", "f.igc", ""),
    ("out twice", [part("igcfile", EXAMPLE, b"f.igc"), part("out", b"ncfail"), part("out", b"ncfail")],
     "ERR_REQUEST", "f.igc", ""),
    ("empty file, then another", [part("igcfile", b"", b"empty.igc"), part("igcfile", EXAMPLE, b"f.igc")],
     "ERR_REQUEST", "empty.igc", ""),
    ("name as browsers send it", [part("igcfile", EXAMPLE, b"a%22b%22.igc")], "IGC_PASSED", 'a"b".igc', ""),
    # curl writes a name's '"' and '\\' escaped with a backslash, as RFC 9110's quoted strings do.
    ("name with an escaped quote", [part("igcfile", EXAMPLE, b'a\\"b.igc')], "IGC_PASSED", 'a"b.igc', ""),
    ("name with an escaped quote and backslash", [part("igcfile", EXAMPLE, b'dir\\\\a\\"b\\".igc')], "IGC_PASSED",
     'a"b".igc', ""),
    ("escaped name after a field", [part("ref", b"r1"), part("igcfile", EXAMPLE, b'x\\"y.igc')], "IGC_PASSED", 'x"y.igc', "r1"),
    ("ref not UTF-8", [part("igcfile", EXAMPLE, b"f.igc"), part("ref", b"caf\xe9")], "ERR_REQUEST", "f.igc", None),
    ("ref in UTF-8", [part("igcfile", EXAMPLE, b"f.igc"), part("ref", "café \u2028".encode())], "IGC_PASSED", "f.igc",
     "café \u2028"),
]


def field_table(failures, url):
    """The API's fields as a raw multipart body carries them."""
    for name, parts, status, igc, ref in FIELD_CASES:
        body = b"".join(parts) + b"--rizuzov--\r\n"
        r = requests.post(url + "/api/vali/json", data=body, headers={"Content-Type": "multipart/form-data; boundary=rizuzov"})
        answer = r.json()
        if (answer["status"], answer["igc"]) != (status, igc) or (ref is not None and answer["ref"] != ref):
            fail(failures, f"{name}: {r.text}")
        if "\u2028".encode() in r.content:
            fail(failures, f"{name}: U+2028 written raw: {r.content!r}")
    return len(FIELD_CASES)


# Content-Type values and the status each gets for a flight framed by the boundary it names.
# Media types and parameter names are case-insensitive, other parameters may stand around the
# boundary (RFC 9110 8.3.1, 5.6.6): whatever a client sends, never ERR_SERVICE.
CONTENT_TYPE_CASES = [
    ("multipart/form-data; boundary=rizuzov", "rizuzov", "IGC_PASSED"),
    ("Multipart/Form-Data; boundary=rizuzov", "rizuzov", "IGC_PASSED"),
    ("multipart/form-data; BOUNDARY=rizuzov", "rizuzov", "IGC_PASSED"),
    ('multipart/form-data; Boundary="rizuzov"', "rizuzov", "IGC_PASSED"),
    ("multipart/form-data; boundary=rizuzov; charset=utf-8", "rizuzov", "IGC_PASSED"),
    ("multipart/form-data; boundary=ab; x=" + "y" * 3000, "ab", "IGC_PASSED"),
    ('multipart/form-data; a="boundary=q"; boundary=real', "real", "IGC_PASSED"),
    # A one-character boundary, which the HTTP library cannot parse, and one too long for its
    # buffer: the request's fault, never a claim that memory ran out.
    ("multipart/form-data; boundary=b", "b", "ERR_REQUEST"),
    ("multipart/form-data; BOUNDARY=" + "q" * 2048, "q" * 2048, "ERR_REQUEST"),
    ("multipart/form-data; x; BOUNDARY=rizuzov", "rizuzov", "ERR_REQUEST"),
]


def content_type_table(failures, server):
    for content_type, boundary, expected in CONTENT_TYPE_CASES:
        body = part("igcfile", EXAMPLE, b"f.igc").replace(b"--rizuzov", b"--" + boundary.encode()) + \
            b"--" + boundary.encode() + b"--\r\n"
        r = requests.post(server.url + "/api/vali/json", data=body, headers={"Content-Type": content_type})
        if r.json()["status"] != expected:
            fail(failures, f"Content-Type {content_type[:60]!r}: {r.text}, expected {expected}")
    if "service error" in server.log_text():
        fail(failures, "a Content-Type was logged as a service error: " + server.log_text()[-2000:])
    return len(CONTENT_TYPE_CASES) + 1


def early_refusals(failures, port):
    """A declared length over the limit is refused from the headers: a client that waits for a
    go-ahead gets ERR_SIZE at once, never 100 Continue (one that sends the body anyway gets the
    same answer once the body is read and dropped)."""
    body_limit = 3_000_000 + 64 * 1024
    # An expectation is compared case-insensitively (RFC 9110 10.1.1).
    for length, expect in ((body_limit + 1, b"100-continue"), (2 * body_limit, b"100-continue"),
                           (10**12, b"100-continue"), (body_limit + 1, b"100-Continue")):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"POST /api/vali/json HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                      b"Content-Length: %d\r\nExpect: %s\r\n\r\n" % (length, expect))
            answer = b""
            try:
                while b"}" not in answer:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except socket.timeout:
                answer += b" (no answer in 10 s: the body was waited for)"
        if b'"status":"ERR_SIZE"' not in answer or b" 100 " in answer.split(b"\r\n", 1)[0]:
            fail(failures, f"declared length {length}, Expect: {expect}: {answer!r}")
    return 4


def main():
    failures = []
    checked = 0
    secret_ref = 'run "7"\n<script>'
    with Server() as server:
        url = server.url
        r = requests.post(url + "/api/vali/json", files={"igcfile": ("Pilot Name.igc", EXAMPLE)},
                          data={"ref": secret_ref})
        checked += check(failures, r.status_code == 200 and r.json()["status"] == "IGC_PASSED", f"upload: {r.text}")
        checked += check(failures, r.headers.get("Content-Type") == "application/json; charset=utf-8",
                         f"Content-Type: {r.headers.get('Content-Type')}")
        checked += check(failures, r.headers.get("Cache-Control") == "no-cache",
                         f"Cache-Control: {r.headers.get('Cache-Control')}")
        checked += check(failures, r.json()["ref"] == secret_ref, f"ref: {r.json()['ref']!r}")

        # Not multipart: a bad request, answered before any body is read.
        r = requests.post(url + "/api/vali/json", data=EXAMPLE, headers={"Content-Type": "text/plain"})
        checked += check(failures, r.json()["status"] == "ERR_REQUEST", f"not multipart: {r.text}")
        r = requests.post(url + "/api/vali/json", data={"igcfile": "AKZM"})
        checked += check(failures, r.json()["status"] == "ERR_REQUEST", f"url-encoded: {r.text}")

        r = requests.post(url + "/api/v1/explain", files={"igcfile": ("x.igc", EXAMPLE)})
        checked += check(failures, r.status_code == 200 and r.json()["reason"] == "passed", f"explain: {r.text}")
        r = requests.post(url + "/api/v1/explain", files={"igcfile": ("x.txt", b"hello")})
        checked += check(failures, r.status_code == 422 and r.json()["status"] == "ERR_FORMAT",
                         f"explain, not IGC: {r.status_code} {r.text}")

        r = requests.get(url + "/healthz")
        checked += check(failures, r.status_code == 200, f"healthz: {r.status_code}")
        for path, method, status, allow in [("/nothing", "GET", 404, None), ("/api/vali/json", "GET", 405, "POST"),
                                            ("/api/v1/explain", "PUT", 405, "POST"),
                                            ("/healthz", "POST", 405, "GET, HEAD"),
                                            ("/metrics", "DELETE", 405, "GET, HEAD")]:
            r = requests.request(method, url + path)
            checked += check(failures, r.status_code == status and r.headers.get("Allow") == allow,
                             f"{method} {path}: {r.status_code} Allow={r.headers.get('Allow')}")

        metrics = requests.get(url + "/metrics").text
        for pattern in [r'rizuzov_validations_total\{endpoint="/api/vali/json",result="PASSED",status="IGC_PASSED"\} 1\n',
                        r'rizuzov_validations_total\{endpoint="/api/vali/json",result="ERROR",status="ERR_REQUEST"\} 2\n',
                        r'rizuzov_validations_total\{endpoint="/api/v1/explain",result="ERROR",status="ERR_FORMAT"\} 1\n',
                        r'rizuzov_rejected_requests_total\{cause="not_found"\} 1\n',
                        r'rizuzov_rejected_requests_total\{cause="method_not_allowed"\} 4\n',
                        r'rizuzov_requests_in_flight 1\n',
                        r'# TYPE rizuzov_request_duration_seconds histogram\n']:
            checked += check(failures, re.search(pattern, metrics), f"/metrics lacks {pattern}:\n{metrics}")
        # Eleven requests before this one; the last may be counted only after its answer arrived.
        finished = re.search(r'rizuzov_request_duration_seconds_bucket\{le="\+Inf"\} (\d+)\n', metrics)
        count = re.search(r'rizuzov_request_duration_seconds_count (\d+)\n', metrics)
        checked += check(failures, finished and count and finished.group(1) == count.group(1) and
                         int(count.group(1)) in (10, 11), f"histogram count:\n{metrics}")

        # The page's path takes a POST too: after the counts above, which it would change.
        r = requests.put(url + "/")
        checked += check(failures, r.status_code == 405 and r.headers.get("Allow") == "GET, HEAD, POST",
                         f"PUT /: {r.status_code} Allow={r.headers.get('Allow')}")

        status = server.stop()
        checked += check(failures, status == 0, f"exit status after SIGTERM: {status}")
        log = server.log_text()
        lines = [line for line in log.splitlines() if '"/api/' in line]
        checked += check(failures, len(lines) == 7, f"access log lines for the API: {len(lines)}\n{log}")
        checked += check(failures, any(r'ref="run \"7\"\x0A<script>"' in line for line in lines),
                         f"escaped ref not in the log:\n{log}")
        # Nothing of the upload: no pilot name from the file, no file name, no record.
        for leak in ["Pilot", "AKZM", "HFPLT", "igcfile"]:
            checked += check(failures, leak not in log, f"the log shows {leak!r}:\n{log}")

    # No usable point: validations are service errors, logged with their cause; health is 503.
    with Server(point="/nonexistent/verification_point.hex") as server:
        r = requests.post(server.url + "/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)})
        checked += check(failures, r.json()["status"] == "ERR_SERVICE", f"no point: {r.text}")
        r = requests.get(server.url + "/healthz")
        checked += check(failures, r.status_code == 503 and "verification point" in r.text, f"healthz: {r.status_code} {r.text}")
        server.stop()
        checked += check(failures, "service error on /api/vali/json: no usable verification point" in server.log_text(),
                         f"no cause logged:\n{server.log_text()}")

    # IPv6 loopback, where the machine has it.
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
        has_ipv6 = True
    except OSError:
        has_ipv6 = False
    if has_ipv6:
        with Server(address="[::1]") as server:
            r = requests.post(f"http://[::1]:{server.port}/api/vali/json", files={"igcfile": ("x.igc", EXAMPLE)})
            checked += check(failures, r.json()["status"] == "IGC_PASSED", f"IPv6: {r.text}")
    else:
        print("skipped: no IPv6 loopback here")

    with Server() as server:
        checked += content_type_table(failures, server)
        checked += field_table(failures, server.url)
        checked += early_refusals(failures, server.port)
    finish(failures, checked)


main()
