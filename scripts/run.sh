#!/usr/bin/env bash
# Installs what is missing, builds, and runs vlsvc.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vlsvc >/dev/null
export ProgramData="${ProgramData:-$here/build/programdata}"
mkdir -p "$ProgramData"
exec build/fltport/vlsvc/vlsvc "$@"
