"""The three kinds of client callers have, each run against a server on a free loopback
port: Python requests, Node's fetch and FormData, curl -F. Each must read PASSED for the
example, FAILED for the doctored one and an error (unverified) for a file that is no IGC file."""

import json
import os
import shutil
import subprocess
import sys

from server_harness import SOURCE_DIR, Server, fail, finish

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = {
    os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"): ("valid", "IGC_PASSED"),
    os.path.join(SOURCE_DIR, "examples", "doctored-xctrack-2020-09-04.igc"): ("invalid", "IGC_FAILED"),
    os.path.join(SOURCE_DIR, "README.md"): ("unverified", "ERR_FORMAT"),
}


def main():
    node = os.environ.get("RIZUZOV_NODE") or shutil.which("node")
    clients = {
        "python requests": [sys.executable, os.path.join(HERE, "clients", "validate_requests.py")],
        "node fetch": [node or "node", os.path.join(HERE, "clients", "validate_fetch.mjs")],
        "curl -F": [os.path.join(HERE, "clients", "validate_curl.sh")],
    }
    failures = []
    checked = 0
    with Server() as server:
        for name, command in clients.items():
            run = subprocess.run(command + [server.url + "/api/vali/json"] + list(FILES), capture_output=True,
                                 text=True, timeout=120)
            answers = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
            if run.returncode != 0 or len(answers) != len(FILES):
                fail(failures, f"{name}: exit {run.returncode}, {len(answers)} answers\n{run.stderr}")
                continue
            for path, answer in zip(FILES, answers):
                checked += 1
                body = answer.get("answer", answer)
                expected_verdict, expected_status = FILES[path]
                base = os.path.basename(path)
                if body["status"] != expected_status or body["igc"] != base or body["ref"] != base:
                    fail(failures, f"{name}, {base}: {body}")
                if "verdict" in answer and answer["verdict"] != expected_verdict:
                    fail(failures, f"{name}, {base}: {answer['verdict']}, expected {expected_verdict}")
    finish(failures, checked)


main()
