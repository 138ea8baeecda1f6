#!/usr/bin/env python3
"""Loads a page in headless Chromium and looks at it as it changes, over the
DevTools protocol on a pipe (no network port of its own).

    page_probe.py URL STEP...

Steps, in order:
    until PHASE   wait until a tile of the page shows PHASE (data-phase)
    mark          leave a mark in the page's window; a reload would lose it
    kept          print "kept yes" while the mark is there, else "kept no"
    touch FILE    create FILE (tells the test how far the page has come)
    dom           print the tiles' HTML
    phone         lay the page out as a phone's screen (390 x 844)
    shot FILE     save a screenshot of the page as PNG

Each wait is bounded (120 s); a step that fails prints "failed STEP" and the
probe ends with 1."""

import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

WAIT = 120.0


class Browser:
    def __init__(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            raise SystemExit("no chromium")
        self.profile = tempfile.mkdtemp(prefix="page-probe-")
        to_browser, self.commands = os.pipe()
        self.replies, from_browser = os.pipe()
        # The browser reads the protocol on descriptor 3 and writes on 4.
        self.process = subprocess.Popen(
            ["sh", "-c", 'exec "$0" "$@" 3<&%d 4>&%d' % (to_browser, from_browser), chromium,
             "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--remote-debugging-pipe", "--user-data-dir=" + self.profile, "--window-size=1000,700",
             "about:blank"],
            pass_fds=(to_browser, from_browser), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        until = time.monotonic() + WAIT
        while True:
            while b"\0" in self.buffer:
                text, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(text)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.replies], [], [], left)[0]:
                raise RuntimeError(method + ": no answer")
            chunk = os.read(self.replies, 1 << 16)
            if not chunk:
                raise RuntimeError(method + ": the browser has gone")
            self.buffer += chunk

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except RuntimeError:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def main():
    url, steps = sys.argv[1], sys.argv[2:]
    browser = Browser()
    ok = True
    try:
        browser.open(url)
        while steps and ok:
            step = steps.pop(0)
            if step == "until":
                phase = steps.pop(0)
                query = "document.querySelector('.tile[data-phase=\"%s\"]') !== null" % phase
                until = time.monotonic() + WAIT
                while not browser.evaluate(query):
                    if time.monotonic() > until:
                        print("failed until", phase)
                        ok = False
                        break
                    time.sleep(0.05)
                else:
                    print("tile", phase)
            elif step == "mark":
                browser.evaluate("window.probeMark = 'here'")
            elif step == "kept":
                print("kept", "yes" if browser.evaluate("window.probeMark") == "here" else "no")
            elif step == "touch":
                open(steps.pop(0), "w").close()
            elif step == "dom":
                print(browser.evaluate("document.getElementById('tiles').outerHTML"))
            elif step == "phone":
                browser.call("Emulation.setDeviceMetricsOverride",
                             {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
            elif step == "shot":
                data = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
                with open(steps.pop(0), "wb") as out:
                    out.write(base64.b64decode(data))
            else:
                print("failed", step)
                ok = False
            sys.stdout.flush()
    except RuntimeError as error:
        print("failed", error)
        ok = False
    finally:
        browser.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
