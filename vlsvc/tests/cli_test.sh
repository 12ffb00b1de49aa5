#!/usr/bin/env bash
# Runs the built program (optionally through an emulator such as wine) on malformed commands
# and checks the usage line and exit code.
set -u
prog=("$@")
fail=0
check() {
  local want_code=$1 want_err=$2; shift 2
  local err code
  err=$("${prog[@]}" "$@" 2>&1 >/dev/null | tr -d '\r')
  code=$?
  code=$("${prog[@]}" "$@" >/dev/null 2>&1; echo $?)
  if [ "$code" != "$want_code" ] || [ "$err" != "$want_err" ]; then
    echo "FAIL: $* -> code $code, stderr '$err' (want $want_code, '$want_err')"
    fail=1
  fi
}
check 2 "usage: vlsvc set-arm <on|off>" set-arm ON
check 2 "usage: vlsvc kill-tree <pid> [--apply]" kill-tree -5
check 2 "usage: vlsvc restore <journal-dir> [--apply]" restore --apply
check 2 "usage: vlsvc add-suspect <pid>" add-suspect 4294967296
exit $fail
