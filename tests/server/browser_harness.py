"""Headless Chromium driven by Selenium for the page's tests, and their skip: exits with 77
(skipped) when Chromium, its driver or the Selenium module is missing, unless
RIZUZOV_REQUIRE_BROWSER is set (CI installs all three, so there a missing one fails)."""

import os
import sys

SKIP = 77
CHROMIUM = os.environ.get("RIZUZOV_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("RIZUZOV_CHROMEDRIVER", "/usr/bin/chromedriver")


def missing_browser():
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            return f"{path} not found (Debian package {package})"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return f"no selenium module for {sys.executable} (Debian package python3-selenium)"
    return None


reason = missing_browser()
if reason:
    if os.environ.get("RIZUZOV_REQUIRE_BROWSER"):
        print("FAILED: the browser test must run here, but " + reason)
        raise SystemExit(1)
    print("SKIPPED: the browser test needs Chromium, chromedriver and Selenium: " + reason)
    raise SystemExit(SKIP)

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

# Runs before the page's own script in every document: alerts, CSP violations and every
# element added anywhere once the page is parsed are written down for the test to read.
WATCH = """
window.__seen = {alerts: 0, violations: [], added: [], loaded: false};
document.addEventListener("DOMContentLoaded", () => { window.__seen.loaded = true; });
for (const name of ["alert", "confirm", "prompt"]) {
  const original = window[name];
  window[name] = function () { window.__seen.alerts++; return original.apply(this, arguments); };
}
document.addEventListener("securitypolicyviolation", e =>
  window.__seen.violations.push(e.violatedDirective + " " + e.blockedURI));
new MutationObserver(records => {
  for (const r of records) for (const n of r.addedNodes)
    if (n.nodeType === 1 && window.__seen.loaded) window.__seen.added.push(n.tagName);
}).observe(document, {childList: true, subtree: true});
"""


def start_browser(profile, width=800, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                     f"--window-size={width},{height}"):
        options.add_argument(argument)
    # An alert stays open for the test to find instead of being dismissed by the driver.
    options.set_capability("unhandledPromptBehavior", "ignore")
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    return driver


def alert_open(driver):
    try:
        driver.switch_to.alert.dismiss()
        return True
    except NoAlertPresentException:
        return False
