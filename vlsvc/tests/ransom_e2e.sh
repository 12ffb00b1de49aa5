#!/usr/bin/env bash
# End to end, as root: vlsvc in console protection mode (--watch-procs), vlcflt-sim in live mode
# and vl-ransim on a temporary home folder of documents.
#   ransom_e2e.sh VLSVC VLCFLT_SIM VL_RANSIM [variant...]
# Variants (these by default): armed, unarmed, held, no-note, shadow-tool, nineteen, relaunch.
# Attack shapes, armed: shape:SHAPE (encrypted-content test) and shape:SHAPE:note (ransom note),
# SHAPE one of new-file, rename-first, fork, exec, mapped, threads; `shapes` runs all twelve.
# More shapes, each with a ransom note (`more-shapes` runs all six): workers that are no plain
# children (hopper: each forked by the one before, which exits; sibling: a child of the
# attacker's parent), the archive (one archive written, every original deleted), the atomic save
# (a temporary file renamed over each original), and documents whose names differ only by case
# rewritten in place or written to new files (twins-in-place, twins-new-file).
# Without root it prints one line and exits 77 (ctest counts that as skipped).
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(id -u)" != 0 ]; then
  echo "ransom_e2e: skipped: needs root (fanotify permission events)"
  exit 77
fi
[ $# -ge 3 ] || { echo "usage: $0 VLSVC VLCFLT_SIM VL_RANSIM [variant...]" >&2; exit 2; }
bins=("$1" "$2" "$3"); shift 3
# shellcheck source=../../scripts/ransom_scene.sh
. "$here/scripts/ransom_scene.sh"

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  "$@" || scene_fail "$what"
}
contains() { grep -qF -- "$2" <<<"$1" || { echo "  no '$2' in: $1" >&2; return 1; }; }
eq() { [ "$1" = "$2" ] || { echo "  expected '$2', got '$1'" >&2; return 1; }; }

# The incident file: one line without a line feed, this outcome.
incident_is() {
  "$PYTHON" - "$INCIDENT_FILE" "$1" <<'EOF'
import json, sys
data = open(sys.argv[1], "rb").read()
assert data and b"\n" not in data, "not one line without a line feed"
j = json.loads(data)
assert j["kind"] == "incident", j["kind"]
assert j["outcome"] == sys.argv[2], j["outcome"]
EOF
}

# The evidence folder and its undo indexes hold exactly the files vl-ransim changed: every file
# it finished, and the one it was writing when it was killed if that one had changed; each kept
# with the content it replaced, which is not the original.
evidence_holds_attacked() {
  ransim_paths encrypted >"$SCENE/encrypted"
  ransim_paths writing >"$SCENE/writing"
  "$PYTHON" - "$ProgramData/Vellacort/incidents/$INCIDENT_ID/evidence" "$SCENE" <<'EOF'
import glob, hashlib, json, os, sys
ev, scene = sys.argv[1], sys.argv[2]
encrypted = set(open(os.path.join(scene, "encrypted")).read().split())
writing = set(open(os.path.join(scene, "writing")).read().split())
origs = []
for index in glob.glob(os.path.join(ev, "*", "replaced.jsonl")):
    for l in open(index):
        j = json.loads(l)
        kept = open(os.path.join(os.path.dirname(index), "%06d.replaced" % j["seq"]), "rb").read()
        assert hashlib.sha256(kept).hexdigest() == j["replaced_sha256"], j
        original = open(os.path.join(scene, "originals", os.path.basename(j["orig"])), "rb").read()
        assert kept != original, "kept the original of " + j["orig"]
        origs.append(j["orig"])
replaced = set(origs)
assert len(replaced) == len(origs), "a file replaced twice"
assert encrypted <= replaced <= writing, (sorted(encrypted - replaced), sorted(replaced - writing))
assert len(glob.glob(os.path.join(ev, "*", "*.replaced"))) == len(origs)
others = [f for f in glob.glob(os.path.join(ev, "**"), recursive=True)
          if os.path.isfile(f) and not f.endswith((os.sep + "replaced.jsonl", ".replaced"))]
assert not others, others
EOF
}

no_evidence() { [ -z "$(find "$ProgramData/Vellacort/incidents" -name '*.replaced' 2>/dev/null)" ]; }
documents_identical() { diff -r "$SCENE/originals" "$DOCS" >/dev/null; }
banner_count() { count_lines "$SCENE/svc.log" "*** BEHAVIOURAL DETECTION"; }
purge_count() { count_lines "$SCENE/sim.log" '"command":5,"event":"command"'; }
relaunch() {  # the exit code of a fresh start of vl-ransim's image (126: the start was denied)
  "$RANSIM" attack "$HOME_DIR" --count 0 >/dev/null 2>"$SCENE/relaunch.err"; echo $?
}

# Armed, with a ransom note: killed, respawn denied, restored, recorded, undone.
v_armed() {
  scene_setup "${bins[@]}" --files 30 && scene_start armed &&
    scene_launch --note --pace-ms 50 --linger-ms 30000 && scene_wait_ransim 40 || return 1
  check "vl-ransim dies by the kill (137)" eq "$RANSIM_RC" 137 &&
    check "one detection" eq "$(banner_count)" 1 &&
    check "fired at the 20th file, armed, amplified" \
      has_line "$SCENE/svc.log" "(vl-ransim): 20 user files in" &&
    check "acting" has_line "$SCENE/svc.log" "KILLING + ROLLING BACK [amplifier]" &&
    check "the cache purge reached the stand-in" wait_for 10 has_line "$SCENE/sim.log" '"command":5,"event":"command"' &&
    check "the relaunch is denied" eq "$(relaunch)" 126 &&
    check "the stand-in denied it" has_line "$SCENE/sim.log" '"denied":true' &&
    check "one PurgeCache" eq "$(purge_count)" 1 &&
    scene_wait_incident 15 &&
    check "one incident file" eq "$(incident_files | wc -l)" 1 &&
    check "incident killed-and-restored" incident_is killed-and-restored &&
    check "every document byte-identical" documents_identical &&
    check "evidence holds exactly the replaced files" evidence_holds_attacked || return 1
  local n out
  n=$(replaced_files | wc -l)
  check "at least 20 files replaced" test "$n" -ge 20 || return 1
  out=$("$VLSVC" undo-restore "$INCIDENT_ID" --apply)
  check "undo puts the changed files back" contains "$out" "undone $n, skipped-changed 0," &&
    check "the changed files are back" eq "$(changed_documents)" "$n" || return 1
  out=$("$VLSVC" undo-restore "$INCIDENT_ID" --apply)
  check "a second undo skips them all" contains "$out" "undone 0, skipped-changed $n," &&
    check "and changes nothing" eq "$(changed_documents)" "$n"
}

# A detection that does not act: the plan is recorded, nothing is killed or changed by the
# service.  not_acting armed|unarmed BANNER-TEXT OUTCOME [create options...]
not_acting() {
  local arm=$1 banner=$2 outcome=$3; shift 3
  scene_setup "${bins[@]}" --files 30 "$@" && scene_start "$arm" &&
    scene_launch "${launch[@]}" --pace-ms 20 --linger-ms 30000 && scene_wait_incident 20 || return 1
  check "$banner" has_line "$SCENE/svc.log" "$banner" &&
    check "vl-ransim still runs" kill -0 "$RANSIM_PID" &&
    check "incident $outcome" incident_is "$outcome" &&
    check "no PurgeCache" eq "$(purge_count)" 0 &&
    check "nothing restored" no_evidence || return 1
  check "vl-ransim finishes" wait_for 20 has_line "$SCENE/ransim.log" '"event":"done"' || return 1
  kill -TERM "$RANSIM_PID"; scene_wait_ransim 10
  check "all 30 documents stay rewritten" eq "$(changed_documents)" 30
}

# Not armed, with a ransom note.
v_unarmed() {
  launch=(--note)
  not_acting unarmed "WOULD KILL + ROLL BACK (shadow)" would-kill-and-restore
}

# Armed, random originals and no note: no amplifier, so the tree is held.
v_held() {
  launch=()
  not_acting armed "HOLDING (mass-write only, no ransomware amplifier)" detected-held-no-amplifier --random
}

# Armed, structured originals, no note: the encrypted-content test decides.
v_no_note() {
  scene_setup "${bins[@]}" --files 30 && scene_start armed &&
    scene_launch --pace-ms 50 --linger-ms 30000 && scene_wait_ransim 40 || return 1
  check "vl-ransim dies by the kill (137)" eq "$RANSIM_RC" 137 &&
    check "encrypted content" has_line "$SCENE/svc.log" "KILLING + ROLLING BACK [encrypted content]" &&
    scene_wait_incident 15 &&
    check "incident killed-and-restored" incident_is killed-and-restored &&
    check "every document byte-identical" documents_identical &&
    check "evidence holds exactly the replaced files" evidence_holds_attacked
}

# Armed, random originals, a child named vssadmin.exe: the shadow-copy tool amplifies.
v_shadow_tool() {
  scene_setup "${bins[@]}" --files 30 --random && scene_start armed &&
    scene_launch --pace-ms 50 --linger-ms 30000 --shadow-tool "$SCENE/tools/vssadmin.exe" &&
    scene_wait_ransim 40 || return 1
  check "the child was watched" has_line "$SCENE/svc.log" "vssadmin.exe (inherited from pid" &&
    check "vl-ransim dies by the kill (137)" eq "$RANSIM_RC" 137 &&
    check "amplifier" has_line "$SCENE/svc.log" "KILLING + ROLLING BACK [amplifier]" &&
    scene_wait_incident 15 &&
    check "incident killed-and-restored" incident_is killed-and-restored &&
    check "every document byte-identical" documents_identical &&
    check "evidence holds exactly the replaced files" evidence_holds_attacked
}

# 19 files: nothing fires.
v_nineteen() {
  scene_setup "${bins[@]}" --files 30 && scene_start armed &&
    scene_launch --note --count 19 --pace-ms 20 --linger-ms 30000 &&
    wait_for 20 has_line "$SCENE/ransim.log" '"event":"done"' || { scene_fail "vl-ransim did not finish"; return 1; }
  # Past the record's delay, with every file event long delivered.
  sleep 5
  check "no detection" eq "$(banner_count)" 0 &&
    check "no incident" eq "$(incident_files | wc -l)" 0 &&
    check "vl-ransim still runs" kill -0 "$RANSIM_PID" &&
    check "19 documents rewritten" eq "$(changed_documents)" 19
}

# A relaunch while the restore of large documents runs is denied. The documents are as large as
# lets even a sanitizer build of the attacker, with the journal's copy and flush of each before
# its write, rewrite 20 of them well within the rule's 10 seconds on a busy machine (at 3-4 MB,
# 20 took more than 10 seconds beside a parallel compile, and nothing fired).
v_relaunch() {
  scene_setup "${bins[@]}" --files 30 --min-bytes 1000000 --max-bytes 1500000 && scene_start armed &&
    scene_launch --note --pace-ms 10 --linger-ms 60000 &&
    wait_for 60 has_line "$SCENE/sim.log" '"command":5,"event":"command"' || { scene_fail "no PurgeCache"; return 1; }
  local rc during=no
  rc=$(relaunch)
  has_line "$SCENE/svc.log" "DONE: restored" || during=yes
  echo "  relaunch attempted while the restore ran: $during"
  check "the relaunch is denied" eq "$rc" 126 && scene_wait_ransim 60 || return 1
  check "vl-ransim dies by the kill (137)" eq "$RANSIM_RC" 137 &&
    scene_wait_incident 20 &&
    check "every document byte-identical" documents_identical &&
    check "evidence holds exactly the replaced files" evidence_holds_attacked
}

# ---- attack shapes ----

shape_args() {  # the attack options of a shape
  case $1 in
    new-file|rename-first|mapped|atomic|archive) echo "--shape $1" ;;
    fork|exec|threads|hopper|sibling) echo "--workers $1" ;;
    twins-in-place) echo "" ;;
    twins-new-file) echo "--shape new-file" ;;
    *) return 1 ;;
  esac
}
shape_create_args() {  # the documents of a shape
  case $1 in
    twins-*) echo "--case-twins" ;;
  esac
}

no_ransim_left() {
  local left
  left=$(ransim_processes_left)
  [ -z "$left" ] || { echo "  still running: ${left//$'\n'/ }" >&2; return 1; }
}

# Every ciphertext vl-ransim reports as finished is kept, byte for byte, in the incident's
# evidence folder (whatever the shape displaced: a file rewritten, created or renamed).
evidence_holds_ciphertexts() {
  "$PYTHON" - "$ProgramData/Vellacort/incidents/$INCIDENT_ID/evidence" "$SCENE/ransim.log" <<'EOF2'
import glob, hashlib, json, os, sys
ev, log = sys.argv[1], sys.argv[2]
kept = set()
for f in glob.glob(os.path.join(ev, "**"), recursive=True):
    if os.path.isfile(f):
        kept.add(hashlib.sha256(open(f, "rb").read()).hexdigest())
missing = []
for l in open(log):
    j = json.loads(l)
    if j.get("event") == "encrypted" and j["sha256"] not in kept:
        missing.append(j.get("to", j["path"]))
assert not missing, "not in the evidence: %s" % missing
EOF2
}

# The incident's "restored" action counts the documents the attack changed: at least every one
# it finished, at most every one it began; and so does its count of removed files the tree
# created, when the shape creates a file per document (the archive shape creates one).
incident_counts_match() {
  "$PYTHON" - "$INCIDENT_FILE" "$SCENE/ransim.log" "$1" <<'EOF2'
import json, re, sys
inc = json.load(open(sys.argv[1]))
creates = sys.argv[3] in ("new-file", "twins-new-file")
archive = sys.argv[3] == "archive"
began, finished = set(), set()
for l in open(sys.argv[2]):
    j = json.loads(l)
    if j.get("event") == "writing": began.add(j["path"])
    if j.get("event") == "encrypted": finished.add(j["path"])
def find(o):
    if isinstance(o, dict):
        if o.get("kind") == "restored" and isinstance(o.get("detail"), str): return o["detail"]
        for v in o.values():
            r = find(v)
            if r: return r
    if isinstance(o, list):
        for v in o:
            r = find(v)
            if r: return r
detail = find(inc)
assert detail, "no restored action"
restored = int(re.search(r"restored (\d+) file", detail).group(1))
assert len(finished) <= restored <= len(began), (detail, len(finished), len(began))
if creates or archive:
    m = re.search(r"removed (\d+) file", detail)
    assert m, "no count of removed files: " + detail
    if archive:
        assert int(m.group(1)) == 1, detail
    else:
        assert len(finished) <= int(m.group(1)) <= len(began), (detail, len(finished), len(began))
EOF2
}

# Armed, one attack shape, with a ransom note or relying on the encrypted-content test.
v_shape() {  # v_shape SHAPE [note]
  local shape=$1 note=() args
  args=$(shape_args "$shape") || { echo "unknown shape $shape" >&2; return 1; }
  [ "${2:-}" = note ] && note=(--note)
  # shellcheck disable=SC2086,SC2046
  scene_setup "${bins[@]}" --files 30 $(shape_create_args "$shape") && scene_start armed &&
    scene_launch $args "${note[@]}" --pace-ms 50 --linger-ms 30000 && scene_wait_ransim 40 || return 1
  check "vl-ransim dies by the kill (137)" eq "$RANSIM_RC" 137 &&
    check "one detection, acting" has_line "$SCENE/svc.log" "KILLING + ROLLING BACK" &&
    scene_wait_incident 15 &&
    check "the attacker and every worker are dead" no_ransim_left &&
    check "incident killed-and-restored" incident_is killed-and-restored &&
    check "every document byte-identical under its own name, nothing else left" documents_identical &&
    check "evidence holds every ciphertext" evidence_holds_ciphertexts &&
    check "incident counts match" incident_counts_match "$shape"
}

all_shapes=() more_shapes=()
for s in new-file rename-first fork exec mapped threads; do all_shapes+=("shape:$s" "shape:$s:note"); done
for s in hopper sibling archive atomic twins-in-place twins-new-file; do more_shapes+=("shape:$s:note"); done

variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(armed unarmed held no-note shadow-tool nineteen relaunch)
failed=0
[ "${variants[*]}" = shapes ] && variants=("${all_shapes[@]}")
[ "${variants[*]}" = more-shapes ] && variants=("${more_shapes[@]}")
for v in "${variants[@]}"; do
  if [[ $v == shape:* ]]; then
    IFS=: read -r _ shape note <<<"$v"
    call=(v_shape "$shape" "$note")
  else
    call=("v_${v//-/_}")
    declare -F "${call[0]}" >/dev/null || { echo "unknown variant $v" >&2; exit 2; }
  fi
  if "${call[@]}"; then echo "ok $v"; else echo "FAILED $v"; failed=1; fi
  scene_stop
done
exit "$failed"
