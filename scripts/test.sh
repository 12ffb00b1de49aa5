#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   Linux (normal, ASan+UBSan, ThreadSanitizer for the threaded tests), the libFuzzer
#   targets for a short fixed time each, and the Windows cross-build with the portable tests
#   under Wine, the service under Wine's service manager and the tray on a virtual display.
# The builds run one after the other, each at every processor: the sanitizer configuration, the
# normal one, the Windows programs (once what they need is installed, which goes on beside the
# first builds, mostly waiting on downloads), then the two small ones together: ThreadSanitizer
# (its threaded tests only) and the fuzz targets. Each configuration's tests start as soon as its
# build is done and run beside the next builds; the fuzz targets run for a fixed time each. The
# end-to-end ransomware scenes (ctest label e2e) of the two Linux configurations take turns, since
# each watches the whole machine (every process start, every file system) and two at once would
# each see the other's attack. The sanitizer and fuzz folders are built with clang, the normal one
# with GCC (as the Windows programs): clang compiles the sanitizer builds in about half of GCC's
# processor time. Exits non-zero when any build or test failed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
jobs=$(nproc)
# Builds one at a time: two builds at once (an earlier layout, with the second at half the
# processors) kept some 12 compilers on 8 processors besides the tests, and each build then took
# 1.4 to 1.7 times the processor time it takes alone. The Windows setup's own builds, which run
# beside them, take half the processors.
half=$(( (jobs + 1) / 2 ))
# The fuzz targets run for a fixed time each, on all processors but one. A fuzz target that shares
# its processor makes far fewer runs than its share of the time: on 8 idle processors the 13
# targets all at once made a fifth of the runs each (of seven at once), and seven beside four busy
# processes a quarter.
fuzz_jobs=$(( jobs > 1 ? jobs - 1 : 1 ))
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
CACHE="${VL_CACHE:-$HOME/.cache/vellacort}"
export VL_CACHE="$CACHE"
# shellcheck source=build_dir.sh
. scripts/build_dir.sh

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

step "setup of the Linux builds (the Windows part is installed beside the builds)"
bash scripts/setup.sh linux-tests

step "include layers"
python3 scripts/check_layers.py

step "configure the Linux folders"
# The four folders at once (each spends most of its time waiting on compiler checks); any failure
# ends the script. Each target's sources are compiled a few at a time as one unit (unity build):
# the headers every source includes (the standard library, fmt, JSON, GoogleTest) are read and
# their templates compiled once per unit instead of once per source.
# The Linux folders link with lld: the sanitizer folder spent about a sixth of its build linking
# with the system's default linker, a tenth less with lld.
configs=()
unity=-DCMAKE_UNITY_BUILD=ON
lld=-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
configure build $unity $lld -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_LINE_TABLES=ON -DBUILD_TESTING=ON -DVL_BENCH=ON &
configs+=($!)
CC=clang CXX=clang++ configure build-asan $unity $lld -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON & configs+=($!)
CC=clang CXX=clang++ configure build-tsan $unity $lld -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TSAN=ON & configs+=($!)
CC=clang CXX=clang++ configure build-fuzz $unity $lld -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_FUZZ=ON & configs+=($!)
for c in "${configs[@]}"; do wait "$c"; done

# Every task writes build/test-logs/<task>.log and, when it ends, <task>.rc holding its exit code.
logs="$here/build/test-logs"
rm -rf "$logs"; mkdir -p "$logs"

# task <name> <command...>: runs the command in the background, its output into its log; the
# log ends with the task's wall time and the processor time of everything it started.
task() {
  local name=$1; shift
  (
    set +e
    start=$(date +%s)
    echo "--- $name: started $(date +%T)"
    "$@"
    rc=$?
    # `times` in this shell itself (in a command substitution it would count the substitution's
    # own children, none): its second line is the processor time of everything the task waited for.
    times >"$logs/$name.times"
    local cpu; cpu=$(tail -n1 "$logs/$name.times"); rm -f "$logs/$name.times"
    printf -- '--- %s: %s after %ss (processor time of its programs: %s user, %s system)\n' \
      "$name" "$([ $rc = 0 ] && echo passed || echo "FAILED ($rc)")" "$(( $(date +%s) - start ))" \
      "${cpu%% *}" "${cpu##* }"
    echo "$rc" >"$logs/$name.rc"
    exit "$rc"
  ) >"$logs/$name.log" 2>&1 &
}

build() {  # folder, extra build arguments...: prints the compiler's warnings, fails on errors
  local dir=$1; shift
  local log="$dir/build.log"
  if ! cmake --build "$dir" -j"$jobs" "$@" >"$log" 2>&1; then
    grep -E 'error|Error|FAILED' "$log" | head -n 40; return 1
  fi
  grep -E 'warning:' "$log" | sort -u | head -n 20 || true
}

ctests() {  # folder, [environment...] ctest arguments...: a ctest run in the folder, its report's end
  local dir=$1; shift
  (cd "$dir" && env "$@" --output-on-failure | tail -n 25)
}

# A Linux configuration's tests. The ransomware scenes (label e2e) watch the whole machine: their
# service sees every process start (the process connector) and every file system (fanotify), so
# the scenes of two configurations at once would each see the other's attack processes and
# writes. They take turns across configurations (a lock on a file, machine-watch.lock) and run
# beside the rest of the configuration's tests, which watch only folders of their own.
# The scenes' ctest runs from a folder of its own (<folder>/e2e, naming the build folder's
# tests), so that the two ctest runs keep apart logs.
linux_tests() {  # folder, environment and ctest arguments...
  local dir=$1; shift
  local rc=0 scenes
  mkdir -p "$dir/e2e"
  echo "subdirs(\"$here/$dir\")" >"$dir/e2e/CTestTestfile.cmake"
  (
    flock 9
    cd "$dir/e2e" && env "$@" -L e2e --no-tests=ignore --output-on-failure >tests.log 2>&1
  ) 9>"$logs/machine-watch.lock" &
  scenes=$!
  ctests "$dir" "$@" -LE e2e || rc=1
  wait "$scenes" || rc=1
  echo "== the end-to-end scenes"
  tail -n 12 "$dir/e2e/tests.log"
  return "$rc"
}

fuzz() {  # runs each target for FUZZ_SECONDS, fuzz_jobs at a time
  shopt -s nullglob
  local pids=() names=() f failed=0 i name
  fuzz_one() {
    local f=$1 name; name=$(basename "$f")
    local corpus="build-fuzz/corpus/$name"; mkdir -p "$corpus"
    local seeds=(); [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds=("fuzz/seeds/${name#fuzz_}")
    "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1
  }
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$fuzz_jobs" ]; do sleep 1; done
    fuzz_one "$f" & pids+=($!); names+=("$(basename "$f")")
  done
  for i in "${!pids[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
      echo "$name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "build-fuzz/$name.log" | tail -n1)"
    else
      tail -n 40 "build-fuzz/$name.log"; echo "FAIL: $name"; failed=1
    fi
  done
  [ "$failed" = 0 ]
}

wine_tests() {
  export WINEPREFIX="$CACHE/wineprefix" WINEDEBUG=-all
  # The Windows HTTPS tests talk to the Linux build's test server.
  while [ ! -e "$logs/https-server-build.rc" ]; do sleep 1; done
  [ "$(cat "$logs/https-server-build.rc")" = 0 ] || { echo "no Linux build of the test server"; return 1; }
  # One persistent Wine server for every Wine run below, started in the foreground: wineserver
  # returns once it accepts connections (2 when a server for this prefix already runs). Started in
  # the background it can lose the race to the next wine command, whose own server (Debian's
  # wrapper starts every server with -p0) ends with its last client, so that every later run
  # starts and stops a server of its own.
  wineserver -p >/dev/null 2>&1 </dev/null || true
  # Start Wine's own background services now, away from ctest's output pipes: a service that
  # inherits a test's pipe would keep ctest waiting for it to close.
  wine cmd /c ver >/dev/null 2>&1 </dev/null || true
  local rc=0
  ctests build-win ctest --timeout 300 -j"$jobs" || rc=1
  bash vlsvc/tests/cli_test.sh wine build-win/vlsvc/vlsvc.exe || rc=1
  echo "== the Windows service under Wine's service manager"
  bash vlsvc/tests/service_wine_test.sh build-win/vlsvc/vlsvc.exe || rc=1
  echo "== tray under wine on a virtual display"
  bash vltray/tests/tray_wine_test.sh build-win/vltray/win/vltray.exe build-win/vltray/screens || rc=1
  wineserver -k >/dev/null 2>&1 || true
  return "$rc"
}

windows_configure() {
  VL_SETUP_JOBS=$half bash scripts/setup.sh windows &&
    configure build-win $unity -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DVL_HOST_HTTPS_SERVER="$here/build/tools/https-test-server/vl-https-test-server"
}

# The builds in turn, each configuration's tests started beside the next build. A failed build
# skips its own tests; the builds go on.
builds() {
  task windows-setup windows_configure
  local setup=$!
  # First the HTTPS test server the Windows tests talk to (a few sources of the normal folder).
  task https-server-build build build --target vl-https-test-server
  wait $!
  task asan-build build build-asan
  wait $! && task asan-tests linux_tests build-asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --timeout 300 -j"$jobs"
  task linux-build build build
  wait $! && task linux-tests linux_tests build ctest --timeout 300 -j"$jobs"
  # The Windows programs next when their setup is done, else after the last two builds.
  if [ -e "$logs/windows-setup.rc" ]; then
    windows_build_and_tests "$setup"
    last_builds
  else
    last_builds
    windows_build_and_tests "$setup"
  fi
  wait
}

# The ThreadSanitizer and fuzz builds at once: each is small and ends in a few long units and
# links that leave most processors idle (alone they kept 5 or 6 of 8 busy). The fuzz targets start
# once both builds are done, beside the last tests. Returns when these started.
last_builds() {
  task tsan-build build build-tsan --target tsan_tests
  local tsan=$!
  task fuzz-build build build-fuzz --target fuzzers
  local fuzz=$!
  # Only the threaded tests here, none of them a scene: no turn to wait for.
  wait "$tsan" && task tsan-tests ctests build-tsan TSAN_OPTIONS=halt_on_error=1 \
    ctest --timeout 300 -j"$jobs" -L threads --no-tests=ignore
  wait "$fuzz" && task fuzzing fuzz
  return 0
}

windows_build_and_tests() {  # the Windows setup's process
  if wait "$1"; then
    task windows-build build build-win
    wait $! && task windows-tests wine_tests
  fi
  return 0
}

step "builds and tests (logs in $logs)"
builds &
all=$!
# Report each task as it ends, in the order they end.
shown=()
while :; do
  running=0
  kill -0 "$all" 2>/dev/null && running=1
  for rc in "$logs"/*.rc; do
    [ -e "$rc" ] || continue
    name=$(basename "$rc" .rc)
    [[ " ${shown[*]} " == *" $name "* ]] && continue
    shown+=("$name")
    step "$name"
    cat "$logs/$name.log"
  done
  [ "$running" = 1 ] || break
  sleep 1
done
wait "$all" || true

failed=()
for t in https-server-build asan-build asan-tests linux-build linux-tests windows-setup fuzz-build fuzzing \
         windows-build windows-tests tsan-build tsan-tests; do
  [ "$(cat "$logs/$t.rc" 2>/dev/null)" = 0 ] || failed+=("$t")
done
if [ ${#failed[@]} -gt 0 ]; then
  step "FAILED: ${failed[*]}"
  exit 1
fi
step "all tests passed"
