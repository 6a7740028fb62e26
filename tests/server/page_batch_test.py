"""A competition day of 80 files on the upload page, in headless Chromium: the day's folder
dropped on the page and its files chosen in the file input, with JavaScript; the files chosen
and the form sent without it. The counts and each row are held to how the day was made
(competition_day), the rows and the downloaded CSV to rizuzov-explain --csv over the same
folder, line for line; the CSV of the page without JavaScript to the one the script made.
Pilots named =HYPERLINK("x") and <script>alert(1)</script> must stay text: no element, alert,
request elsewhere or policy violation, and a leading ' in the CSV. Against a server that
tells the browser 503 (its per-address cap 1), the page asks again and checks every file. Saves the table of the
dropped folder as page-batch.png in RIZUZOV_SCREENSHOT_DIR when it is set (docs/ shows it).

Skipped without a browser as browser_harness says."""

import csv
import io
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse

from browser_harness import alert_open, start_browser  # noqa: E402  (exits 77 without a browser)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

import competition_day  # noqa: E402
from server_harness import Server, fail, finish  # noqa: E402

RIZUZOV_EXPLAIN = os.environ["RIZUZOV_EXPLAIN"]
# The elements of the table the page builds; anything else came from a file.
TABLE_TAGS = {"SECTION", "H2", "UL", "LI", "B", "P", "BUTTON", "A", "DIV", "TABLE", "THEAD", "TBODY", "TR",
              "TH", "TD"}
COLUMNS = ["file", "result", "status", "reason", "explanation", "line", "maker", "serial", "date", "pilot",
           "glider_type", "glider_id", "competition_id", "competition_class", "first_fix", "last_fix",
           "fixes", "sha256", "duplicate_of", "same_flight_as"]
FILE, RESULT, REASON, EXPLANATION, PILOT = 0, 1, 3, 4, 9
DUPLICATE_OF, SAME_FLIGHT_AS = 18, 19
# Generous: the sanitizer build checks the day too.
WAIT_S = 180

READ = """
  const box = document.querySelector("section.batch");
  if (!box) return null;
  const counts = {};
  for (const li of box.querySelectorAll(".counts li"))
    counts[li.textContent.replace(/^\\d+ /, "")] = Number(li.querySelector("b").textContent);
  const link = box.querySelector("a.download");
  return {rows: [...box.querySelectorAll("tbody tr")].map(tr => ({kind: tr.className,
                                                                 cells: [...tr.children].map(td => td.textContent)})),
          counts: counts, headings: [...box.querySelectorAll("thead th")].map(th => th.textContent),
          tags: [...box.querySelectorAll("*")].map(e => e.tagName),
          demo: document.querySelector("p.demo:not([hidden])") !== null,
          scripts: document.scripts.length, seen: window.__seen || null,
          link: link ? link.href : null,
          origin: location.origin, requests: performance.getEntriesByType("resource").map(e => e.name),
          scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth};
"""


def neutralised(value):
    """A cell as the CSV must hold it: a leading ' before what a spreadsheet would run."""
    return "'" + value if value[:1] in ("=", "+", "-", "@", "\t", "\r") else value


def reference_csv(folder):
    """rizuzov-explain's CSV of the day's folder, as bytes, and its lines by file."""
    run = subprocess.run([RIZUZOV_EXPLAIN, "--csv", "day"], cwd=folder, capture_output=True)
    data = run.stdout
    lines = data.split(b"\r\n")
    by_file = {}
    for line in lines[1:-1]:
        by_file[next(csv.reader([line.decode()]))[FILE]] = line
    return lines[0], by_file


def wait_for_table(driver, done_script):
    WebDriverWait(driver, WAIT_S).until(lambda d: d.execute_script(done_script))
    return driver.execute_script(READ)


def downloaded(driver, folder, click):
    """The bytes of the file a click on `click` downloads into a fresh `folder`."""
    os.makedirs(folder)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
    driver.find_element(By.CSS_SELECTOR, click).click()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        names = os.listdir(folder)
        if names and not any(n.endswith(".crdownload") for n in names):
            with open(os.path.join(folder, names[0]), "rb") as f:
                return names[0], f.read()
        time.sleep(0.1)
    return None, b""


def check_table(failures, label, shown, files, name_of):
    """The table against the day as made; returns the number of checks."""
    if shown is None:
        fail(failures, f"{label}: no table")
        return 1
    checked = 5
    expected = competition_day.counts(files)
    if shown["counts"] != expected:
        fail(failures, f"{label}: counts {shown['counts']}, made {expected}")
    if len(shown["headings"]) != len(COLUMNS):
        fail(failures, f"{label}: {len(shown['headings'])} columns: {shown['headings']}")
    names = [row["cells"][FILE] for row in shown["rows"]]
    if names != [name_of(f["path"]) for f in files]:
        fail(failures, f"{label}: the rows are not the files in the order of their paths: {names}")
    if not shown["demo"]:
        fail(failures, f"{label}: the demo point is not said above the table")
    strangers = [t for t in shown["tags"] if t not in TABLE_TAGS]
    seen = shown["seen"] or {"alerts": 0, "violations": [], "added": []}
    added = [t for t in seen["added"] if t not in TABLE_TAGS]
    elsewhere = [r for r in shown["requests"] if not r.startswith(shown["origin"] + "/")]
    if strangers or added or seen["alerts"] or seen["violations"] or elsewhere:
        fail(failures, f"{label}: something ran, was injected or fetched: {seen}, {strangers + added}, {elsewhere}")
    for f, row in zip(files, shown["rows"]):
        cells = row["cells"]
        checked += 1
        made = (f["group"], f["pilot"], name_of(f["duplicate_of"]), name_of(f["same_flight_as"]))
        got = (row["kind"].split()[0] if row["kind"] else "", cells[PILOT] if f["pilot"] else "",
               cells[DUPLICATE_OF], cells[SAME_FLIGHT_AS])
        if got != made or ("duplicate" in row["kind"].split()) != bool(f["duplicate_of"]):
            fail(failures, f"{label}: {f['path']}: verdict, pilot and copies {got} ({row['kind']}), made {made}")
        if f["group"] == "error":
            # The service's own refusal: no IGC file, so no validator's line and no facts.
            checked += 1
            if cells[RESULT] != "ERR_FORMAT" or cells[EXPLANATION] != "Not an IGC file" or any(
                    cells[i] for i in range(len(cells)) if i not in (FILE, RESULT, EXPLANATION)):
                fail(failures, f"{label}: {f['path']}: {cells}")
    return checked


def check_csv(failures, label, name, data, shown, header):
    """The downloaded CSV: named, RFC 4180 with CR LF, the table's cells neutralised."""
    checked = 3
    if name != "rizuzov-report.csv":
        fail(failures, f"{label}: downloaded as {name!r}")
    if not data.startswith(header + b"\r\n") or data.count(b"\n") != data.count(b"\r\n") or not data.endswith(b"\r\n"):
        fail(failures, f"{label}: not the header {header!r} and CR LF lines: {data[:300]!r}")
    parsed = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    table = [[neutralised(c) for c in row["cells"]] for row in shown["rows"]]
    if parsed[1:] != table:
        fail(failures, f"{label}: the CSV read back is not the table:\n{parsed[1:3]}\n{table[:2]}")
    checked += 1
    if competition_day.HYPERLINK_CELL.encode() not in data or b"<script>alert(1)</script>" not in data:
        fail(failures, f"{label}: the hostile pilots are not in the CSV as text")
    return checked


def main():
    failures = []
    checked = 0
    work = tempfile.mkdtemp(prefix="rizuzov-batch-")
    files = competition_day.build(work)
    paths = [os.path.join(work, f["path"]) for f in files]
    header, reference = reference_csv(work)
    screenshots = os.environ.get("RIZUZOV_SCREENSHOT_DIR")
    driver = None
    try:
        with Server() as server:
            driver = start_browser(os.path.join(work, "profile"), 1280, 900)
            done = "const b = document.querySelector('button.download'); return b !== null && !b.disabled"

            # The folder dropped on the form, as a file manager drops it.
            driver.get(server.url + "/")
            x, y = driver.execute_script("const r = document.getElementById('upload').getBoundingClientRect();"
                                         "return [r.x + r.width / 2, r.y + r.height / 2];")
            drag = {"items": [], "files": [os.path.join(work, "day")], "dragOperationsMask": 1}
            started = time.monotonic()
            for kind in ("dragEnter", "dragOver", "drop"):
                driver.execute_cdp_cmd("Input.dispatchDragEvent", {"type": kind, "x": x, "y": y, "data": drag})
            dropped = wait_for_table(driver, done)
            dropped_s = time.monotonic() - started
            checked += check_table(failures, "folder dropped", dropped, files, lambda path: path)
            checked += 1
            if alert_open(driver):
                fail(failures, "folder dropped: an alert")
            if screenshots:
                os.makedirs(screenshots, exist_ok=True)
                driver.set_window_size(1280, 1100)
                driver.execute_script("document.activeElement.blur()")
                driver.save_screenshot(os.path.join(screenshots, "page-batch.png"))
                driver.set_window_size(1280, 900)
            name, data = downloaded(driver, os.path.join(work, "download-dropped"), "button.download")
            checked += check_csv(failures, "folder dropped", name, data, dropped, header)
            # Every file the validator checked in rizuzov-explain's own line.
            for f, line in zip(files, data.split(b"\r\n")[1:]):
                if f["group"] == "error":
                    continue
                checked += 1
                if line != reference.get(f["path"]):
                    fail(failures, f"folder dropped: {f['path']}:\n  page    {line!r}\n  command {reference.get(f['path'])!r}")

            # The same files chosen: named as the browser names them, without the folder.
            base = lambda path: os.path.basename(path)  # noqa: E731
            driver.get(server.url + "/")
            driver.find_element(By.ID, "igcfile").send_keys("\n".join(paths))
            chosen = wait_for_table(driver, done)
            checked += check_table(failures, "files chosen", chosen, files, base)
            checked += 1
            renamed = [[base(c) if i in (FILE, DUPLICATE_OF, SAME_FLIGHT_AS) else c for i, c in enumerate(row["cells"])]
                       for row in dropped["rows"]]
            if [row["cells"] for row in chosen["rows"]] != renamed:
                fail(failures, "files chosen: other rows than the folder's")
            name, chosen_csv = downloaded(driver, os.path.join(work, "download-chosen"), "button.download")
            checked += check_csv(failures, "files chosen", name, chosen_csv, chosen, header)
            checked += 1
            driver.set_window_size(360, 900)
            narrow = driver.execute_script(READ)
            if narrow["scrollWidth"] > narrow["innerWidth"]:
                fail(failures, f"files chosen: {narrow['scrollWidth']} px wide in a {narrow['innerWidth']} px window")
            driver.set_window_size(1280, 900)

            # Without JavaScript: the form posts the files at once and the answer is the table.
            driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
            driver.get(server.url + "/")
            checked += 1
            limits = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "noscript p")]
            if not limits or "100 files and 20 MB" not in limits[0]:
                fail(failures, f"without JavaScript: the form does not say its limits: {limits}")
            driver.find_element(By.ID, "igcfile").send_keys("\n".join(paths))
            started = time.monotonic()
            driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            posted = wait_for_table(driver, "return document.querySelector('section.batch') !== null")
            print(f"{len(files)} files: the folder dropped, its table complete in {dropped_s:.2f} s; "
                  f"the form sent without JavaScript, its table shown in {time.monotonic() - started:.2f} s")
            checked += check_table(failures, "without JavaScript", posted, files, base)
            checked += 1
            if posted["scripts"] != 0:
                fail(failures, f"without JavaScript: the table page holds {posted['scripts']} scripts")
            checked += 1
            if [row["cells"] for row in posted["rows"]] != [row["cells"] for row in chosen["rows"]]:
                fail(failures, "without JavaScript: other rows than the script's")
            linked = urllib.parse.unquote_to_bytes(posted["link"].split(",", 1)[1])
            checked += check_csv(failures, "without JavaScript", "rizuzov-report.csv", linked, posted, header)
            checked += 1
            if linked != chosen_csv:
                fail(failures, "without JavaScript: the CSV differs from the one the script made")
            name, data = downloaded(driver, os.path.join(work, "download-posted"), "a.download")
            checked += 1
            if (name, data) != ("rizuzov-report.csv", linked):
                fail(failures, f"without JavaScript: the link downloads {name!r}, {len(data)} bytes")

        # A client over its cap is told 503 and Retry-After: the page asks again after the
        # pause, and every file gets its verdict.
        with Server("--max-connections-per-ip", "1") as busy:
            driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})
            driver.get(busy.url + "/")
            some = [f for f in files if f["path"].startswith("day/pilot-0")]
            driver.find_element(By.ID, "igcfile").send_keys("\n".join(os.path.join(work, f["path"]) for f in some))
            shown = wait_for_table(driver, done)
            told_busy = busy.log_text().count('" 503 ')
            checked += 1
            kinds = [row["kind"] for row in shown["rows"]]
            if kinds != ["passed"] * len(some) or told_busy == 0:
                fail(failures, f"a busy server ({told_busy} answers 503): the rows {kinds}")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    finish(failures, checked)


main()
