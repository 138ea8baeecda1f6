#!/usr/bin/env python3
"""Fails on an include the folder table forbids, and on files of image/ that
include each other.

    check_includes.py [ROOT]     check the tree at ROOT (default: the repo)
    check_includes.py --self-test

A folder may include its own headers and those of the folders it may use,
and of the folders those may use in turn (the layers beneath it), as
ARCHITECTURE.md's table gives them; nothing else of the project. A file
belongs to the longest folder of the table its path starts with (app/run/X
to app/ while app/run/ is no row of its own). tests/ and bench/ may use
everything and are not checked.

Inside image/, a file X stands for X.h and X.cpp together: X uses Y when
either includes Y.h. No two of them may use each other, directly or round a
loop of several.
"""

import os
import re
import sys
import tempfile

# Each folder and the folders it may use: ARCHITECTURE.md's table, column
# "may use", without the outside libraries.
ALLOWED = {
    "common": [],
    "log": ["common"],
    "platform/linux": [],
    "filesystems": [],
    "drives": ["common", "log", "platform/linux"],
    "image/xml": [],
    "image": ["drives", "log", "platform/linux", "image/xml"],
    "image/remote": ["image", "log", "platform/linux"],
    "jobs/frame": ["drives", "log", "platform/linux"],
    "jobs/write": ["jobs/frame", "image", "drives", "log", "platform/linux"],
    "jobs/fetch": ["jobs/write", "image/remote", "image", "log"],
    "jobs/create": ["jobs/frame", "image", "filesystems", "drives", "log", "platform/linux"],
    "jobs/zero": ["jobs/frame", "drives", "log", "platform/linux"],
    "jobs/reformat": ["jobs/frame", "drives", "log", "platform/linux"],
    "run": ["jobs/write", "jobs/fetch", "jobs/create", "jobs/zero", "jobs/reformat", "drives", "log"],
    "helper/protocol": [],
    "app": ["run", "jobs/write", "jobs/fetch", "jobs/create", "jobs/zero", "jobs/reformat", "jobs/frame",
            "image/remote", "image", "image/xml", "filesystems", "drives", "platform/linux", "log", "common",
            "helper/protocol"],
    "cli": ["run", "jobs/write", "jobs/fetch", "jobs/create", "jobs/zero", "jobs/reformat", "drives", "log",
            "platform/linux"],
    "helper": ["helper/protocol", "run", "image", "drives", "log"],
    "packaging": [],
}
UNCHECKED = ("tests", "bench")
CYCLE_FREE = "image"
SOURCE = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    """The table's folder of a project path, or None."""
    best = None
    for folder in ALLOWED:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def reachable(folder):
    """The folders `folder` may include: itself and every layer beneath it."""
    seen, todo = {folder}, [folder]
    while todo:
        for used in ALLOWED[todo.pop()]:
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def sources(root):
    """The files of the table's folders (never a build tree's)."""
    tops = {folder.split("/")[0] for folder in ALLOWED}
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and (rel_top != "." or d in tops))
        if rel_top == ".":
            continue
        for name in sorted(files):
            if name.endswith(SOURCE):
                yield os.path.normpath(os.path.join(rel_top, name)).replace(os.sep, "/")


def includes(root, path):
    """(line number, included path) of every project include of a file."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match and os.path.exists(os.path.join(root, match.group(1))):
                yield number, match.group(1)


def loops(uses):
    """Every set of two or more units that reach each other (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for other in sorted(uses.get(unit, ())):
            if other not in index:
                visit(other)
                low[unit] = min(low[unit], low[other])
            elif other in on_stack:
                low[unit] = min(low[unit], index[other])
        if low[unit] == index[unit]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == unit:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for unit in sorted(uses):
        if unit not in index:
            visit(unit)
    return sorted(found)


def check(root):
    """The problems of the tree at `root`, one line each."""
    problems = []
    uses = {}
    for path in sources(root):
        folder = folder_of(path)
        unit = os.path.splitext(path)[0]
        for number, included in includes(root, path):
            target = folder_of(included) or included.split("/")[0]
            if folder and (target in UNCHECKED or target in ALLOWED) and target not in reachable(folder):
                problems.append(f"{path}:{number}: {folder}/ may not include {included} ({target}/)")
            if path.startswith(CYCLE_FREE + "/") and included.startswith(CYCLE_FREE + "/"):
                other = os.path.splitext(included)[0]
                if other != unit:
                    uses.setdefault(unit, set()).add(other)
    for group in loops(uses):
        problems.append(f"{CYCLE_FREE}/ files that include each other: {' <-> '.join(group)}")
    return problems


def self_test():
    """The check finds a forbidden include and a pair, and passes the rest."""
    files = {
        "common/Text.h": "",
        "log/Log.h": '#include "common/Text.h"\n',
        "log/Log.cpp": '#include "log/Log.h"\n#include "image/A.h"\n',
        "drives/Table.h": '#include "log/Log.h"\n',
        "image/A.h": '#include "drives/Table.h"\n#include "common/Text.h"\n',
        "image/A.cpp": '#include "image/A.h"\n#include "image/B.h"\n',
        "image/B.h": "",
        "image/B.cpp": '#include "image/B.h"\n#include "image/A.h"\n#include <vector>\n',
        "image/C.h": '#include "image/B.h"\n',
        "app/run/View.cpp": '#include "image/C.h"\n',
        "drives/Probe.cpp": '#include "tests/Fake.h"\n',
        "tests/Fake.h": "",
        "tests/Any.cpp": '#include "app/run/View.cpp"\n',
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                out.write(text)
        found = check(root)
    expected = [
        "drives/Probe.cpp:1: drives/ may not include tests/Fake.h (tests/)",
        "log/Log.cpp:2: log/ may not include image/A.h (image/)",
        "image/ files that include each other: image/A <-> image/B",
    ]
    if found != expected:
        print("self-test: expected", expected, "found", found, file=sys.stderr)
        return 1
    print("self-test: passed")
    return 0


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    if len(arguments) > 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = arguments[0] if arguments else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) against the folder table", file=sys.stderr)
        return 1
    print("includes follow the folder table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
