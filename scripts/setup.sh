#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
#   setup.sh linux         the main job (scripts/run.sh): compilers, CMake, Ninja and the libraries
#                          the Linux programs use
#   setup.sh linux-tests   also what the Linux tests need: GoogleTest, Google Benchmark, the Unicode
#                          data, osslsigncode, and clang for the fuzz targets
#   setup.sh windows       what the Windows build and its tests need: the mingw-w64 cross compiler
#                          with OpenSSL's libcrypto and GoogleTest cross-built into the cache folder,
#                          Wine with its prefix, and the virtual display and screenshot tools of the
#                          tray test
#   setup.sh all           (the default) both of the last two
# test.sh runs linux-tests first and windows beside the Linux builds.
# Idempotent: a second run with nothing missing prints nothing and changes nothing.
set -euo pipefail

what=${1:-all}
case "$what" in
  linux|linux-tests|windows|all) ;;
  *) echo "usage: setup.sh [linux|linux-tests|windows|all]" >&2; exit 2 ;;
esac
linux=0 tests=0 windows=0
case "$what" in
  linux) linux=1 ;;
  linux-tests) linux=1 tests=1 ;;
  windows) windows=1 ;;
  all) linux=1 tests=1 windows=1 ;;
esac

CACHE="${VL_CACHE:-$HOME/.cache/vellacort}"
mkdir -p "$CACHE"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PKGS=()
# python3: the icon generator run by the build, the layer check and the scene scripts.
if [ $linux = 1 ]; then
  PKGS+=(cmake ninja-build g++ python3 nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev)
fi
if [ $tests = 1 ]; then
  # libclang-rt-dev: the sanitizer and libFuzzer runtimes the fuzz build links (clang alone
  # does not bring them).
  # libgmock-dev: the tests link GoogleTest's gmock (Debian ships it apart from libgtest-dev).
  # unicode-data: the Unicode Character Database that the checked-in lower-case table
  # (common/case_table.tbl, made by scripts/gen_case_table.py) is tested against.
  # lld: the linker of the test folders (test.sh), faster than the system's default one at
  # linking dozens of test programs with their debug lines and sanitizer runtimes.
  PKGS+=(googletest libgtest-dev libgmock-dev libbenchmark-dev unicode-data clang libclang-rt-dev lld osslsigncode)
fi
if [ $windows = 1 ]; then
  # googletest: the sources cross-built below; nlohmann-json3-dev, libfmt-dev: the header-only
  # libraries the cross build reads; make, perl, dpkg-dev: OpenSSL's source package and its build.
  # xvfb: a virtual display for the tray under Wine; x11-apps: xwd, the screenshot of that
  # display (turned into PNG by scripts/xwd_to_png.py); xdotool: the click that opens the menu.
  PKGS+=(cmake ninja-build nlohmann-json3-dev libfmt-dev googletest make perl dpkg-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64
         xvfb x11-apps xdotool)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
update=0  # 1: apt's lists must be read anew (a source added, or packages to install)
add_source() {  # file, text: a source list of ours, written once
  [ -f "$1" ] && return 0
  printf '%b' "$2" | $SUDO tee "$1" >/dev/null
  update=1
}
debian='URIs: http://deb.debian.org/debian\n'
keyring='Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
# The signature tests stamp with osslsigncode's own time-stamping authority (-TSA-certs, from
# osslsigncode 2.6 on); Debian 12 ships 2.5, bookworm-backports a later one.
if [ $tests = 1 ] && ! osslsigncode --help 2>&1 | grep -q -- -TSA-certs; then
  add_source /etc/apt/sources.list.d/vellacort-backports.sources \
    "Types: deb\n${debian}Suites: bookworm-backports\nComponents: main\n${keyring}"
  others=()
  for p in "${missing[@]}"; do [ "$p" = osslsigncode ] || others+=("$p"); done
  missing=("${others[@]}" osslsigncode/bookworm-backports)
fi
# OpenSSL for mingw-w64 is built from Debian's source package.
OSSL_PREFIX="$CACHE/openssl-mingw"
if [ $windows = 1 ] && [ ! -f "$OSSL_PREFIX/lib/libcrypto.a" ]; then
  add_source /etc/apt/sources.list.d/vellacort-src.sources \
    "Types: deb-src\n${debian}Suites: bookworm bookworm-updates\nComponents: main\n${keyring}\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\n${keyring}"
fi
[ ${#missing[@]} -gt 0 ] && update=1
if [ $update = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ $windows = 1 ] || exit 0

# The three below are made at once: each uses a few processors at most for most of its time.
# VL_SETUP_JOBS: the processors each build may use (all of them unless said; test.sh gives half,
# the other half building the Linux folders).
setup_jobs=${VL_SETUP_JOBS:-$(nproc)}

# OpenSSL's libcrypto (the only library of it the programs use), cross-built for mingw-w64, with
# what the Windows programs and tests use (EVP digests, SHA-2, Ed25519, Base64) and without the
# protocols, algorithms and transports nothing of ours calls: a fifth less to compile.
OSSL_UNUSED=(no-engine no-comp no-ocsp no-cms no-ts no-cmp no-ct no-srp no-idea no-mdc2 no-rc2 no-rc4 no-rc5
  no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-cast no-bf no-md4 no-rmd160 no-siphash
  no-gost no-ec2m no-scrypt no-ui-console no-legacy no-dtls no-ssl3 no-srtp no-psk no-nextprotoneg
  no-des no-dh no-dsa no-chacha no-poly1305 no-blake2 no-ocb no-siv no-cmac no-sock no-async no-rfc3779
  no-ssl-trace no-multiblock no-autoload-config)
openssl_mingw() {
  [ -f "$OSSL_PREFIX/lib/libcrypto.a" ] && return 0
  echo "setup: building OpenSSL libcrypto for mingw-w64"
  local work="$CACHE/openssl-src"
  rm -rf "$work"; mkdir -p "$work"
  # apt-get source can fail at the unpack step even though the tarball arrived: check the tarball.
  (cd "$work" && apt-get source --download-only -qq openssl >/dev/null 2>&1) || true
  local tarball; tarball=$(ls "$work"/openssl_*.orig.tar.* 2>/dev/null | head -n1 || true)
  if [ -z "$tarball" ]; then echo "setup: could not download the OpenSSL source package" >&2; return 1; fi
  mkdir -p "$work/src"
  tar -xf "$tarball" -C "$work/src" --strip-components=1
  (cd "$work/src" &&
   ./Configure mingw64 no-shared no-tests "${OSSL_UNUSED[@]}" --cross-compile-prefix=x86_64-w64-mingw32- \
      --prefix="$OSSL_PREFIX" --libdir=lib >/dev/null &&
   make build_generated >/dev/null 2>&1 &&
   make -j"$setup_jobs" libcrypto.a >/dev/null 2>&1 &&
   mkdir -p "$OSSL_PREFIX/lib" "$OSSL_PREFIX/include" &&
   cp -r include/openssl "$OSSL_PREFIX/include/" &&
   cp libcrypto.a "$OSSL_PREFIX/lib/") || { echo "setup: the OpenSSL build failed" >&2; return 1; }
  rm -rf "$work"
}

# GoogleTest cross-built for mingw-w64 from Debian's googletest sources.
GT_PREFIX="$CACHE/gtest-mingw"
gtest_mingw() {
  [ -f "$GT_PREFIX/lib/libgtest.a" ] && return 0
  echo "setup: building GoogleTest for mingw-w64"
  local here; here="$(cd "$(dirname "$0")/.." && pwd)"
  local bdir="$CACHE/gtest-build"
  rm -rf "$bdir"
  cmake -S /usr/src/googletest -B "$bdir" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GT_PREFIX" -Dgtest_disable_pthreads=OFF \
    -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$bdir" -j"$setup_jobs" >/dev/null
  cmake --install "$bdir" >/dev/null
  rm -rf "$bdir"
}

# A Wine prefix reporting Windows 10.
wine_prefix() {
  export WINEPREFIX="$CACHE/wineprefix" WINEDEBUG=-all
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  echo "setup: creating the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  wine winecfg /v win10 >/dev/null 2>&1 || true
  wineserver -w || true
}

pids=()
openssl_mingw & pids+=($!)
gtest_mingw & pids+=($!)
wine_prefix & pids+=($!)
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done

# Header-only libraries for the mingw build: a folder holding only links to them, so the
# cross compiler never searches the Linux include folder.
XINC="$CACHE/mingw-include"
if [ ! -e "$XINC/nlohmann" ] || [ ! -e "$XINC/fmt" ]; then
  mkdir -p "$XINC"
  ln -sfn /usr/include/nlohmann "$XINC/nlohmann"
  ln -sfn /usr/include/fmt "$XINC/fmt"
fi
exit "$failed"
