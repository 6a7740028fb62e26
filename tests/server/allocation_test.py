"""The server under failing allocations (the preloaded allocator of tests/fault_injection):
out of memory inside the HTTP library's callbacks, while taking an upload or writing its
answer, a request gets ERR_SERVICE, never a dead server; and the next request is served as
ever. Where the library's own allocation fails, it closes the connection, or its multipart
parser gives up on the body (ERR_REQUEST): it does not tell why.

Usage: allocation_test.py LIBFAILING_MALLOC"""

import os
import sys
import tempfile

import requests

from server_harness import SOURCE_DIR, Server, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()
DOCTORED = open(os.path.join(SOURCE_DIR, "examples", "doctored-xctrack-2020-09-04.igc"), "rb").read()
# What each endpoint says of the example when nothing fails, of a service error, and of a
# body the library's multipart parser gave up on (it does not say whether for want of memory).
ENDPOINTS = {
    "/api/vali/json": ('"IGC_PASSED"', '"ERR_SERVICE"', '"ERR_REQUEST"'),
    "/api/v1/explain": ('"reason":"passed"', '"ERR_SERVICE"', '"ERR_REQUEST"'),
    "/": ("Passed", "Service error", "Bad request"),
}


def post(server, path, data, name="x.igc"):
    """The answer's text, or None when the connection ended without one."""
    try:
        return requests.post(server.url + path, files={"igcfile": (name, data)}, timeout=20).text
    except requests.exceptions.ConnectionError:
        return None


def large_upload(failures, work):
    """Every allocation of 1 MB or more fails: a 2.9 MB upload is ERR_SERVICE on each
    endpoint; the 24 KB example beside it passes."""
    checked = 0
    big = (EXAMPLE * (2_900_000 // len(EXAMPLE) + 1))[:2_900_000]
    os.environ["RIZUZOV_FAIL_ALLOCATION_SIZE"] = str(1 << 20)
    try:
        with Server() as server:
            for path, (passed, service_error, _) in ENDPOINTS.items():
                answer = post(server, path, big)
                checked += 1
                if answer is None or service_error not in answer:
                    fail(failures, f"2.9 MB upload to {path}, allocations of 1 MB failing: {answer and answer[:200]}")
                answer = post(server, path, EXAMPLE)
                checked += 1
                if answer is None or passed not in answer:
                    fail(failures, f"the example to {path} after it: {answer and answer[:200]}")
    finally:
        del os.environ["RIZUZOV_FAIL_ALLOCATION_SIZE"]
    return checked


def each_allocation(failures, work):
    """Each allocation a request makes, failing in turn (one request per allocation, one
    server for all): an answer of the verdict or ERR_SERVICE, or a closed connection; the
    server answers the next request; and ERR_SERVICE does come from the callbacks."""
    checked = 0
    trigger = os.path.join(work, "fail")
    log = os.path.join(work, "failed")
    os.environ["RIZUZOV_FAIL_ALLOCATION_FILE"] = trigger
    os.environ["RIZUZOV_FAILED_ALLOCATION_LOG"] = log
    try:
        with Server() as server:
            for path, (passed, service_error, parser_gave_up) in ENDPOINTS.items():
                outcomes = {"verdict": 0, "ERR_SERVICE": 0, "parser gave up": 0, "closed": 0}
                for k in range(1, 2000):
                    if os.path.exists(log):
                        os.unlink(log)
                    with open(trigger + ".new", "w") as f:
                        f.write(str(k))
                    os.rename(trigger + ".new", trigger)
                    answer = post(server, path, EXAMPLE)
                    os.unlink(trigger)
                    if not os.path.exists(log):
                        break  # the request made fewer than k allocations
                    if answer is None:
                        outcomes["closed"] += 1
                    elif service_error in answer:
                        outcomes["ERR_SERVICE"] += 1
                    elif passed in answer:
                        outcomes["verdict"] += 1
                    elif parser_gave_up in answer:
                        outcomes["parser gave up"] += 1
                    else:
                        fail(failures, f"{path}, allocation {k} failing: {answer[:300]}")
                    checked += 1
                    if server.process.poll() is not None:
                        fail(failures, f"{path}, allocation {k} failing: the server ended\n{server.log_text()[-2000:]}")
                        return checked
                    after = post(server, path, DOCTORED)
                    if after is None or passed in after or service_error in after:
                        fail(failures, f"{path}, the request after allocation {k} failed: {after and after[:200]}")
                print(f"{path}: {k - 1} allocations failed in turn: {outcomes}")
                checked += 1
                if outcomes["ERR_SERVICE"] == 0:
                    fail(failures, f"{path}: no failing allocation was answered ERR_SERVICE: {outcomes}")
    finally:
        del os.environ["RIZUZOV_FAIL_ALLOCATION_FILE"]
        del os.environ["RIZUZOV_FAILED_ALLOCATION_LOG"]
    return checked


def main():
    os.environ["LD_PRELOAD"] = sys.argv[1]
    os.environ["RIZUZOV_FAIL_PROGRAM"] = "rizuzov-server"
    failures = []
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        for part in (large_upload, each_allocation):
            checked += part(failures, work)
    finish(failures, checked)


main()
