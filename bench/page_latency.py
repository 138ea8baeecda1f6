#!/usr/bin/env python3
"""How long a drive's phase change takes to reach the station's page.

    sudo python3 bench/page_latency.py build/tarnwick-cli [STICKS]

Runs a station with --json and --http on free loop numbers, plugs STICKS
(default 20) small loop sticks one after another and loads the page in
headless Chromium (tests/cli/page_probe.py's browser). Each drive event the
station prints is timed as it is read; the page's tiles are watched with a
MutationObserver that times each change of a tile's phase. Prints the
median and the largest delay from the event to the page's change. Figures
only: nothing is asserted."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli"))
import page_probe  # noqa: E402

WATCH = """
window.changes = [];
new MutationObserver((records) => {
  for (const r of records)
    if (r.target.dataset && r.target.dataset.key)
      changes.push([r.target.dataset.key, r.target.dataset.phase, Date.now()]);
}).observe(document.getElementById("tiles"), {attributes: true, subtree: true, attributeFilter: ["data-phase"]});
"""


def free_loops(count):
    found = []
    for n in range(250, 150, -1):
        if len(found) == count:
            break
        if not os.path.exists("/sys/block/loop%d/loop/backing_file" % n):
            found.append("/dev/loop%d" % n)
    return found


def main():
    cli = sys.argv[1]
    sticks = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    folder = tempfile.mkdtemp(prefix="page-latency-")
    image = os.path.join(folder, "image.bin")
    with open(image, "wb") as out:
        out.write(os.urandom(4 << 20))
    loops = free_loops(2)
    files = []
    for i in range(sticks):
        files.append(os.path.join(folder, "stick%d" % i))
        with open(files[-1], "wb") as out:
            out.truncate(16 << 20)
    # The browser first: it starts with its pipes where the station's would be.
    browser = page_probe.Browser()
    station = subprocess.Popen([cli, "station", "--yes", "--json", "--http", "0", image],
                               env=dict(os.environ, TARNWICK_TEST_DRIVES=":".join(loops)),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    events, address = [], []
    done = threading.Semaphore(0)

    def read_events():
        for line in station.stdout:
            event = json.loads(line)
            events.append((time.time() * 1000, event))
            if event.get("event") == "drive" and event["phase"] in ("done", "failed", "skipped"):
                done.release()

    def read_log():
        for line in station.stderr:
            if "The station's page: " in line:
                address.append(line.split("The station's page: ")[1].strip())

    threading.Thread(target=read_events, daemon=True).start()
    threading.Thread(target=read_log, daemon=True).start()
    try:
        while not address:
            time.sleep(0.05)
        browser.open(address[0])
        while browser.evaluate("document.getElementById('tiles') !== null") is not True:
            time.sleep(0.05)
        browser.evaluate(WATCH)
        for i, file in enumerate(files):
            loop = loops[i % 2]
            subprocess.run(["losetup", "--direct-io=on", loop, file], check=True)
            if not done.acquire(timeout=120):
                raise SystemExit("no end for stick %d" % i)
            subprocess.run(["losetup", "-d", loop], check=True)
            while os.path.exists("/sys/block/%s/loop/backing_file" % loop[5:]):
                time.sleep(0.02)
        time.sleep(1)
        changes = browser.evaluate("window.changes")
    finally:
        browser.close()
        station.terminate()
        station.wait()
    delays = []
    seen = 0
    shown = {}  # each tile's phase, as the events left it: an event of the same phase changes nothing
    for at, event in events:
        if event.get("event") != "drive":
            continue
        key = "port " + event["port"] if event["port"] else "device " + event["device"]
        if shown.get(key) == event["phase"]:
            continue
        shown[key] = event["phase"]
        for i in range(seen, len(changes)):
            if changes[i][0] == key and changes[i][1] == event["phase"] and changes[i][2] >= at - 50:
                delays.append(changes[i][2] - at)
                seen = i + 1
                break
    if not delays:
        raise SystemExit("no change of the page was seen")
    print("phase changes timed: %d" % len(delays))
    print("event to page: median %.0f ms, largest %.0f ms" % (statistics.median(delays), max(delays)))


if __name__ == "__main__":
    main()
