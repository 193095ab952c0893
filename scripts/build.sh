#!/usr/bin/env bash
# build.sh [BUILD_DIR] [extra cmake args...] [--target T...]: configures and
# builds with Ninja, using ccache when present (its cache lives outside the
# clone). Arguments from --target on go to the build step, not to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavri-ccache}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake_args=()
build_args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ]; then build_args=("$@"); break; fi
  cmake_args+=("$1"); shift
done
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "${cmake_args[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${build_args[@]}"
