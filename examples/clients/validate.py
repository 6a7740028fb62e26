"""Validates IGC files with rizuzov-server's POST /api/vali/json, without failing open.

Only IGC_PASSED, with the SHA-256 the answer gives equal to that of the bytes sent, is
valid; IGC_FAILED is invalid; every other status (ERR_*), a time-out, no answer or an
answer that is no JSON object is "not checked": never valid, and never the pilot's fault.
ERR_SERVICE and HTTP 503 are tried again after a growing pause.

Usage: python3 validate.py URL FILE...   (URL: http://host:8080/api/vali/json)
Prints one line per file: "FILE: valid|invalid|not checked: why".
Needs requests (Debian: python3-requests).
"""
import hashlib
import os
import sys
import time

import requests

TIMEOUT = float(os.environ.get("VALIDATE_TIMEOUT", "30"))  # seconds per attempt
ATTEMPTS = 4
PAUSE = float(os.environ.get("VALIDATE_PAUSE", "1"))  # seconds before the 2nd, doubled after


def validate(url, name, flight):
    """("valid" | "invalid" | "not checked", why) for the bytes `flight` named `name`."""
    pause = PAUSE
    for attempt in range(1, ATTEMPTS + 1):
        try:
            response = requests.post(url, files={"igcfile": (name, flight)}, data={"ref": name},
                                     timeout=TIMEOUT)
        except requests.RequestException as error:  # refused, closed, timed out
            return "not checked", f"no answer: {error.__class__.__name__}"
        answer = None
        if response.status_code == 200:
            try:
                answer = response.json()
            except ValueError:
                pass
        if not isinstance(answer, dict):
            if response.status_code == 503 and attempt < ATTEMPTS:
                time.sleep(pause)
                pause *= 2
                continue
            return "not checked", f"HTTP {response.status_code}, no answer to read"
        status = answer.get("status")
        if status == "ERR_SERVICE" and attempt < ATTEMPTS:
            time.sleep(pause)
            pause *= 2
            continue
        if status not in ("IGC_PASSED", "IGC_FAILED"):
            return "not checked", f"{status}: {answer.get('msg')}"
        # The service must have checked these very bytes.
        if answer.get("sha256") != hashlib.sha256(flight).hexdigest():
            return "not checked", f"{status} for other bytes (sha256 {answer.get('sha256')})"
        return ("valid" if status == "IGC_PASSED" else "invalid"), answer.get("msg")
    return "not checked", f"still {status} after {ATTEMPTS} attempts"


def main():
    url = sys.argv[1]
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            flight = f.read()
        verdict, why = validate(url, os.path.basename(path), flight)
        print(f"{path}: {verdict}: {why}", flush=True)


if __name__ == "__main__":
    main()
