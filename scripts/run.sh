#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: vlsvc's console protection mode
# serving the minifilter stand-in, which replays the files of a folder as open requests.
#   bash scripts/run.sh [folder]      (default: a small sample folder made here)
# With a folder of your own, vlsvc runs with its defaults; with the sample, one sample file is
# put on the block list so that a block verdict shows.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target vlsvc vlcflt-sim >/dev/null
export ProgramData="${ProgramData:-$here/$build/programdata}"
mkdir -p "$ProgramData"

args=(-v)
folder="${1:-}"
if [ -z "$folder" ]; then
  folder="$ProgramData/sample"
  mkdir -p "$folder/docs"
  printf 'MZ sample program\n' >"$folder/setup.exe"
  printf 'MZ known bad sample\n' >"$folder/dropper.exe"
  printf 'quarterly numbers\n' >"$folder/docs/report.xlsx"
  printf 'hello\n' >"$folder/docs/notes.txt"
  args+=(--block-hash "$(sha256sum "$folder/dropper.exe" | cut -d' ' -f1)")
fi

socket="$ProgramData/Vellacort/VellacortPort"
rm -f "$socket"
echo "== vlcflt-sim replays $folder; vlsvc answers (console protection mode)"
"$build"/tools/vlcflt-sim/vlcflt-sim --exec "wait-connections 4" --replay "$folder" &
sim=$!
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.05; done
"$build"/vlsvc/vlsvc "${args[@]}"
wait "$sim"
