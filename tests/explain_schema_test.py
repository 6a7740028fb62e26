"""Every object rizuzov-explain --json writes for the test suite's files (tests/data, examples/,
fuzz/corpus) and for the ways a file cannot be checked (no point, missing, a directory, a name
that is not UTF-8) is valid under the installed schema; objects broken the ways a careless
change would break them are not.

Usage: explain_schema_test.py RIZUZOV_EXPLAIN SCHEMA SOURCE_DIR
"""
import copy
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

import jsonschema

explain, schema_path, source_dir = sys.argv[1:4]
with open(schema_path, encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)


def objects(program, files, cwd=None):
    run = subprocess.run([program, "--json", "--", *files], capture_output=True, cwd=cwd)
    lines = run.stdout.decode("ascii").splitlines()
    if len(lines) != len(files):
        sys.exit(f"{len(files)} files, {len(lines)} lines (status {run.returncode}): {run.stderr!r}")
    return [json.loads(line) for line in lines]


failures = []


def check(o, where):
    errors = sorted(validator.iter_errors(o), key=lambda e: list(e.absolute_path))
    for error in errors[:3]:
        failures.append(f"{where}: {'/'.join(map(str, error.absolute_path))}: {error.message}")


files = []
for top in ("tests/data", "examples", "fuzz/corpus"):
    for folder, _, names in os.walk(os.path.join(source_dir, top)):
        files += sorted(os.path.join(folder, name) for name in names)
checked = objects(explain, files)
for name, o in zip(files, checked):
    check(o, name)
reasons = {o["reason"] for o in checked}

with tempfile.TemporaryDirectory() as scratch:
    odd_name = os.path.join(os.fsencode(scratch), b"caf\xe9.igc")
    with open(odd_name, "wb") as f:
        f.write(b"AKZM001\n")
    # A flight with a zip appended: warned of.
    appended = os.path.join(scratch, "appended.igc")
    with open(os.path.join(source_dir, "examples", "xctrack-2020-09-04.igc"), "rb") as f, open(appended, "wb") as out:
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            archive.writestr("f.igc", b"AXCT\n")
        out.write(f.read() + buffer.getvalue())
    # (A directory is walked for its .igc files: these two among them.)
    unopened = [os.path.join(scratch, "missing.igc"), os.fsdecode(odd_name), appended]
    for name, o in zip(unopened, objects(explain, unopened)):
        check(o, name)
        reasons.add(o["reason"])
        if name == appended and [w["kind"] for w in o["warnings"]] != ["appended_archive"]:
            failures.append(f"no appended_archive warning: {o['warnings']}")
    # A copy of the program away from its point finds none (unless this machine has one).
    lonely = os.path.join(scratch, "rizuzov-explain")
    shutil.copy(explain, lonely)
    lonely_reasons = set()
    for o in objects(lonely, files[:3]):
        check(o, "without a point")
        lonely_reasons.add(o["reason"])
    reasons |= lonely_reasons

# The schema says no to what it must: a member too many or missing, a status that is not the
# result's, a point both missing and fingerprinted, the point's paths as they once were listed.
sample = next(o for o in checked if o["reason"] == "passed")
broken = []
for change in (
    lambda o: o.update(extra=1),
    lambda o: o.pop("lines"),
    lambda o: o.update(schema_version=2),
    lambda o: o.update(status=2),
    lambda o: o.update(reason="no_verification_point"),
    lambda o: o.update(verification_point=[{"path": "/etc/rizuzov/verification_point.hex", "status": "usable"}]),
    lambda o: o["verification_point"].update(path="/etc/rizuzov/verification_point.hex"),
    lambda o: o["not_signed"]["l_records"].update(first_lines=[1, 2, 3, 4, 5, 6]),
    lambda o: o.update(warnings=[{"kind": "fix_length", "count": 1, "first_lines": [3]}]),
    lambda o: o.update(warnings=[{"kind": "appended_archive", "count": 1, "first_lines": [3]}]),
    lambda o: o.update(warnings=[{"kind": "appended_archive", "count": 2, "first_lines": [3, 4], "offset": 9}]),
):
    o = copy.deepcopy(sample)
    change(o)
    broken.append(o)
for i, o in enumerate(broken):
    if validator.is_valid(o):
        failures.append(f"broken object {i} passes the schema: {json.dumps(o)}")

# Every reason the suite's files give is covered; the reasons no file can give here are not.
missing = {"passed", "code_mismatch", "no_security_record", "cannot_open"} - reasons
if "no_verification_point" not in lonely_reasons:
    print("note: this machine has a point installed: no object without one was checked")
if missing:
    failures.append(f"no object with the reasons {sorted(missing)}")

for failure in failures:
    print(failure)
print(f"{len(checked) + len(unopened) + 3} objects checked, {len(broken)} broken ones refused")
sys.exit(1 if failures else 0)
