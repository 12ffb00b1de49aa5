#!/usr/bin/env python3
"""Checks that product code includes project headers only from folders above its own, and that
every file declares its folder's namespace.

The folders, top to bottom; a folder may include its own headers and those of folders above it.
Tests (any tests/ folder), bench/ and fuzz/ may include anything, but every include of a project
file anywhere is written from the repository root.

Each folder's code is in the namespace named after it (NAMESPACES): every named namespace a file
opens at file level is that namespace or one nested in it (a library's own, opened to instantiate
its templates, aside). A product file opens it unless it only
holds a program's entry point; files of tests/, testing/ and bench/ may also use none.
"""
import os
import re
import sys

ORDER = [
    "common", "engine/pe", "engine/model", "engine/trust", "engine/classify",
    "engine/definitions", "engine/scan", "net", "state", "port", "reports", "reports/scan", "response/events", "response",
    "response/files", "response/journal", "response/restore", "response/kill", "response/tracker",
    "update",
    "vlsvc/cli", "vlsvc/options", "vlsvc/serve", "vlsvc/verdict", "vlsvc/protection", "vlsvc/console",
    "vlsvc/drivercmd", "vlsvc/responsecmd", "vlsvc/watchcmd", "vlsvc/service", "vlsvc/install", "vlsvc", "vltray/logic", "vltray/win", "vltray",
    "tools/vlcflt-sim", "tools/https-test-server", "tools",
]
NAMESPACES = {
    "common": "vl", "common/testing": "vl::testing",
    "engine/pe": "vl::pe", "engine/model": "vl::model", "engine/trust": "vl::trust",
    "engine/classify": "vl::classify", "engine/definitions": "vl::definitions", "engine/scan": "vl::scan",
    "net": "vl::net", "state": "vl::state", "port": "vl::port", "reports": "vl::reports",
    "response": "vl::response", "response/events": "vl::response::events",
    "response/tracker": "vl::response::tracker", "update": "vl::update",
    "vlsvc": "vl::svc", "vltray": "vl::tray", "vltray/win": "vl::tray::win",
    "tools/vlcflt-sim": "vl::fltsim", "tools/vl-ransim": "vl::ransim",
    "tools/https-test-server": "vl::https_server", "bench": "vl::bench",
}
# Pairs of folders neither of which may include the other.
APART = [("vlsvc/console", "vlsvc/service")]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The longest listed folder that holds `path`, or None."""
    best = None
    for f in ORDER:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def namespace_of(path):
    """The namespace of the longest NAMESPACES folder holding `path`, or None."""
    best = None
    for f in NAMESPACES:
        if path.startswith(f + "/") and (best is None or len(f) > len(best)):
            best = f
    return NAMESPACES[best] if best else None


CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                  r"(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*'|^\s*#[^\n]*", re.S | re.M)
# A library's own namespace, opened to instantiate or specialise its templates.
FOREIGN = ("std", "fmt", "nlohmann", "testing")
MACROS = {"FMT_BEGIN_NAMESPACE": "namespace fmt {", "FMT_END_NAMESPACE": "}"}
TOKEN = re.compile(r"\bnamespace\s+([A-Za-z_][\w:]*)\s*\{|\bnamespace\s*\{|[{}]")
ENTRY = re.compile(r"\b(?:int|WINAPI)\s+(?:main|wmain|wWinMain|WinMain)\s*\(")


def file_namespaces(text):
    """The named namespaces opened at file level, in order."""
    code = CODE.sub(" ", text)
    for macro, expansion in MACROS.items():
        code = re.sub(r"\b" + macro + r"\b", expansion, code)
    depth, names = 0, []
    for m in TOKEN.finditer(code):
        tok = m.group(0)
        if tok == "}":
            depth -= 1
            continue
        if m.group(1) and depth == 0:
            names.append(m.group(1))
        depth += 1
    return names


def namespace_faults(rel, text, relaxed):
    want = namespace_of(rel)
    if want is None:
        return []
    names = file_namespaces(text)
    faults = [f"{rel}: declares namespace {n}, not in {want}" for n in names
              if n != want and not n.startswith(want + "::") and n.split("::")[0] not in FOREIGN]
    if not names and not relaxed and not ENTRY.search(text):
        faults.append(f"{rel}: declares no namespace; its folder's is {want}")
    return faults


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
            parts = rel.split("/")
            faults += namespace_faults(rel, text, "tests" in parts or "testing" in parts or parts[0] == "bench")
            here = folder_of(rel)
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, inc)):
                    faults.append(f"{rel}: includes \"{inc}\", which is not a path from the repository root")
                    continue
                other = folder_of(inc)
                if here and other and ((here, other) in APART or (other, here) in APART):
                    faults.append(f"{rel}: includes \"{inc}\" from {other}; {here} and {other} share only what lies above them")
                    continue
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
