#!/usr/bin/python3
"""exporter_browser_test.py BIN_DIR SOURCE_DIR SCREENSHOT: the live page in a real headless chromium.

In a private network, gauged-dgram and gauge-exporter run on loopback; chromium, driven by
chromedriver through selenium, opens the exporter's /live page for that server: five charts
exist, their values change within a few seconds and stay in their bands, each chart has a time
axis and its band's value labels, and the probe shows as up. Then the server's datagrams are
dropped (the page says "no answer in time"), let through again (each chart's line resumes after
a gap), and the server stops (the page says "refused"); a target the network cannot reach says
"unreachable". The page shows the exporter's icon and fetches nothing from elsewhere. A
screenshot of the live page is saved to SCREENSHOT.

Exits 77 (skipped) with its reason where it cannot run, and fails instead under CI=true.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from exporter_harness import cannot, fail, require_exporter, run_in_private_network, wait_for

BANDS = {"cpu": (5, 94.99), "memory": (30, 79.99), "disk": (40, 89.99), "loadavg": (0.5, 3.99),
         "uptime": (0, 99999)}


def main():
    bin_dir, source, screenshot = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.environ.get("GAUGE_BROWSER_INSIDE") != "1":
        for tool in ["chromium", "chromedriver"]:
            if shutil.which(tool) is None:
                cannot("no %s (tools/install-deps installs chromium and chromium-driver)" % tool)
        try:
            import selenium  # noqa: F401
        except ImportError:
            cannot("no selenium for %s (tools/install-deps installs python3-selenium)" % sys.executable)
        require_exporter(bin_dir)
    run_in_private_network(source, "GAUGE_BROWSER_INSIDE")

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    work = tempfile.mkdtemp(prefix="gauge-browser-")
    procs = []
    driver = None
    try:
        server = subprocess.Popen([os.path.join(bin_dir, "gauged-dgram")], stdout=subprocess.DEVNULL)
        procs.append(server)
        exporter = subprocess.Popen([os.path.join(bin_dir, "gauge-exporter"), "--web.listen-address=127.0.0.1:9998"],
                                    stdout=subprocess.PIPE, text=True)
        procs.append(exporter)
        if "listening" not in exporter.stdout.readline():
            fail("the exporter did not start")

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1100,700",
                     "--user-data-dir=" + os.path.join(work, "profile")]:
            options.add_argument(flag)
        # Chromium's sandbox cannot start as root; as anyone else it stays on.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        driver.get("http://127.0.0.1:9998/live?target=127.0.0.1:9999")

        def charts():
            return {name: driver.find_element(By.ID, "chart-" + name) for name in BANDS}

        wait_for("five charts with values and the probe up",
                 lambda: all(c.get_attribute("data-value") for c in charts().values())
                 and driver.find_element(By.ID, "state").text == "up" or "not yet", 15)
        first = {n: float(c.get_attribute("data-value")) for n, c in charts().items()}
        counts = {n: int(c.get_attribute("data-count")) for n, c in charts().items()}
        seen = {n: {v} for n, v in first.items()}

        def moving():
            for n, c in charts().items():
                v = float(c.get_attribute("data-value"))
                low, high = BANDS[n]
                if not low <= round(v, 2) <= high:  # the page's per cent is a ratio times 100
                    fail("%s shows %s, out of its band" % (n, v))
                seen[n].add(v)
            changed = all(len(seen[n]) > 1 for n in BANDS)
            ticks = min(int(c.get_attribute("data-count")) - counts[n] for n, c in charts().items())
            return (changed and ticks >= 3) or "changed %s, %d new points" % ({n: len(s) for n, s in seen.items()}, ticks)

        wait_for("every chart moving", moving, 15)
        for n, c in charts().items():
            line = c.find_element(By.CSS_SELECTOR, "path.line").get_attribute("d")
            if line.count("L") < 3 or c.get_attribute("data-segments") != "1":
                fail("chart %s draws %r in %s segments" % (n, line, c.get_attribute("data-segments")))
            times = [t.text for t in c.find_elements(By.CSS_SELECTOR, ".xaxis text")]
            if times != ["-60 s", "-45 s", "-30 s", "-15 s", "now"]:
                fail("chart %s has the time axis %s" % (n, times))
            values = [t.text for t in c.find_elements(By.CSS_SELECTOR, ".yaxis text")]
            if n != "uptime" and (values[0] != "%.2f" % BANDS[n][0] or values[-1] != "%.2f" % BANDS[n][1]):
                fail("chart %s labels its values %s, not its band %s" % (n, values, BANDS[n]))
            if n == "uptime" and not (len(values) == 3 and float(values[0]) < float(values[-1])):
                fail("the uptime chart labels its values %s" % values)
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        driver.save_screenshot(screenshot)
        print("five charts moving in their bands with time axis and value labels, probe up; screenshot in " + screenshot)

        # The icon is the exporter's own, and nothing on the page comes from elsewhere.
        icon = driver.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href")
        fetched = driver.execute_script(
            "const r = await fetch(arguments[0]); return [r.status, r.headers.get('Content-Type'), await r.text()];", icon)
        if icon != "http://127.0.0.1:9998/favicon.svg" or fetched[0] != 200 or fetched[1] != "image/svg+xml" \
                or "<svg" not in fetched[2]:
            fail("the icon %s answers %s" % (icon, fetched[:2]))
        outside = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".filter(n => !n.startsWith('http://127.0.0.1:9998/'))")
        if outside:
            fail("the page fetched from elsewhere: %s" % outside)

        def state():
            detail = driver.find_element(By.ID, "detail")
            return driver.find_element(By.ID, "state").text, detail.text, detail.get_attribute("data-reason")

        # Silence, then the answers again: "no answer in time", and a gap in every line.
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
            "table inet sink {\n  chain input {\n    type filter hook input priority 0;\n"
            "    udp dport 9999 drop\n  }\n}\n"))
        wait_for("a silent target shown as down, no answer in time",
                 lambda: state() == ("down", "no answer in time", "timeout") or state(), 10)
        subprocess.run(["nft", "delete", "table", "inet", "sink"], check=True)
        wait_for("every chart's line resumed after a gap",
                 lambda: state()[0] == "up" and all(c.get_attribute("data-segments") == "2"
                                                    for c in charts().values())
                 or [c.get_attribute("data-segments") for c in charts().values()], 10)
        print("a silent target shows as down (no answer in time); the lines resume after a gap")

        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
        wait_for("the stopped target shown as down, refused",
                 lambda: state() == ("down", "refused", "refused") or state(), 10)
        print("the stopped target shows as down (refused)")

        subprocess.run(["ip", "route", "add", "unreachable", "192.0.2.1/32"], check=True)
        driver.get("http://127.0.0.1:9998/live?target=192.0.2.1")
        wait_for("an unreachable target shown as such",
                 lambda: state() == ("down", "unreachable", "unreachable") or state(), 10)
        print("a target the network cannot reach shows as down (unreachable)")
    finally:
        if driver is not None:
            driver.quit()
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    print("browser test passed")


if __name__ == "__main__":
    main()
