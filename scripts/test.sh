#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   Linux (normal, ASan+UBSan, ThreadSanitizer for the threaded tests), the libFuzzer
#   targets for a short fixed time each, and the Windows cross-build with the portable tests
#   under Wine. Exits non-zero on the first failure.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
CACHE="${VL_CACHE:-$HOME/.cache/vellacort}"
export VL_CACHE="$CACHE"

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

step "setup"
bash scripts/setup.sh

configure() {  # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -DVL_CACHE="$CACHE" "$@" >/dev/null
}

build() {  # folder, extra build arguments...: prints the compiler's warnings, fails on errors
  local dir=$1; shift
  local log="$dir/build.log"
  if ! cmake --build "$dir" -j"$jobs" "$@" >"$log" 2>&1; then
    grep -E 'error|Error' "$log" | head -n 40; return 1
  fi
  grep -E 'warning:' "$log" | sort -u | head -n 20 || true
}

step "include layers"
python3 scripts/check_layers.py

step "linux build"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build
step "linux tests"
(cd build && ctest --timeout 300 -j"$jobs" --output-on-failure | tail -n 25)

step "asan+ubsan build"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON
build build-asan
step "asan+ubsan tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --timeout 300 -j"$jobs" --output-on-failure | tail -n 25)

step "thread-sanitizer build (threaded tests only)"
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TSAN=ON
build build-tsan --target tsan_tests
step "thread-sanitizer tests"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --timeout 300 -j"$jobs" -L threads --no-tests=ignore \
  --output-on-failure | tail -n 25)

step "fuzz build (clang, libFuzzer, ASan+UBSan)"
CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_FUZZ=ON
build build-fuzz --target fuzzers
step "fuzzing, ${FUZZ_SECONDS}s per target"
shopt -s nullglob
fuzz_one() {  # runs one target for FUZZ_SECONDS on its corpus and seeds
  local f=$1 name; name=$(basename "$f")
  local corpus="build-fuzz/corpus/$name"; mkdir -p "$corpus"
  local seeds=(); [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds=("fuzz/seeds/${name#fuzz_}")
  "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    "$corpus" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1
}
pids=(); names=()
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  fuzz_one "$f" & pids+=($!); names+=("$(basename "$f")")
done
fuzz_failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "$name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "build-fuzz/$name.log" | tail -n1)"
  else
    tail -n 40 "build-fuzz/$name.log"; echo "FAIL: $name"; fuzz_failed=1
  fi
done
[ "$fuzz_failed" = 0 ]

step "windows cross-build"
configure build-win -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DVL_HOST_HTTPS_SERVER="$here/build/tools/https-test-server/vl-https-test-server"
build build-win
step "portable tests under wine"
export WINEPREFIX="$CACHE/wineprefix" WINEDEBUG=-all
# One persistent Wine server for every Wine run below, started in the foreground: wineserver
# returns once it accepts connections (2 when a server for this prefix already runs). Started in
# the background it can lose the race to the next wine command, whose own server (Debian's
# wrapper starts every server with -p0) ends with its last client, so that every later run
# starts and stops a server of its own.
wineserver -p >/dev/null 2>&1 </dev/null || true
# Start Wine's own background services now, away from ctest's output pipes: a service that
# inherits a test's pipe would keep ctest waiting for it to close.
wine cmd /c ver >/dev/null 2>&1 </dev/null || true
(cd build-win && ctest --timeout 300 -j"$jobs" --output-on-failure | tail -n 25)
bash vlsvc/tests/cli_test.sh wine build-win/vlsvc/vlsvc.exe
step "the Windows service under Wine's service manager"
bash vlsvc/tests/service_wine_test.sh build-win/vlsvc/vlsvc.exe
step "tray under wine on a virtual display"
bash vltray/tests/tray_wine_test.sh build-win/vltray/win/vltray.exe build-win/vltray/screens
wineserver -k >/dev/null 2>&1 || true

step "all tests passed"
