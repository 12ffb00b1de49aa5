# Sourced by run.sh and test.sh: configures a build folder with Ninja.
#   configure <folder> [cmake arguments...]
# A folder made earlier with another generator is configured anew (CMake keeps the generator
# of a folder's first configuration).
configure() {
  local dir=$1; shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S . -B "$dir" -G Ninja -DVL_CACHE="${VL_CACHE:-$HOME/.cache/vellacort}" "$@" >/dev/null
}
