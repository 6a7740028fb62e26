"""A competition day of 80 files as a scorer gets it, made from the real logs in tests/data
and the examples: flights of ours re-headed (the A record's code KZM, a serial of its own so
that each is a flight of its own) and signed with the demo point by the test tool
sign_fixture (OpenSSL), two copies under other names, a copy re-saved with LF line ends, two
doctored flights, three other makers' logs as published, a file that is no flight, and two
pilots whose names a spreadsheet or a page would run. What each file must give is known from
how it was made."""

import os
import subprocess
import tempfile

from server_harness import SOURCE_DIR

SIGN_FIXTURE = os.environ["RIZUZOV_SIGN_FIXTURE"]
REAL = os.path.join(SOURCE_DIR, "tests", "data", "igc-real")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
SKYDROP = open(os.path.join(REAL, "aerofiles-skydrop-2019-04-15.igc"), "rb").read()
PILOT_LINE = b"HFPLTPILOTINCHARGE:Tilmann Bubeck"
HYPERLINK = '=HYPERLINK("x")'
SCRIPT = "<script>alert(1)</script>"
# A pilot a PC tool wrote, in UTF-8 here.
ACCENTED = "Hervé Bübeck"
# What the CSV holds for those two, by RFC 4180 and the leading ' of a would-be formula.
HYPERLINK_CELL = "\"'=HYPERLINK(\"\"x\"\")\""
SCRIPT_CELL = SCRIPT


def signed(content):
    """`content` (no security record) with one made with the demo point."""
    with tempfile.TemporaryDirectory() as work:
        source, target = os.path.join(work, "in.igc"), os.path.join(work, "out.igc")
        with open(source, "wb") as f:
            f.write(content)
        subprocess.run([SIGN_FIXTURE, source, target], check=True)
        with open(target, "rb") as f:
            return f.read()


def ours(serial, pilot):
    """The skydrop log as a flight of ours from recorder `serial`, flown by `pilot`."""
    content = SKYDROP.replace(b"AXSBDRP:", b"AKZM" + serial.encode() + b":", 1)
    return signed(content.replace(PILOT_LINE, b"HFPLTPILOTINCHARGE:" + pilot.encode(), 1))


def build(folder):
    """Writes the day under `folder` (day/ and day/late/) and returns its files in the order
    of their paths: dicts of the path under `folder`, the bytes, the verdict group, the pilot,
    and the earlier files each repeats: the first of the same bytes, the first of the same
    flight in other bytes."""
    files = []

    def add(path, data, group, flight, pilot=""):
        files.append({"path": path, "data": data, "group": group, "flight": flight, "pilot": pilot})

    for i in range(1, 67):
        pilot = ACCENTED if i == 33 else f"Pilot {i:02d}"
        add(f"day/pilot-{i:02d}.igc", ours(f"P{i:02d}", pilot), "passed", f"P{i:02d}", pilot)
    by_path = {f["path"]: f for f in files}
    add("day/hyperlink.igc", ours("H01", HYPERLINK), "passed", "H01", HYPERLINK)
    add("day/script.igc", ours("H02", SCRIPT), "passed", "H02", SCRIPT)
    # A name that would be a formula too.
    add("day/+33 pilot.igc", ours("H03", "Pilot 33b"), "passed", "H03", "Pilot 33b")
    add("day/copy of pilot-05.igc", by_path["day/pilot-05.igc"]["data"], "passed", "P05", "Pilot 05")
    add("day/handed in twice.igc", by_path["day/pilot-40.igc"]["data"], "passed", "P40", "Pilot 40")
    add("day/resaved pilot-07.igc", by_path["day/pilot-07.igc"]["data"].replace(b"\r\n", b"\n"), "passed",
        "P07", "Pilot 07")
    for i in (11, 12):
        # One latitude digit of the first fix.
        data = by_path[f"day/pilot-{i}.igc"]["data"]
        add(f"day/doctored-{i}.igc", data.replace(b"B0831444549172N", b"B0831444548172N", 1), "failed",
            f"P{i}", f"Pilot {i}")
    for name, example in (("triadis.igc", "triadis-2016-05-16.igc"), ("lad-lod.igc", "lad-lod-extensions.igc")):
        add("day/late/" + name, open(os.path.join(EXAMPLES, example), "rb").read(), "passed", name)
    for name, real in (("xctrack.igc", "aerofiles-xctrack-2020-09-04.igc"),
                       ("skydrop.IGC", "aerofiles-skydrop-2019-04-15.igc"),
                       ("lxnav.igc", "aerofiles-bad-line.igc")):
        add("day/late/" + name, open(os.path.join(REAL, real), "rb").read(), "other", name)
    add("day/late/not a flight.igc", b"Dear scorer,\r\nthe file is on my phone.\r\n", "error", None)
    for f in files:
        os.makedirs(os.path.dirname(os.path.join(folder, f["path"])), exist_ok=True)
        with open(os.path.join(folder, f["path"]), "wb") as out:
            out.write(f["data"])
    # Not a flight's name: a folder's walk leaves it out.
    with open(os.path.join(folder, "day", "results.txt"), "w") as out:
        out.write("to be filled in\n")
    files.sort(key=lambda f: f["path"].encode())
    for at, f in enumerate(files):
        earlier = files[:at]
        f["duplicate_of"] = next((e["path"] for e in earlier if e["data"] == f["data"]), "")
        f["same_flight_as"] = next((e["path"] for e in earlier if f["flight"] is not None and
                                    e["flight"] == f["flight"] and e["data"] != f["data"]), "")
    assert len(files) == 80
    return files


def counts(files):
    """passed, failed, not checked, other makers, duplicates."""
    groups = [f["group"] for f in files]
    return {"passed": groups.count("passed"), "failed": groups.count("failed"),
            "not checked": groups.count("error"), "other makers": groups.count("other"),
            "duplicates": sum(1 for f in files if f["duplicate_of"])}
