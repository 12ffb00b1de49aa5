#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: a live ransomware scene on a temporary
# folder. vlsvc (console protection mode, armed, watching process starts) serves vlcflt-sim, the
# minifilter stand-in in live mode, while vl-ransim rewrites 30 documents of a temporary
# home\Documents folder; the protection kills it at the 20th file, denies its image a relaunch
# and puts every document back. The protection's own lines are shown, then a short summary.
#   bash scripts/run.sh                  the live scene (needs root: fanotify permission events)
#   bash scripts/run.sh --replay [DIR]   the stand-in replays the files of a folder as open
#                                        requests (default: a small sample folder made here)
# Without root the live scene cannot run: one line says so and the replay runs instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh linux  # the Linux programs only: no test libraries, no cross compiler, no Wine
build=build
# shellcheck source=build_dir.sh
. scripts/build_dir.sh
# The folder test.sh builds too, with the same compiler flags; without the tests and benchmarks,
# which need GoogleTest and Google Benchmark (test.sh turns them on again).
configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_LINE_TABLES=ON -DBUILD_TESTING=OFF -DVL_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target vlsvc vlcflt-sim vl-ransim >/dev/null

replay() {  # [folder]
  export ProgramData="${ProgramData:-$here/$build/programdata}"
  mkdir -p "$ProgramData"
  local args=(-v) folder="${1:-}"
  if [ -z "$folder" ]; then
    folder="$ProgramData/sample"
    mkdir -p "$folder/docs"
    printf 'MZ sample program\n' >"$folder/setup.exe"
    printf 'MZ known bad sample\n' >"$folder/dropper.exe"
    printf 'quarterly numbers\n' >"$folder/docs/report.xlsx"
    printf 'hello\n' >"$folder/docs/notes.txt"
    args+=(--block-hash "$(sha256sum "$folder/dropper.exe" | cut -d' ' -f1)")
  fi
  local socket="$ProgramData/Vellacort/VellacortPort"
  rm -f "$socket"
  echo "== vlcflt-sim replays $folder; vlsvc answers (console protection mode)"
  "$build"/tools/vlcflt-sim/vlcflt-sim --exec "wait-connections 4" --replay "$folder" &
  local sim=$!
  for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.05; done
  "$build"/vlsvc/vlsvc "${args[@]}"
  wait "$sim"
}

if [ "${1:-}" = "--replay" ]; then
  replay "${2:-}"
  exit 0
fi
if [ -n "${1:-}" ] && [ -d "$1" ]; then  # a folder alone: replay it, as before
  replay "$1"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "run.sh: the live ransomware scene needs root (fanotify permission events); running the replay instead"
  replay
  exit 0
fi

# shellcheck source=ransom_scene.sh
. scripts/ransom_scene.sh
set +e
trap 'kill "$tail_pid" 2>/dev/null; scene_stop' EXIT
tail_pid=""
scene_setup "$build/vlsvc/vlsvc" "$build/tools/vlcflt-sim/vlcflt-sim" "$build/tools/vl-ransim/vl-ransim" --files 30 || exit 1
echo "== live scene in $SCENE: 30 documents in $DOCS"
scene_start armed || exit 1
tail -n +1 -f "$SCENE/svc.log" &
tail_pid=$!
scene_launch --note --pace-ms 50 --linger-ms 30000 || exit 1
scene_wait_ransim 40 || exit 1
scene_wait_incident 15 || exit 1
sleep 0.2  # the last lines of the record reach the screen
kill "$tail_pid" 2>/dev/null; wait "$tail_pid" 2>/dev/null; tail_pid=""

# The files vl-ransim changed are those the restore had to replace (its evidence keeps each one).
replaced_files >"$SCENE/attacked"
attacked=$(wc -l <"$SCENE/attacked")
identical=0
while read -r f; do
  cmp -s "$f" "$SCENE/originals/$(basename "$f")" && identical=$((identical + 1))
done <"$SCENE/attacked"
first_us=$(write_time_us 1); twentieth_us=$(write_time_us 20)
outcome=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["outcome"])' "$INCIDENT_FILE")
killed=no; [ "$RANSIM_RC" = 137 ] && killed=yes
echo
echo "== summary"
echo "files attacked:                     $attacked of 30 (vl-ransim killed: $killed)"
echo "files restored byte-identical:      $identical of $attacked"
echo "documents matching their originals: $(( 30 - $(changed_documents) )) of 30"
echo "time from the first write to kill:  $(( (RANSIM_END_US - first_us) / 1000 )) ms"
[ -n "$twentieth_us" ] && echo "time from the 20th write to kill:   $(( (RANSIM_END_US - twentieth_us) / 1000 )) ms"
echo "relaunch of its image:              $("$RANSIM" attack "$HOME_DIR" --count 0 >/dev/null 2>&1; [ $? = 126 ] && echo denied || echo ALLOWED)"
echo "incident ($outcome), removed with the temporary folder:"
cat "$INCIDENT_FILE"; echo
