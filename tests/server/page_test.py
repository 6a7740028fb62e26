"""The upload page at GET / and the page POST / answers for a form sent without JavaScript:
self-contained, its inline script and style allowed by the hashes its Content-Security-Policy
names (computed here with hashlib), and everything from the file or its name shown as text."""

import base64
import hashlib
import html
import os
import re
import subprocess
import tempfile
import urllib.parse

import requests

from server_harness import SOURCE_DIR, Server, fail, finish

RIZUZOV_EXPLAIN = os.environ["RIZUZOV_EXPLAIN"]
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
EXAMPLE = open(os.path.join(EXAMPLES, "xctrack-2020-09-04.igc"), "rb").read()
DEMO_NOTE = '<p class="demo">This service checks files with the public demo verification point'
# Words of the JSON answers (cr_lf, fix_length, code_mismatch ...), which a pilot cannot read.
INTERNAL_WORD = re.compile(r"\b[a-z0-9]+_[a-z0-9_]+\b")
HOSTILE_NAME = "<img src=x onerror=alert(1)>.igc"
# A B record after the security record fails the file and is the line the page shows.
HOSTILE_LINE = b"B<script>alert(1)</script>"


def csp_hash(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def batch_form(failures, url):
    """Several files in one form, as a browser without JavaScript sends them: one table page
    with every file's row, every text from a file escaped; past the limits, refused with them
    said. The API endpoints still take one file a request."""
    checked = 0
    doctored = open(os.path.join(EXAMPLES, "doctored-xctrack-2020-09-04.igc"), "rb").read()
    r = requests.post(url + "/", files=[("igcfile", ("flight.igc", EXAMPLE)), ("igcfile", (HOSTILE_NAME, doctored)),
                                        ("igcfile", ("notes.igc", b"<script>alert(1)</script>"))])
    page = r.text
    checked += 1
    if (r.status_code != 200 or "Content-Security-Policy" not in r.headers or "<script" in page or "<img" in page or
            '<li class="passed"><b>1</b> passed</li><li class="failed"><b>1</b> failed</li>'
            '<li class="error"><b>1</b> not checked</li>' not in page):
        fail(failures, f"three files: {r.status_code}\n{page}")
    rows = re.findall(r"<tr class=\"(\w+)\"><td>(.*?)</td><td>(.*?)</td>", page)
    checked += 1
    if rows != [("passed", "flight.igc", "RIZUZOV:PASSED,1"),
                ("failed", html.escape(HOSTILE_NAME, quote=True).replace("&#x27;", "&#39;"), "RIZUZOV::FAILED,2"),
                ("error", "notes.igc", "ERR_FORMAT")]:
        fail(failures, f"three files: rows {rows}")
    link = re.search(r'<a class="download" download="rizuzov-report.csv" href="data:text/csv;charset=utf-8,([^"]*)">', page)
    lines = urllib.parse.unquote_to_bytes(link.group(1)).split(b"\r\n") if link else []
    checked += 1
    if len(lines) != 5 or not lines[0].startswith(b"file,result,status,") or lines[4] != b"" or \
            lines[3] != b"notes.igc,ERR_FORMAT,,,Not an IGC file,,,,,,,,,,,,,,,":
        fail(failures, f"three files: the CSV link holds {lines}")

    # The limits: the count, a file over 3 MB (named), the form's size.
    cases = [
        ("101 files", [("igcfile", (f"f{i}.igc", EXAMPLE)) for i in range(101)],
         "The form sent 101 files: none was checked."),
        ("a file over 3 MB", [("igcfile", ("a.igc", EXAMPLE)), ("igcfile", ("big.igc", b"A" * 3_000_001))],
         "big.igc is over 3 MB: no file of the form was checked."),
    ]
    for name, parts, said in cases:
        answer = requests.post(url + "/", files=parts).text
        checked += 1
        if said not in answer or "up to 100 files and 20 MB in all" not in answer:
            fail(failures, f"{name}: {answer}")
    answer = requests.post(url + "/", files=[("igcfile", (f"f{i}.igc", b"A" * 2_900_000)) for i in range(7)]).text
    checked += 1
    if '<section class="verdict error">' not in answer or "File too large" not in answer:
        fail(failures, f"a form over 20 MB: {answer}")
    for path in ("/api/v1/explain", "/api/vali/json"):
        r = requests.post(url + path, files=[("igcfile", ("a.igc", EXAMPLE)), ("igcfile", ("b.igc", EXAMPLE))])
        checked += 1
        if r.json()["status"] != "ERR_REQUEST" or r.status_code != (400 if "explain" in path else 200):
            fail(failures, f"two files to {path}: {r.status_code} {r.text}")
    return checked


def main():
    failures = []
    checked = 0
    with Server() as server:
        r = requests.get(server.url + "/")
        page = r.text
        policy = r.headers.get("Content-Security-Policy", "")
        checked += 1
        if r.status_code != 200 or r.headers.get("Content-Type") != "text/html; charset=utf-8":
            fail(failures, f"GET /: {r.status_code} {r.headers.get('Content-Type')}")
        scripts = re.findall(r"<script>(.*?)</script>", page, re.S)
        styles = re.findall(r"<style>(.*?)</style>", page, re.S)
        checked += 1
        if len(scripts) != 1 or len(styles) != 1:
            fail(failures, f"{len(scripts)} inline scripts, {len(styles)} styles")
        else:
            for directive, text in (("script-src", scripts[0]), ("style-src", styles[0])):
                checked += 1
                if f"{directive} {csp_hash(text)};" not in policy:
                    fail(failures, f"{directive} does not allow the page's own by its hash: {policy}")
        for needed in ("default-src 'none'", "connect-src 'self'", "form-action 'self'", "frame-ancestors 'none'"):
            checked += 1
            if needed not in policy:
                fail(failures, f"the policy lacks {needed}: {policy}")
        checked += 1
        if "unsafe-inline" in policy or re.search(r"(src|href)=\"?(https?:)?//", page) or "@import" in page:
            fail(failures, "the page loads something from elsewhere or allows inline code at large")
        checked += 1
        if len(r.content) > 50_000:
            fail(failures, f"the page is {len(r.content)} bytes")
        checked += 1
        if not re.search(r'<form id="upload" method="post" action="/" enctype="multipart/form-data">', page):
            fail(failures, "no plain form for browsers without JavaScript")

        # The form sent without JavaScript.
        cases = [
            ("example", "flight.igc", EXAMPLE, "Passed", "passed"),
            ("hostile", HOSTILE_NAME, EXAMPLE + HOSTILE_LINE + b"\r\n", "Failed", "failed"),
            ("not IGC", HOSTILE_NAME, b"<script>alert(1)</script>", "Not checked", "error"),
        ]
        for name, file_name, data, title, kind in cases:
            r = requests.post(server.url + "/", files={"igcfile": (file_name, data)})
            answer = r.text
            checked += 1
            if r.status_code != 200 or f'<section class="verdict {kind}">\n<h2>{title}</h2>' not in answer:
                fail(failures, f"{name}: {r.status_code}\n{answer}")
            checked += 1
            if "Content-Security-Policy" not in r.headers:
                fail(failures, f"{name}: no Content-Security-Policy")
            checked += 1
            if "<img" in answer or "<script>alert" in answer or "onerror=alert(1)>" in answer:
                fail(failures, f"{name}: markup from the upload in the page:\n{answer}")
        hostile = requests.post(server.url + "/", files={"igcfile": (HOSTILE_NAME, EXAMPLE + HOSTILE_LINE + b"\r\n")}).text
        lines = EXAMPLE.count(b"\n") + 1
        checked += 1
        if (f"<p>Line {lines}:</p>\n<pre>B&lt;script&gt;alert(1)&lt;/script&gt;</pre>" not in hostile or
                "&lt;img src=x onerror=alert(1)&gt;.igc" not in hostile):
            fail(failures, f"the broken line or the name is not shown as text:\n{hostile}")
        checked += 1
        if "Not an IGC file" not in requests.post(server.url + "/", files={"igcfile": ("a.txt", b"hello")}).text:
            fail(failures, "no format error on the page")

        # In plain words, the facts rizuzov-explain gives (its report as it prints it), and
        # above the verdict that the demo point checked it.
        for example in ("xctrack-2020-09-04.igc", "doctored-xctrack-2020-09-04.igc", "lad-lod-extensions.igc"):
            data = open(os.path.join(EXAMPLES, example), "rb").read()
            answer = requests.post(server.url + "/", files={"igcfile": (example, data)}).text
            report = subprocess.run([RIZUZOV_EXPLAIN, example], cwd=EXAMPLES, capture_output=True, text=True).stdout
            checked += 1
            if f'<pre class="report">{html.escape(report)}</pre>' not in answer:
                fail(failures, f"{example}: the page does not show rizuzov-explain's report:\n{report}\n{answer}")
            checked += 1
            if not 0 <= answer.find(DEMO_NOTE) < answer.find('<section class="verdict'):
                fail(failures, f"{example}: the demo point is not said above the verdict:\n{answer}")
            shown = re.sub(r"<[^>]*>", " ", answer[answer.find("<section"):answer.find("</section>")])
            checked += 1
            if INTERNAL_WORD.search(shown):
                fail(failures, f"{example}: the page shows {INTERNAL_WORD.search(shown).group()!r}:\n{shown}")
        foreign = requests.post(server.url + "/", files={"igcfile": ("other.igc", b"AXYZ123\nB1101365206344N\n")}).text
        checked += 1
        if DEMO_NOTE in foreign or "Reading stops there" not in foreign or "Lines" in foreign:
            fail(failures, f"another maker's file: no verdict, nothing read after its A record:\n{foreign}")
        checked += 1
        if '<script type="application/json" id="demo">' not in page:
            fail(failures, "the page's script has no demo point sentence to show")

        checked += batch_form(failures, server.url)

    # A server with a point of its own says nothing of a demo point.
    with tempfile.NamedTemporaryFile("w", suffix=".hex") as point:
        point.write("77" * 32 + "\n")
        point.flush()
        with Server(point=point.name) as server:
            answer = requests.post(server.url + "/", files={"igcfile": ("flight.igc", EXAMPLE)}).text
            checked += 1
            if '<section class="verdict failed">' not in answer or "demo point" in answer:
                fail(failures, f"another point: the page names the demo point or passes:\n{answer}")
    finish(failures, checked)


main()
