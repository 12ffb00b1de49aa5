#!/usr/bin/env python3
"""Checks that product code includes project headers only from folders above its own.

The folders, top to bottom; a folder may include its own headers and those of folders above it.
Tests (any tests/ folder), bench/ and fuzz/ may include anything.
"""
import os
import re
import sys

ORDER = [
    "common", "engine/pe", "engine/model", "engine/trust", "engine/classify",
    "engine/definitions", "engine/scan", "net", "state", "port", "reports", "response",
    "response/files", "response/journal", "response/restore", "response/kill",
    "vlsvc/cli", "vlsvc/options", "vlsvc/serve", "vlsvc/verdict", "vlsvc/console",
    "vlsvc/drivercmd", "vlsvc/responsecmd", "vlsvc", "vltray", "tools/vlcflt-sim", "tools",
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
        dirnames[:] = [d for d in dirnames if not d.startswith((".", "build")) and d != "tests"]
        if rel_dir.split(os.sep)[0] in ("bench", "fuzz", "scripts", "cmake"):
            continue
        for name in filenames:
            if not name.endswith((".h", ".cpp", ".in")):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")
            own = folder_of(rel)
            if own is None:
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, inc)):
                    faults.append(f"{rel}: includes \"{inc}\", which is not a path from the repository root")
                    continue
                other = folder_of(inc)
                if other is None or other == own:
                    continue
                if "/tests/" in inc or ORDER.index(other) > ORDER.index(own):
                    faults.append(f"{rel}: includes \"{inc}\" from {other}, below {own}")
    for line in faults:
        print(line)
    print(f"layers: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
