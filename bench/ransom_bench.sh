#!/usr/bin/env bash
# The live ransomware scene, several runs of every attack shape (root; fanotify permission events):
#   bash bench/ransom_bench.sh [runs] [build-dir] [shape...]    (default 3 runs, build/, all shapes)
# Shapes: in-place, new-file, rename-first, fork, exec, mapped, threads, hopper, sibling, atomic,
# archive (vl-ransim's --shape and --workers). Per run, armed with a ransom note, 30 documents and
# one file every 50 ms:
#   - documents changed before the kill: the documents vl-ransim had begun to change when it died;
#   - 20th change to the kill: vl-ransim's own time stamp of the change that made the 20th changed
#     file (the document's write, rename or unlink; a new-file or atomic document is two files,
#     the new one and the original, and the archive one more) to its parent seeing it die;
#   - restore: from the kill to every document being back byte-identical under its own name;
#   - processes left: processes of vl-ransim's image still running once the incident is recorded
#     (the attacker and its workers, however they were started);
#   - documents lost: documents not byte-identical under their own name (or files the attack
#     created left beside them) once the incident is recorded, or 15 s after the attack's end
#     when nothing was recorded.
# Then, for the in-place shape, unarmed, vl-ransim rewrites all 30 and the journal's restore of
# the 30 files is timed (`vlsvc restore <journal> --apply`), and checked byte-identical.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs=${1:-3}
build=${2:-$here/build}
shift 2 2>/dev/null || shift $#
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(in-place new-file rename-first fork exec mapped threads hopper sibling atomic archive)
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
  printf '  %-34s %s\n' "$name" "$(printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {printf "min %s  median %s  max %s  (n=%d)", v[1], v[int((NR+1)/2)], v[NR], NR}')"
}

shape_args() {
  case $1 in
    in-place) echo "" ;;
    new-file|rename-first|mapped|atomic|archive) echo "--shape $1" ;;
    fork|exec|threads|hopper|sibling) echo "--workers $1" ;;
    *) echo "unknown shape $1" >&2; exit 2 ;;
  esac
}
# The document whose change makes the tree's 20th changed file.
twentieth_change_document() {
  case $1 in
    new-file|atomic) echo 10 ;;
    archive) echo 19 ;;
    *) echo 20 ;;
  esac
}

documents_identical() { diff -r "$SCENE/originals" "$DOCS" >/dev/null 2>&1; }
begun() { ransim_paths writing | sort -u | wc -l; }

summary=()
total_lost=0 total_left=0
for shape in "${shapes[@]}"; do
  args=$(shape_args "$shape")
  changed=(); to_kill=(); restore_ms=(); lost=0 left=0
  for i in $(seq 1 "$runs"); do
    # shellcheck disable=SC2086
    scene_setup "${bins[@]}" --files 30 --seed "$i" && scene_start armed &&
      scene_launch $args --note --pace-ms 50 --linger-ms 30000 && scene_wait_ransim 40 || exit 1
    last_restore=none
    if wait_for 30 documents_identical; then
      last_restore=$(( ($(now_us) - RANSIM_END_US) / 1000 ))
      restore_ms+=("$last_restore")
    fi
    outcome="killed ($RANSIM_RC)"
    scene_wait_incident 15 2>/dev/null || outcome="NOT DETECTED (exit $RANSIM_RC)"
    n=$(begun)
    t20=$(write_time_us "$(twentieth_change_document "$shape")")
    changed+=("$n")
    tk=""
    [ -n "$t20" ] && [ "$RANSIM_RC" = 137 ] && tk=$(( (RANSIM_END_US - t20) / 1000 )) && to_kill+=("$tk")
    procs=$(ransim_processes_left | wc -l)
    left=$((left + procs))
    bad=$(changed_documents)
    extra=$(diff -r "$SCENE/originals" "$DOCS" 2>/dev/null | grep -c "^Only in $DOCS" || true)
    bad=$((bad + extra)); lost=$((lost + bad))
    echo "$shape run $i: $outcome after $n documents, ${tk:+$tk ms after the 20th change, }restore $last_restore ms; processes left: $procs; documents lost: $bad"
    scene_stop
  done
  total_lost=$((total_lost + lost)); total_left=$((total_left + left))
  summary+=("$shape" "$(stats "documents changed before the kill" "${changed[@]}")")
  [ ${#to_kill[@]} -gt 0 ] && summary+=("" "$(stats "20th change to the kill (ms)" "${to_kill[@]}")")
  [ ${#restore_ms[@]} -gt 0 ] && summary+=("" "$(stats "kill to documents back (ms)" "${restore_ms[@]}")")
  summary+=("" "  processes left: $left" "" "  documents lost: $lost of $((30 * runs))")
done

restore_30=()
if [[ " ${shapes[*]} " == *" in-place "* ]]; then
  for i in $(seq 1 "$runs"); do
    scene_setup "${bins[@]}" --files 30 --seed "$i" && scene_start unarmed &&
      scene_launch --pace-ms 5 && scene_wait_ransim 40 || exit 1
    journal="$ProgramData/Vellacort/journal/$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["pid"])' "$SCENE/ransim.log")"
    # The journal lines come before each write goes on; the detection's record is not awaited.
    start=$(date +%s%N)
    out=$("$VLSVC" restore "$journal" --apply)
    end=$(date +%s%N)
    restore_30+=("$(( (end - start) / 1000000 ))")
    bad=$(changed_documents); total_lost=$((total_lost + bad))
    echo "in-place unarmed run $i: restore of 30 files $(( (end - start) / 1000000 )) ms ($(grep -oE '^RESTORE .*: restored [0-9]+' <<<"$out" | grep -oE 'restored [0-9]+$')); documents not identical: $bad"
    scene_stop
  done
fi

echo
for ((k = 0; k < ${#summary[@]}; k += 2)); do
  [ -n "${summary[k]}" ] && echo "${summary[k]}:"
  echo "${summary[k + 1]}"
done
[ ${#restore_30[@]} -gt 0 ] && stats "restore of 30 files (ms)" "${restore_30[@]}"
echo "processes left: $total_left"
echo "documents lost or restored wrongly: $total_lost"
