"""The upload page in a real browser: headless Chromium driven by Selenium against a server
started here. What the page shows is held to the command-line program rizuzov's result line
for the same file; hostile names and content must render as text and run nothing (no alert,
no element beyond the page's own kinds, no request to another origin, no Content-Security-
Policy violation), and the page must fit a 360-pixel screen. Prints the first paint and the
bytes transferred from the browser's performance entries, and saves screenshots of the
passed and the failed example in RIZUZOV_SCREENSHOT_DIR when it is set.

Skipped without a browser as browser_harness says."""

import os
import re
import shutil
import subprocess
import tempfile

from browser_harness import alert_open, start_browser  # noqa: E402  (exits 77 without a browser)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from server_harness import SOURCE_DIR, Server, fail, finish  # noqa: E402

RIZUZOV = os.environ["RIZUZOV"]
RIZUZOV_EXPLAIN = os.environ["RIZUZOV_EXPLAIN"]
# Words of the JSON answer (cr_lf, fix_length, code_mismatch ...), which a pilot cannot read.
INTERNAL_WORD = re.compile(r"\b[a-z0-9]+_[a-z0-9_]+\b")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
HOSTILE_NAME = "<img src=x onerror=alert(1)>.igc"
# After the security record, a B record fails the file and is the line the page shows; an L
# record follows it.
HOSTILE_LINE = b"B<script>alert(1)</script>"
HOSTILE_L_RECORD = b"LXCT<script>alert(2)</script><img src=x onerror=alert(3)>"
# The elements the page's script builds a verdict from; anything else came from the upload.
VERDICT_TAGS = {"SECTION", "H2", "P", "PRE", "DL", "DT", "DD"}


def reference_result(path):
    """rizuzov's result line for the file (the build's demo point, the server's too)."""
    run = subprocess.run([RIZUZOV, path], capture_output=True, text=True)
    return run.stdout.strip()


def reference_report(path):
    """rizuzov-explain's report on the file, named by its base name as the page names it."""
    run = subprocess.run([RIZUZOV_EXPLAIN, os.path.basename(path)], cwd=os.path.dirname(path),
                         capture_output=True, text=True)
    return run.stdout


def check_file(driver, server, path):
    """Loads the page, picks the file and waits for the verdict; returns what it shows."""
    driver.get(server.url + "/")
    driver.find_element(By.ID, "igcfile").send_keys(path)
    WebDriverWait(driver, 20).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#result section.verdict"))
    return driver.execute_script("""
      const box = document.querySelector("#result section.verdict");
      const facts = {};
      for (const dt of box.querySelectorAll("dt")) facts[dt.textContent] = dt.nextElementSibling.textContent;
      const lineLabel = [...box.querySelectorAll("p")].map(p => p.textContent).find(t => /^Line \\d+:$/.test(t));
      const pre = box.querySelector("pre:not(.report)");
      const report = box.querySelector("pre.report");
      const demo = document.querySelector("#result > p.demo");
      const sentence = box.querySelector("p.file").nextElementSibling.textContent;
      return {kind: box.className, title: box.querySelector("h2").textContent,
              file: box.querySelector("p.file").textContent, sentence: sentence, facts: facts,
              line: lineLabel || null, lineText: pre ? pre.textContent : null,
              report: report ? report.textContent : null, boxText: box.textContent,
              demoAbove: demo !== null && demo.nextElementSibling === box,
              tags: [...box.querySelectorAll("*")].map(e => e.tagName),
              seen: window.__seen,
              origin: location.origin,
              requests: performance.getEntriesByType("resource").map(e => e.name),
              scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth};
    """)


def main():
    failures = []
    checked = 0
    work = tempfile.mkdtemp(prefix="rizuzov-browser-")
    example = os.path.join(EXAMPLES, "xctrack-2020-09-04.igc")
    doctored = os.path.join(EXAMPLES, "doctored-xctrack-2020-09-04.igc")
    not_igc = os.path.join(work, "notes.txt")
    with open(not_igc, "wb") as f:
        f.write(b"Dear pilot,\nthis is not a flight.\n")
    hostile = os.path.join(work, HOSTILE_NAME)
    with open(example, "rb") as f:
        example_bytes = f.read()
    with open(hostile, "wb") as f:
        f.write(example_bytes + HOSTILE_LINE + b"\r\n" + HOSTILE_L_RECORD + b"\r\n")
    hostile_line_number = example_bytes.count(b"\n") + 1

    # (name, path, kind, title, the line and its text the page must show or None, the result
    # line: rizuzov's for a file the service checks; none where the service refuses the upload
    # as no IGC file, and says so in its own words).
    cases = [
        ("example", example, "passed", "Passed", None, reference_result(example)),
        # A changed signed character: the code does not match, and no line can be blamed.
        ("doctored example", doctored, "failed", "Failed", None, reference_result(doctored)),
        ("not an IGC file", not_igc, "error", "Not checked", None, None),
        ("hostile name and content", hostile, "failed", "Failed",
         (hostile_line_number, HOSTILE_LINE.decode()), reference_result(hostile)),
    ]
    screenshots = os.environ.get("RIZUZOV_SCREENSHOT_DIR")
    driver = None
    try:
        with Server() as server:
            driver = start_browser(os.path.join(work, "profile"))
            for width in (800, 360):
                driver.set_window_size(width, 900)
                for name, path, kind, title, line, expected_result in cases:
                    label = f"{name} at {width} px"
                    shown = check_file(driver, server, path)
                    checked += 1
                    if shown["kind"] != f"verdict {kind}" or shown["title"] != title:
                        fail(failures, f"{label}: shows {shown['kind']} {shown['title']!r}")
                    checked += 1
                    if expected_result is None and shown["sentence"] != "Not an IGC file":
                        fail(failures, f"{label}: says {shown['sentence']!r}, not the format error")
                    checked += 1
                    if shown["facts"].get("Result line") != expected_result:
                        fail(failures, f"{label}: result line {shown['facts'].get('Result line')!r}, "
                                       f"rizuzov gives {expected_result!r}")
                    # Plain words, the facts of rizuzov-explain's report, and above a verdict
                    # that the demo point (the server's here) gave it.
                    checked += 1
                    expected_report = reference_report(path) if expected_result else None
                    if shown["report"] != expected_report:
                        fail(failures, f"{label}: report {shown['report']!r}, rizuzov-explain gives "
                                       f"{expected_report!r}")
                    checked += 1
                    if shown["demoAbove"] != (kind != "error"):
                        fail(failures, f"{label}: the demo point said above the verdict: {shown['demoAbove']}")
                    checked += 1
                    if INTERNAL_WORD.search(shown["boxText"]):
                        fail(failures, f"{label}: shows {INTERNAL_WORD.search(shown['boxText']).group()!r}")
                    checked += 1
                    if shown["file"] != os.path.basename(path):
                        fail(failures, f"{label}: the name shows as {shown['file']!r}")
                    checked += 1
                    if ((shown["line"], shown["lineText"]) !=
                            ((f"Line {line[0]}:", line[1]) if line else (None, None))):
                        fail(failures, f"{label}: shows {shown['line']!r} {shown['lineText']!r}, "
                                       f"expected line {line[0]} {line[1]!r}")
                    checked += 1
                    seen = shown["seen"]
                    strangers = [t for t in shown["tags"] if t not in VERDICT_TAGS]
                    added = [t for t in seen["added"] if t not in VERDICT_TAGS]
                    if seen["alerts"] or alert_open(driver) or seen["violations"] or strangers or added:
                        fail(failures, f"{label}: something ran or was injected: {seen}, "
                                       f"elements {strangers + added}")
                    checked += 1
                    elsewhere = [r for r in shown["requests"] if not r.startswith(shown["origin"] + "/")]
                    if elsewhere:
                        fail(failures, f"{label}: requests to another origin: {elsewhere}")
                    checked += 1
                    if shown["scrollWidth"] > shown["innerWidth"]:
                        fail(failures, f"{label}: {shown['scrollWidth']} px wide in a "
                                       f"{shown['innerWidth']} px window")
                    if screenshots and width == 800 and name in ("example", "doctored example"):
                        os.makedirs(screenshots, exist_ok=True)
                        file = "page-passed.png" if kind == "passed" else "page-failed.png"
                        driver.save_screenshot(os.path.join(screenshots, file))

            # A fresh load, nothing cached: what the first visit costs.
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.clearBrowserCache", {})
            driver.get(server.url + "/")
            WebDriverWait(driver, 10).until(lambda d: d.execute_script(
                "return performance.getEntriesByType('paint').length > 0"))
            timing = driver.execute_script("""
              const paint = performance.getEntriesByName("first-paint")[0] ||
                            performance.getEntriesByName("first-contentful-paint")[0];
              const entries = performance.getEntriesByType("navigation")
                .concat(performance.getEntriesByType("resource"));
              const navigation = performance.getEntriesByType("navigation")[0];
              return {paint: paint ? paint.startTime : null,
                      response: navigation.responseEnd, parsed: navigation.domContentLoadedEventEnd,
                      bytes: entries.reduce((sum, e) => sum + e.transferSize, 0),
                      count: entries.length};
            """)
            print(f"first paint {timing['paint']:.1f} ms (page received at {timing['response']:.1f} ms, "
                  f"parsed at {timing['parsed']:.1f} ms), {timing['bytes']} bytes transferred "
                  f"in {timing['count']} request(s) (targets: < 100 ms, < 50000 bytes)")
            checked += 1
            if timing["paint"] is None or timing["bytes"] <= 0:
                fail(failures, f"no paint or transfer figures: {timing}")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    finish(failures, checked)


main()
