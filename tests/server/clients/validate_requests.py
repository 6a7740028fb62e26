"""A caller written as Python services write theirs: requests, the file posted as igcfile,
a time-out, PASSED means valid. Usage: validate_requests.py URL FILE...; one JSON answer a line."""

import json
import os
import sys

import requests


def validate(url, path):
    with open(path, "rb") as igc:
        response = requests.post(url, files={"igcfile": (os.path.basename(path), igc)},
                                 data={"ref": os.path.basename(path)}, timeout=20)
    response.raise_for_status()
    return response.json()


url = sys.argv[1]
for path in sys.argv[2:]:
    answer = validate(url, path)
    verdict = "valid" if answer["result"] == "PASSED" else "invalid" if answer["result"] == "FAILED" else "unverified"
    print(json.dumps({"file": os.path.basename(path), "verdict": verdict, "answer": answer}))
