"""docs/packaging.md's "Behind a dispatcher", held to the program: its module line's pattern
and its tables of statuses, applied to what rizuzov prints for every file of the test suite
(tests/data, examples/, fuzz/corpus) and for the ways a run gives no verdict, with the line
ending in LF as on Linux and in CR LF as the Windows program writes it. The pattern must match
the pass line and nothing else; each line's status must be the one the tables give.

Usage: dispatcher_test.py RIZUZOV SOURCE_DIR
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

rizuzov, source_dir = sys.argv[1:3]
failures = []


def fail(message):
    failures.append(message)
    print("FAILED: " + message)


with open(os.path.join(source_dir, "docs", "packaging.md"), encoding="utf-8") as f:
    page = f.read()
start = page.index("\n## Behind a dispatcher\n")
section = page[start:page.index("\n## ", start + 1)]

# The module line, exactly: the maker, the Windows program, the pattern between slashes.
module = re.search(r"^```\n(Module (\S+) (\S+) /(.*)/)\n```$", section, re.M)
if not module:
    sys.exit("no module line in a block of its own in the section")
line, maker, program, pattern_text = module.groups()
if (maker, program) != ("KZM", "rizuzov.exe"):
    fail(f"the module line names {maker} {program}: {line}")
pattern = re.compile(pattern_text)
if not pattern_text.startswith("^") or not pattern_text.endswith("$"):
    fail(f"the pattern is not anchored at both ends: {pattern_text}")

# The per-maker table: the pass exit status and the pass string.
row = re.search(r"^\| `KZM` \| [^|]*`rizuzov\.exe`[^|]*\| (\d+) \| `([^`]+)` \|$", section, re.M)
if not row:
    sys.exit("no row for KZM with a pass exit status and a pass string")
pass_status, pass_string = int(row.group(1)), row.group(2)

# The result lines with their statuses and what a dispatcher makes of them.
statuses = {m.group(1): (int(m.group(2)), m.group(3).split(":")[0])
            for m in re.finditer(r"^\| `(RIZUZOV:[^`]+)` \| (\d+) \| ([^|]+) \|$", section, re.M)}
if sorted(statuses) != sorted(["RIZUZOV:PASSED,1", "RIZUZOV::FAILED,2", "RIZUZOV:ERROR,100",
                               "RIZUZOV:ERROR,101", "RIZUZOV:ERROR,200"]):
    fail(f"the table lists {sorted(statuses)}")
if statuses.get(pass_string) != (pass_status, "passed"):
    fail(f"the pass string {pass_string} and status {pass_status} disagree with {statuses.get(pass_string)}")

work = tempfile.mkdtemp(prefix="rizuzov-dispatcher-")
foreign = os.path.join(work, "other-maker.igc")
with open(foreign, "wb") as f:
    f.write(b"AXYZ123\r\nB1101365206344N00006201WA0058800559000\r\n")
files = sorted(glob.glob(os.path.join(source_dir, "tests", "data", "igc-real", "*.igc")) +
               glob.glob(os.path.join(source_dir, "examples", "*.igc")) +
               glob.glob(os.path.join(source_dir, "fuzz", "corpus", "*")))
runs = [[path] for path in files + [foreign, os.path.join(work, "missing.igc"), work]]
# No verdict without exactly one file: also the options a dispatcher may probe with.
runs += [[], ["a.igc", "b.igc"], ["--version"], ["--help"]]

# Every one of the five lines, also those no run here gives (out of memory).
outputs = {text: status for text, (status, _) in statuses.items()}
seen = {}
for arguments in runs:
    run = subprocess.run([rizuzov] + arguments, capture_output=True)
    text = run.stdout.decode("ascii", "replace")
    if not text.endswith("\n") or text.count("\n") != 1 or run.stderr:
        fail(f"{arguments}: not one line: {run.stdout!r} {run.stderr!r}")
        continue
    result = text[:-1]
    seen[result] = seen.get(result, 0) + 1
    if statuses.get(result, (None,))[0] != run.returncode:
        fail(f"{arguments}: {result} with status {run.returncode}, the table gives {statuses.get(result)}")
    outputs[result] = run.returncode

checked = 0
for result, status in outputs.items():
    for output in (result + "\n", result + "\r\n"):
        checked += 1
        passes = pattern.search(output) is not None
        if passes != (result == pass_string):
            fail(f"the pattern {'matches' if passes else 'does not match'} {output!r}")
        if (status == pass_status) != (result == pass_string):
            fail(f"{result} exits with {status}, the pass status is {pass_status}")
        # Not a line of its own: a pass line inside other output never passes.
        checked += 1
        if pattern.search("x" + output) or pattern.search(output[:-1] + "0" + output[-1]):
            fail(f"the pattern matches text around {output!r}")

for needed in ("RIZUZOV:PASSED,1", "RIZUZOV::FAILED,2", "RIZUZOV:ERROR,100", "RIZUZOV:ERROR,101"):
    if seen.get(needed, 0) == 0:
        fail(f"no run gave {needed}: the comparison shows little")
if "`RIZUZOV:ERROR,100`" not in section or "--version" not in section or "--help" not in section:
    fail("the section does not say what --version and --help print")
print(f"{len(runs)} runs: " + ", ".join(f"{n} {line}" for line, n in sorted(seen.items())))
print(f"{checked - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
