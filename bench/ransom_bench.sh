#!/usr/bin/env bash
# The live ransomware scene, several runs (root; fanotify permission events):
#   bash bench/ransom_bench.sh [runs] [build-dir]      (default 5 runs, build/)
# Per run, armed with a ransom note, 30 documents and one rewrite every 50 ms: the files changed
# before the kill, the time from the 20th write to the kill (vl-ransim's own time stamp of its
# 20th write to its parent seeing it die), and whether every document came back byte-identical.
# Then, unarmed, vl-ransim rewrites all 30 and the journal's restore of the 30 files is timed
# (`vlsvc restore <journal> --apply`), and checked byte-identical.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs=${1:-5}
build=${2:-$here/build}
if [ "$(id -u)" != 0 ]; then
  echo "ransom_bench: needs root (fanotify permission events)"
  exit 1
fi
# shellcheck source=../scripts/ransom_scene.sh
. "$here/scripts/ransom_scene.sh"
bins=("$build/vlsvc/vlsvc" "$build/tools/vlcflt-sim/vlcflt-sim" "$build/tools/vl-ransim/vl-ransim")
trap scene_stop EXIT

stats() {  # name values...: min / median / max
  local name=$1; shift
  printf '%-34s %s\n' "$name" "$(printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {printf "min %s  median %s  max %s  (n=%d)", v[1], v[int((NR+1)/2)], v[NR], NR}')"
}

changed=(); to_kill=(); restore_ms=(); lost=0
for i in $(seq 1 "$runs"); do
  scene_setup "${bins[@]}" --files 30 --seed "$i" && scene_start armed &&
    scene_launch --note --pace-ms 50 --linger-ms 30000 && scene_wait_ransim 40 &&
    scene_wait_incident 15 || exit 1
  n=$(replaced_files | wc -l)  # the files changed before the kill: the restore replaced each
  t20=$(write_time_us 20)
  changed+=("$n")
  to_kill+=("$(( (RANSIM_END_US - t20) / 1000 ))")
  bad=$(changed_documents); lost=$((lost + bad))
  echo "run $i: killed ($RANSIM_RC) after $n files, $(( (RANSIM_END_US - t20) / 1000 )) ms after the 20th write; documents not identical: $bad"
  scene_stop

  scene_setup "${bins[@]}" --files 30 --seed "$i" && scene_start unarmed &&
    scene_launch --pace-ms 5 && scene_wait_ransim 40 || exit 1
  journal="$ProgramData/Vellacort/journal/$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["pid"])' "$SCENE/ransim.log")"
  # The journal lines come before each write goes on; the detection's record is not awaited.
  start=$(date +%s%N)
  out=$("$VLSVC" restore "$journal" --apply)
  end=$(date +%s%N)
  restore_ms+=("$(( (end - start) / 1000000 ))")
  bad=$(changed_documents); lost=$((lost + bad))
  echo "run $i: restore of 30 files $(( (end - start) / 1000000 )) ms ($(grep -oE '^RESTORE .*: restored [0-9]+' <<<"$out" | grep -oE 'restored [0-9]+$')); documents not identical: $bad"
  scene_stop
done
echo
stats "files changed before the kill" "${changed[@]}"
stats "20th write to the kill (ms)" "${to_kill[@]}"
stats "restore of 30 files (ms)" "${restore_ms[@]}"
echo "documents lost or restored wrongly: $lost"
