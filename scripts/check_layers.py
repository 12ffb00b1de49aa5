#!/usr/bin/env python3
"""Checks that product code includes project headers only from folders above its own.

The folders, top to bottom; a folder may include its own headers and those of folders above it.
Tests (any tests/ folder), bench/ and fuzz/ may include anything, but every include of a project
file anywhere is written from the repository root.
"""
import os
import re
import sys

ORDER = [
    "common", "engine/pe", "engine/model", "engine/trust", "engine/classify",
    "engine/definitions", "engine/scan", "net", "state", "port", "reports", "reports/scan", "response/events", "response",
    "response/files", "response/journal", "response/restore", "response/kill", "response/tracker",
    "update",
    "vlsvc/cli", "vlsvc/options", "vlsvc/serve", "vlsvc/verdict", "vlsvc/console",
    "vlsvc/drivercmd", "vlsvc/responsecmd", "vlsvc/watchcmd", "vlsvc/service", "vlsvc/install", "vlsvc", "vltray/logic", "vltray/win", "vltray",
    "tools/vlcflt-sim", "tools/https-test-server", "tools",
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The longest listed folder that holds `path`, or None."""
    best = None
    for f in ORDER:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames if not d.startswith((".", "build"))]
        if rel_dir.split(os.sep)[0] in ("scripts", "cmake"):
            continue
        exempt = rel_dir.split(os.sep)[0] in ("bench", "fuzz") or "tests" in rel_dir.split(os.sep)
        for name in filenames:
            if not name.endswith((".h", ".cpp", ".in", ".inc")):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")
            own = None if exempt else folder_of(rel)
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, inc)):
                    faults.append(f"{rel}: includes \"{inc}\", which is not a path from the repository root")
                    continue
                other = folder_of(inc)
                if own is None or other is None or other == own:
                    continue
                if "/tests/" in inc or ORDER.index(other) > ORDER.index(own):
                    faults.append(f"{rel}: includes \"{inc}\" from {other}, below {own}")
    for line in faults:
        print(line)
    print(f"layers: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
