#!/usr/bin/env python3
"""Loads a page in headless Chromium and looks at it as it changes, over the
DevTools protocol on a pipe (no network port of its own).

    page_probe.py URL STEP...

Steps, in order:
    until PHASE   wait until a tile of the page shows PHASE (data-phase)
    wait CSS      wait until an element matches the selector CSS
    mark          leave a mark in the page's window; a reload would lose it
    kept          print "kept yes" while the mark is there, else "kept no"
    touch FILE    create FILE (tells the test how far the page has come)
    dom           print the page's body as HTML
    phone         lay the page out as a phone's screen (390 x 844)
    shot FILE     save a screenshot of the page as PNG

Each wait is bounded (120 s); a step that fails prints "failed STEP" and the
probe ends with 1."""

import base64
import fcntl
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
        # The browser reads the protocol on descriptor 3 and writes on 4: the
        # pipes are put there while it starts, whatever this process holds
        # there moved aside and put back after.
        pipes = [fd for pair in (os.pipe(), os.pipe()) for fd in pair]
        to_browser, self.commands, self.replies, from_browser = [
            fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 100) for fd in pipes]
        for fd in pipes:
            os.close(fd)
        aside = {}
        for fd in (3, 4):
            try:
                aside[fd] = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 100)
            except OSError:
                aside[fd] = None
        os.dup2(to_browser, 3)
        os.dup2(from_browser, 4)
        self.profile = tempfile.mkdtemp(prefix="page-probe-")
        self.log = open(os.path.join(self.profile, "browser.log"), "w+")
        try:
            self.process = subprocess.Popen(
                [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-extensions", "--remote-debugging-pipe", "--user-data-dir=" + self.profile,
                 "--window-size=1000,700", "about:blank"],
                pass_fds=(3, 4), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        finally:
            for fd, saved in aside.items():
                if saved is None:
                    os.close(fd)
                else:
                    os.dup2(saved, fd, inheritable=False)
                    os.close(saved)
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
                self.log.seek(0)
                raise RuntimeError(method + ": the browser has gone: " + self.log.read()[-2000:])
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
        except (RuntimeError, OSError):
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
            if step in ("until", "wait"):
                what = steps.pop(0)
                css = '.tile[data-phase="%s"]' % what if step == "until" else what
                query = "document.querySelector(%s) !== null" % json.dumps(css)
                until = time.monotonic() + WAIT
                while not browser.evaluate(query):
                    if time.monotonic() > until:
                        print("failed", step, what)
                        ok = False
                        break
                    time.sleep(0.05)
                else:
                    print("tile" if step == "until" else "seen", what)
            elif step == "mark":
                browser.evaluate("window.probeMark = 'here'")
            elif step == "kept":
                print("kept", "yes" if browser.evaluate("window.probeMark") == "here" else "no")
            elif step == "touch":
                open(steps.pop(0), "w").close()
            elif step == "dom":
                print(browser.evaluate("document.body.outerHTML"))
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
