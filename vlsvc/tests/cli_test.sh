#!/usr/bin/env bash
# Runs the built program (optionally through an emulator such as wine) on malformed commands
# and checks the usage line and exit code. Each case is ONE run: its exit code, standard output
# and standard error are captured together (into files, so no pipe can close under the program)
# and all three are shown when any of them is not as expected.
set -u
prog=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
check() {
  local want_code=$1 want_err=$2; shift 2
  local code out err
  "${prog[@]}" "$@" </dev/null >"$scratch/out" 2>"$scratch/err"
  code=$?
  out=$(tr -d '\r' <"$scratch/out")
  err=$(tr -d '\r' <"$scratch/err")
  if [ "$code" != "$want_code" ] || [ -n "$out" ] || [ "$err" != "$want_err" ]; then
    printf 'FAIL: %s\n  exit code: %s (want %s)\n  stdout: %q (want nothing)\n  stderr: %q (want %q)\n' \
      "$*" "$code" "$want_code" "$out" "$err" "$want_err"
    fail=1
  fi
}
check 2 "usage: vlsvc set-arm <on|off>" set-arm ON
check 2 "usage: vlsvc kill-tree <pid> [--apply]" kill-tree -5
check 2 "usage: vlsvc restore <journal-dir> [--apply]" restore --apply
check 2 "usage: vlsvc add-suspect <pid>" add-suspect 4294967296
exit $fail
