"""Over HTTP, the verdict of every test file equals the line rizuzov prints for it: uploaded as
it is, gzipped and zipped; and /api/v1/explain answers what rizuzov-explain --json writes
(without the places the point was looked for). Each verdict comes with the SHA-256 of the
file, hashed here with hashlib, as the last key."""

import glob
import gzip
import hashlib
import io
import json
import os
import subprocess
import zipfile

import requests

from server_harness import POINT, SOURCE_DIR, Server, fail, finish

RIZUZOV = os.environ["RIZUZOV"]
RIZUZOV_EXPLAIN = os.environ["RIZUZOV_EXPLAIN"]

STATUS_OF_LINE = {
    "RIZUZOV:PASSED,1": ("PASSED", "IGC_PASSED"),
    "RIZUZOV::FAILED,2": ("FAILED", "IGC_FAILED"),
    "RIZUZOV:ERROR,101": ("ERROR", "ERR_UNSUPPORTED"),
}


def looks_like_igc(data):
    """'A', an upper-case letter, two upper-case letters or digits."""
    if len(data) < 4 or data[0:1] != b"A":
        return False
    upper = lambda b: 65 <= b <= 90
    return upper(data[1]) and all(upper(b) or 48 <= b <= 57 for b in data[2:4])


def holds_zip_signature(data):
    """Zip readers may open such a file as an archive: the service refuses it."""
    return any(signature in data for signature in
               (b"PK\x03\x04", b"PK\x01\x02", b"PK\x05\x06", b"PK\x07\x08", b"PK\x06\x06", b"PK\x06\x07"))


def packed(kind, data, name):
    if kind == "gzip":
        return gzip.compress(data, mtime=0)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(name, data)
    return buffer.getvalue()


def main():
    files = sorted(glob.glob(os.path.join(SOURCE_DIR, "examples", "*.igc")) +
                   glob.glob(os.path.join(SOURCE_DIR, "tests", "data", "igc-real", "*.igc")) +
                   glob.glob(os.path.join(SOURCE_DIR, "fuzz", "corpus", "*")))
    failures = []
    checked = 0
    igc_shaped = 0
    with Server() as server, requests.Session() as session:
        for path in files:
            name = os.path.basename(path)
            with open(path, "rb") as f:
                data = f.read()
            line = subprocess.run([RIZUZOV, path], capture_output=True, text=True).stdout.strip()
            if looks_like_igc(data) and holds_zip_signature(data):
                expected_result, expected_status, expected_output = "ERROR", "ERR_FORMAT", []
            elif looks_like_igc(data):
                igc_shaped += 1
                expected_result, expected_status = STATUS_OF_LINE.get(line, ("ERROR", "ERR_SERVICE"))
                expected_output = [line]
            else:
                expected_result, expected_status, expected_output = "ERROR", "ERR_FORMAT", []
            kinds = ["plain", "gzip", "zip"]
            if data[:3] == b"\x1f\x8b\x08" or data[:4] == b"PK\x03\x04":
                kinds.remove("plain")  # uploaded as it is, it is an archive
            for kind in kinds:
                upload = data if kind == "plain" else packed(kind, data, name)
                upload_name = {"plain": name, "gzip": name + ".gz", "zip": name + ".zip"}[kind]
                response = session.post(server.url + "/api/vali/json",
                                        files={"igcfile": (upload_name, upload)},
                                        data={"out": "vali", "ref": name})
                checked += 1
                answer = response.json()
                got = (response.status_code, answer["result"], answer["status"], answer.get("output"),
                       answer["igc"], answer["ref"], answer.get("sha256"), list(answer)[-1])
                verdict = expected_status in ("IGC_PASSED", "IGC_FAILED", "ERR_UNSUPPORTED")
                want = (200, expected_result, expected_status, expected_output, upload_name, name,
                        hashlib.sha256(data).hexdigest() if verdict else None, "sha256" if verdict else "output")
                if got != want:
                    fail(failures, f"{name} ({kind}, rizuzov says {line}): got {got}, expected {want}")

            # The explaining endpoint writes the object rizuzov-explain --json writes.
            if looks_like_igc(data) and not holds_zip_signature(data) and "corpus" not in path:
                report = subprocess.run([RIZUZOV_EXPLAIN, "--json", name], cwd=os.path.dirname(path),
                                        capture_output=True, text=True).stdout
                response = session.post(server.url + "/api/v1/explain", files={"igcfile": (name, data)})
                checked += 1
                # The same point by the same fingerprint; where it lies is never told.
                expected = json.loads(report)
                answer = response.json() if response.status_code == 200 else {}
                # ... and the text of the line it names, which only the service has at hand.
                line_text = answer.pop("line_text", None)
                if list(answer)[-1:] != ["sha256"] or answer["sha256"] != hashlib.sha256(data).hexdigest():
                    fail(failures, f"{name}: /api/v1/explain's last key is not the file's SHA-256: {response.text}")
                if (line_text is None) != (expected.get("line") is None):
                    fail(failures, f"{name}: line {expected.get('line')}, line_text {line_text!r}")
                # ... and the report rizuzov-explain prints, which the page shows.
                text = subprocess.run([RIZUZOV_EXPLAIN, name], cwd=os.path.dirname(path),
                                      capture_output=True, text=True).stdout
                checked += 1
                if answer.pop("report", None) != text:
                    fail(failures, f"{name}: the answer's report is not rizuzov-explain's:\n{text}")
                if response.status_code != 200 or answer != expected or POINT in response.text:
                    fail(failures, f"{name}: /api/v1/explain differs from rizuzov-explain --json:\n"
                                   f"{response.text}\n{report}")
        # docs/operators.md shows "output" as the service writes it, for a verdict and for none.
        with open(os.path.join(SOURCE_DIR, "docs", "operators.md"), encoding="utf-8") as f:
            operators = f.read().replace("\n", " ")
        for upload in ("doctored-xctrack-2020-09-04.igc", "README.md"):
            with open(os.path.join(SOURCE_DIR, "examples" if upload.endswith(".igc") else "", upload), "rb") as f:
                answer = session.post(server.url + "/api/vali/json", files={"igcfile": (upload, f.read())},
                                      data={"out": "vali"}).json()
            shown = '"output":' + json.dumps(answer.get("output"), separators=(",", ":"))
            checked += 1
            if f"`{shown}`" not in operators:
                fail(failures, f"docs/operators.md does not show {shown}, the answer for {upload}")
    if igc_shaped < 20:
        fail(failures, f"only {igc_shaped} files look like IGC files: the comparison shows little")
    print(f"{len(files)} files, {igc_shaped} of them IGC-shaped")
    finish(failures, checked)


main()
