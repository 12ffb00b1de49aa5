# shellcheck shell=bash
# The live ransomware scene, sourced by the end-to-end test, scripts/run.sh and the benchmark
# (bash; needs root for fanotify permission events):
#   vlcflt-sim in live mode on <tmp>/home/Documents and <tmp>/bin, vlsvc in console protection
#   mode (--watch-procs, shadow verdicts, vl-ransim's hash on the block list so that its start
#   is allowed but queued for the tracker), and vl-ransim started from <tmp>/bin on <tmp>/home.
# Every wait is bounded. Processes are ended by their own pids.
#
#   scene_setup VLSVC VLCFLT_SIM VL_RANSIM [create options...]   a fresh folder with documents
#   scene_start armed|unarmed                                   the stand-in and the service
#   scene_launch [attack options...]                            vl-ransim, released once watched
#   scene_wait_ransim SECONDS                                   its end: RANSIM_RC, RANSIM_END_US
#   scene_wait_incident SECONDS                                 INCIDENT_FILE, INCIDENT_ID
#   scene_stop                                                  ends everything, removes the folder

# The Python interpreter itself, asked for once: a version manager's python3 wrapper can cost
# a second a call on a busy machine, and the checks call it a few times a scene.
PYTHON=${PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}

scene_fail() {
  echo "FAIL: $*" >&2
  if [ -n "${SCENE:-}" ] && [ -d "$SCENE" ]; then
    for f in svc.log sim.log ransim.log; do
      [ -f "$SCENE/$f" ] && { echo "--- $f (last 40 lines)" >&2; tail -n 40 "$SCENE/$f" >&2; }
    done
  fi
  return 1
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# The waits below poll with the shell's own commands alone: while a scene runs, its service
# follows every process start on the machine, so a poll that started a program or two every few
# milliseconds (sleep, date, grep) kept it busy and slowed everything else. `pause` sleeps by
# reading, with a time limit, a pipe that never delivers.
exec {SCENE_PAUSE_FD}<> <(:)
pause() { read -rt "$1" -u "$SCENE_PAUSE_FD" _ || :; }

# wait_for SECONDS COMMAND...: true once the command succeeds, false after the time.
wait_for() {
  local limit=$(( ${EPOCHREALTIME/./} + $1 * 1000000 )); shift
  while ! "$@"; do
    (( ${EPOCHREALTIME/./} >= limit )) && return 1
    pause 0.02
  done
}

# has_line FILE TEXT: a line of the file holds the text. A log of up to 64 KiB is read by the
# shell itself; a longer one (the stand-in's log grows with every process start on a busy
# machine) by grep, which reads it many times faster.
has_line() {
  local head=""
  [ -f "$1" ] || return 1
  IFS= read -rN 65536 head <"$1"
  if (( ${#head} < 65536 )); then
    [[ $head == *"$2"* ]]
  else
    grep -qF -- "$2" "$1"
  fi
}
count_lines() { if [ -f "$1" ]; then grep -cF -- "$2" "$1" || true; else echo 0; fi; }

scene_setup() {
  VLSVC=$(readlink -f "$1"); SIM=$(readlink -f "$2"); RANSIM_SRC=$(readlink -f "$3"); shift 3
  SCENE=$(mktemp -d /tmp/vl-ransom-XXXXXX)
  SCENE_OWNER=$BASHPID
  export ProgramData="$SCENE/programdata"
  HOME_DIR="$SCENE/home"; DOCS="$HOME_DIR/Documents"; BIN="$SCENE/bin"
  mkdir -p "$DOCS" "$BIN" "$ProgramData" "$SCENE/tools"
  # The program the service is asked about is the copy in a watched folder.
  cp "$RANSIM_SRC" "$BIN/vl-ransim"
  cp "$RANSIM_SRC" "$SCENE/tools/vssadmin.exe"
  RANSIM="$BIN/vl-ransim"
  RANSIM_SHA=$(sha256sum "$RANSIM" | cut -d' ' -f1)
  "$RANSIM" create "$DOCS" "$@" >/dev/null || { scene_fail "vl-ransim create"; return 1; }
  cp -a "$DOCS" "$SCENE/originals"
  SIM_PID=""; SVC_PID=""; RANSIM_PID=""
}

scene_start() {
  local armed=$1 arm_args=()
  if [ "$armed" = armed ]; then
    "$VLSVC" set-arm on >/dev/null; arm_args=(--arm)
  else
    "$VLSVC" set-arm off >/dev/null
  fi
  "$SIM" --watch "$DOCS" --watch "$BIN" >"$SCENE/sim.log" 2>&1 &
  SIM_PID=$!
  wait_for 10 has_line "$SCENE/sim.log" '"event":"watching"' || { scene_fail "the stand-in is not watching"; return 1; }
  has_line "$SCENE/sim.log" '"executions":true' || { scene_fail "no exec permission events on this kernel"; return 1; }
  "$VLSVC" --watch-procs --shadow --block-hash "$RANSIM_SHA" "${arm_args[@]}" >"$SCENE/svc.log" 2>&1 &
  SVC_PID=$!
  wait_for 20 has_line "$SCENE/svc.log" "processes seeded" || { scene_fail "the process watcher did not start"; return 1; }
  wait_for 20 has_line "$SCENE/svc.log" "scan thread(s)" || { scene_fail "the service did not connect"; return 1; }
}

# Starts vl-ransim on the home folder; it waits for SIGUSR1 until the service watches it and the
# stand-in has it in its suspect set, so that its first write is journalled.
scene_launch() {
  "$RANSIM" attack "$HOME_DIR" --wait-signal --start-timeout-ms 20000 "$@" >"$SCENE/ransim.log" 2>"$SCENE/ransim.err" &
  RANSIM_PID=$!
  wait_for 10 has_line "$SCENE/ransim.log" '"event":"waiting"' || { scene_fail "vl-ransim did not start"; return 1; }
  wait_for 10 has_line "$SCENE/svc.log" "suspect: watching pid $RANSIM_PID " ||
    { scene_fail "the service does not watch vl-ransim (pid $RANSIM_PID)"; return 1; }
  wait_for 10 has_line "$SCENE/sim.log" "\"command\":2,\"event\":\"command\",\"pid\":$RANSIM_PID," ||
    { scene_fail "vl-ransim (pid $RANSIM_PID) never reached the stand-in's suspect set"; return 1; }
  kill -USR1 "$RANSIM_PID"
}

scene_wait_ransim() {
  wait_pid "$RANSIM_PID" "$1"; RANSIM_RC=$?
  RANSIM_END_US=$(now_us)
  RANSIM_PID=""
  [ "$WAIT_TIMED_OUT" = 0 ] || { scene_fail "vl-ransim did not end within $1 s"; return 1; }
}

incident_files() {  # one a line; false when there is none
  local f found=1
  for f in "$ProgramData/Vellacort/incidents/"*.json; do
    [ -e "$f" ] && { echo "$f"; found=0; }
  done
  return "$found"
}
scene_wait_incident() {
  wait_for "$1" incident_files >/dev/null || { scene_fail "no incident file within $1 s"; return 1; }
  INCIDENT_FILE=$(incident_files | head -n 1)
  INCIDENT_ID=$(basename "$INCIDENT_FILE" .json)
}

# The paths of vl-ransim's steps of one kind, one a line: "encrypted" (changed for sure),
# "writing" (the write had begun: changed if the kill came after it).
ransim_paths() { "$PYTHON" -c '
import json, sys
for l in open(sys.argv[1]):
    j = json.loads(l)
    if j.get("event") == sys.argv[2]: print(j["path"])' "$SCENE/ransim.log" "$1"; }
attacked_files() { ransim_paths encrypted; }

# The files the incident's restore replaced (its undo indexes), one a line.
replaced_files() { "$PYTHON" -c '
import glob, json, os, sys
for index in glob.glob(os.path.join(sys.argv[1], "*", "replaced.jsonl")):
    for l in open(index): print(json.loads(l)["orig"])' "$ProgramData/Vellacort/incidents/$INCIDENT_ID/evidence"; }

# Microseconds of the start of the n-th rewrite.
write_time_us() { "$PYTHON" -c '
import json, sys
for l in open(sys.argv[1]):
    j = json.loads(l)
    if j.get("event") == "writing" and j["n"] == int(sys.argv[2]): print(j["t_us"])' "$SCENE/ransim.log" "$1"; }

# How many documents differ from their originals.
changed_documents() {
  local n=0 f
  for f in "$SCENE/originals"/*; do
    cmp -s "$f" "$DOCS/$(basename "$f")" || n=$((n + 1))
  done
  echo "$n"
}

# The processes still running vl-ransim's image of the scene (the attacker, and every worker,
# forked or started again from it), and those of the pids its log names that still run it; one
# pid a line.
ransim_processes_left() {
  local p exe pid
  # One find reads every process's program link (a program per process would take seconds on a
  # busy machine); a process that ends meanwhile is no match.
  {
    while IFS= read -r exe; do
      p=${exe%/exe}
      [ "$(awk '{print $3}' "$p/stat" 2>/dev/null)" = Z ] && continue
      echo "${p#/proc/}"
    done < <(find /proc/[0-9]*/exe -maxdepth 0 \( -lname "$RANSIM" -o -lname "$RANSIM (deleted)" \) 2>/dev/null)
    for pid in $("$PYTHON" -c '
import json, sys
for l in open(sys.argv[1]):
    try: j = json.loads(l)
    except ValueError: continue
    if "pid" in j: print(j["pid"])' "$SCENE/ransim.log" | sort -u); do
      if [ -r "/proc/$pid/stat" ] && [ "$(awk '{print $3}' "/proc/$pid/stat")" != Z ] &&
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$RANSIM" ]; then
        echo "$pid"
      fi
    done
  } | sort -un
}

# wait_pid PID SECONDS: waits for a child, killed after the time (WAIT_TIMED_OUT=1 then); its
# exit status. It polls every 5 ms (with the shell's own commands): bash may already have reaped
# a child that ended, which `wait -n` would then miss. Bash reports a child it reaps that died of a signal ("Killed") on
# the standard error it has at that moment: the loop's goes nowhere, so the kill of the scene's
# vl-ransim is told by the scene's own lines.
wait_pid() {
  local pid=$1 limit=$(( ${EPOCHREALTIME/./} + $2 * 1000000 )) state
  WAIT_TIMED_OUT=0
  {
    while kill -0 "$pid"; do
      read -r _ _ state _ <"/proc/$pid/stat" || break
      [ "$state" = Z ] && break
      if (( ${EPOCHREALTIME/./} >= limit )); then
        WAIT_TIMED_OUT=1
        kill -KILL "$pid"
        break
      fi
      pause 0.005
    done
    wait "$pid"
  } 2>/dev/null
}

scene_stop() {
  # Only the shell that set the scene up ends it (a forked child may run an inherited trap).
  [ "${SCENE_OWNER:-}" = "$BASHPID" ] || return 0
  if [ -n "$RANSIM_PID" ]; then kill -KILL "$RANSIM_PID" 2>/dev/null; wait "$RANSIM_PID" 2>/dev/null; fi
  # The service ends when the stand-in closes its connections.
  if [ -n "$SIM_PID" ]; then kill -TERM "$SIM_PID" 2>/dev/null; fi
  if [ -n "$SVC_PID" ]; then wait_pid "$SVC_PID" 10; fi
  if [ -n "$SIM_PID" ]; then wait_pid "$SIM_PID" 5; fi
  SIM_PID=""; SVC_PID=""; RANSIM_PID=""
  if [ -z "${KEEP_SCENE:-}" ] && [ -n "${SCENE:-}" ]; then rm -rf "$SCENE"; fi
  return 0
}
