#!/usr/bin/env bash
# Serves the stand-in minifilter in console protection mode: vlcflt-sim replays every file of a
# folder as open requests over four scan connections and prints one JSON line per answer, while
# vlsvc answers them. Usage: tools/vlcflt-sim/demo.sh [folder]  (default: a small sample folder)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
build="${VL_BUILD_DIR:-build}"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target vlsvc vlcflt-sim >/dev/null
export ProgramData="${ProgramData:-$here/$build/programdata}"
sample="${1:-$ProgramData/sample}"
if [ $# -eq 0 ]; then
  mkdir -p "$sample/docs"
  printf 'MZ sample program\n' >"$sample/setup.exe"
  printf 'quarterly numbers\n' >"$sample/docs/report.xlsx"
  printf 'hello\n' >"$sample/docs/notes.txt"
fi
socket="$ProgramData/Vellacort/VellacortPort"
rm -f "$socket"
"$build"/tools/vlcflt-sim/vlcflt-sim --exec "wait-connections 4" --replay "$sample" &
sim=$!
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.05; done
"$build"/vlsvc/vlsvc
wait "$sim"
