#!/usr/bin/env bash
# The Windows service under Wine's service manager: `vlsvc.exe install` registers it, `sc start`
# starts it, its status file says "no-driver" (Wine has no minifilter), `sc stop` stops it, its
# log holds the start banner and the stop line, and `vlsvc.exe uninstall` removes it.
# Usage: service_wine_test.sh <vlsvc.exe>   (WINEPREFIX set, a `wineserver -p` running)
set -u
exe=$1
fail=0
say() { printf 'service_wine_test: %s\n' "$*"; }
check() { if ! eval "$1"; then say "FAIL: $2"; fail=1; fi; }
sc() { wine sc "$@" 2>/dev/null </dev/null | tr -d '\r'; }
state() { sc query vlsvc | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }

drive_c="${WINEPREFIX:?WINEPREFIX is not set}/drive_c"
log="$drive_c/ProgramData/Vellacort/vlsvc.log"
# The status file follows the service's ProgramData, which Wine may point elsewhere.
statuses=("$drive_c/ProgramData/Vellacort/status.json" "$drive_c/users/Public/Vellacort/status.json")

cleanup() { sc stop vlsvc >/dev/null; sleep 1; sc delete vlsvc >/dev/null; }
cleanup
trap cleanup EXIT
rm -f "$log" "$log.1" "${statuses[@]}"

run() { out=$(wine "$exe" "$@" 2>&1 </dev/null); code=$?; out=$(tr -d '\r' <<<"$out"); }
run install
check '[ "$code" = 0 ]' "install exited with $code: $out"
check '[[ "$out" == *"installed. start now with: sc.exe start vlsvc"* ]]' "install output: $out"
image=$(wine reg query 'HKLM\System\CurrentControlSet\Services\vlsvc' /v ImagePath 2>/dev/null | tr -d '\r')
check '[[ "$image" == *"vlsvc.exe\" --service"* ]]' "the registered command line: $image"
run install  # a second time: ten create attempts, then the hint
check '[ "$code" = 1 ] && [[ "$out" == *"(already installed? run \`vlsvc uninstall\` first"* ]]' "second install: $code $out"

sc start vlsvc >/dev/null
seen=""
for _ in $(seq 1 300); do
  for f in "${statuses[@]}"; do
    if [ -f "$f" ] && grep -q '"state": "no-driver"' "$f"; then seen=$f; break 2; fi
  done
  sleep 0.1
done
check '[ -n "$seen" ]' "no status file saying no-driver (log: $(cat "$log" 2>/dev/null))"
[ -n "$seen" ] && check 'grep -q "\"mode\": \"armed\"" "$seen"' "status mode: $(cat "$seen")"
check '[ "$(state)" = RUNNING ]' "service state before stop: $(state)"

sc stop vlsvc >/dev/null
stopped=""
for _ in $(seq 1 200); do
  if [ "$(state)" = STOPPED ]; then stopped=1; break; fi
  sleep 0.1
done
check '[ -n "$stopped" ]' "the service did not stop: $(state)"
check 'grep -q "^=== vlsvc service start [0-9-]* [0-9:]* ===" "$log"' "no banner in the log: $(cat "$log" 2>/dev/null)"
check 'grep -qx "service stop requested" <(tr -d "\r" < "$log")' "no stop line in the log: $(cat "$log" 2>/dev/null)"
check 'grep -q "^filter port not available" "$log"' "the run loop did not wait for the driver: $(cat "$log" 2>/dev/null)"

run uninstall
check '[ "$code" = 0 ] && [[ "$out" == *"service removed."* ]]' "uninstall exited with $code: $out"
trap - EXIT
[ "$fail" = 0 ] && say "ok"
exit $fail
