#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
#   setup.sh linux   the main job (scripts/run.sh): compilers, CMake, Ninja and the libraries the
#                    Linux programs use
#   setup.sh all     (the default) also everything the tests need: GoogleTest, Google Benchmark and
#                    the Unicode data for the Linux tests, clang for
#                    the fuzz targets, the mingw-w64 cross compiler with OpenSSL's libcrypto and
#                    GoogleTest cross-built into the cache folder, Wine with its prefix, and the
#                    virtual display and screenshot tools of the tray test
# Idempotent: a second run with nothing missing prints nothing and changes nothing.
set -euo pipefail

what=${1:-all}
case "$what" in
  linux|all) ;;
  *) echo "usage: setup.sh [linux|all]" >&2; exit 2 ;;
esac

CACHE="${VL_CACHE:-$HOME/.cache/vellacort}"
mkdir -p "$CACHE"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PKGS=(cmake ninja-build g++ python3 nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev)
# python3: the icon generator run by the build, the layer check and the scene scripts.
if [ "$what" = all ]; then
  # libclang-rt-dev: the sanitizer and libFuzzer runtimes the fuzz build links (clang alone
  # does not bring them).
  # libgmock-dev: the tests link GoogleTest's gmock (Debian ships it apart from libgtest-dev).
  # unicode-data: the Unicode Character Database that the checked-in lower-case table
  # (common/case_table.tbl, made by scripts/gen_case_table.py) is tested against.
  PKGS+=(googletest libgtest-dev libgmock-dev libbenchmark-dev unicode-data make perl clang libclang-rt-dev osslsigncode
         g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 dpkg-dev
         xvfb x11-apps xdotool)
  # xvfb: a virtual display for the tray under Wine; x11-apps: xwd, the screenshot of that
  # display (turned into PNG by scripts/xwd_to_png.py); xdotool: the click that opens the menu.
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The signature tests stamp with osslsigncode's own time-stamping authority (-TSA-certs, from
# osslsigncode 2.6 on); Debian 12 ships 2.5, bookworm-backports a later one.
if [ "$what" = all ] && ! osslsigncode --help 2>&1 | grep -q -- -TSA-certs; then
  backports=/etc/apt/sources.list.d/vellacort-backports.sources
  if [ ! -f "$backports" ]; then
    printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      | $SUDO tee "$backports" >/dev/null
  fi
  others=()
  for p in "${missing[@]}"; do [ "$p" = osslsigncode ] || others+=("$p"); done
  missing=("${others[@]}" osslsigncode/bookworm-backports)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "$what" = all ] || exit 0

# OpenSSL libcrypto cross-built for mingw-w64 from Debian's source package.
OSSL_PREFIX="$CACHE/openssl-mingw"
if [ ! -f "$OSSL_PREFIX/lib/libcrypto.a" ]; then
  echo "setup: building OpenSSL libcrypto for mingw-w64"
  work="$CACHE/openssl-src"
  rm -rf "$work"; mkdir -p "$work"
  srclist=/etc/apt/sources.list.d/vellacort-src.sources
  if [ ! -f "$srclist" ]; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      | $SUDO tee "$srclist" >/dev/null
    $SUDO apt-get update -qq >/dev/null
  fi
  # apt-get source can fail at the unpack step even though the tarball arrived: check the tarball.
  (cd "$work" && apt-get source --download-only -qq openssl >/dev/null 2>&1) || true
  tarball=$(ls "$work"/openssl_*.orig.tar.* 2>/dev/null | head -n1 || true)
  if [ -z "$tarball" ]; then echo "setup: could not download the OpenSSL source package" >&2; exit 1; fi
  mkdir -p "$work/src"
  tar -xf "$tarball" -C "$work/src" --strip-components=1
  (cd "$work/src" &&
   ./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
      --prefix="$OSSL_PREFIX" --libdir=lib >/dev/null &&
   make -j"$(nproc)" build_libs >/dev/null 2>&1 &&
   mkdir -p "$OSSL_PREFIX/lib" "$OSSL_PREFIX/include" &&
   cp libcrypto.a "$OSSL_PREFIX/lib/" &&
   cp -r include/openssl "$OSSL_PREFIX/include/")
  rm -rf "$work"
fi

# GoogleTest cross-built for mingw-w64 from Debian's googletest sources.
GT_PREFIX="$CACHE/gtest-mingw"
if [ ! -f "$GT_PREFIX/lib/libgtest.a" ]; then
  echo "setup: building GoogleTest for mingw-w64"
  here="$(cd "$(dirname "$0")/.." && pwd)"
  bdir="$CACHE/gtest-build"
  rm -rf "$bdir"
  cmake -S /usr/src/googletest -B "$bdir" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GT_PREFIX" -Dgtest_disable_pthreads=OFF \
    -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$bdir" -j"$(nproc)" >/dev/null
  cmake --install "$bdir" >/dev/null
  rm -rf "$bdir"
fi

# Header-only libraries for the mingw build: a folder holding only links to them, so the
# cross compiler never searches the Linux include folder.
XINC="$CACHE/mingw-include"
if [ ! -e "$XINC/nlohmann" ] || [ ! -e "$XINC/fmt" ]; then
  mkdir -p "$XINC"
  ln -sfn /usr/include/nlohmann "$XINC/nlohmann"
  ln -sfn /usr/include/fmt "$XINC/fmt"
fi

# A Wine prefix reporting Windows 10, made once.
export WINEPREFIX="$CACHE/wineprefix" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "setup: creating the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  wine winecfg /v win10 >/dev/null 2>&1 || true
  wineserver -w || true
fi
