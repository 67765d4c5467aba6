#!/usr/bin/env bash
# Builds the server, tools and tests.
#   scripts/build.sh              RelWithDebInfo into build/, warnings as errors
#   scripts/build.sh --sanitize   the same with AddressSanitizer/UBSan into build-asan/
# BUILD_JOBS bounds the parallel compiles (default: one per CPU).
# Further arguments are build targets. Configures only when the build folder is new or was
# configured differently; Ninja re-runs CMake by itself when CMakeLists.txt changes.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build_dir="$ROOT/build"
sanitize=OFF
if [ "${1:-}" = --sanitize ]; then
  build_dir="$ROOT/build-asan"
  sanitize=ON
  shift
fi

cache="$build_dir/CMakeCache.txt"
if [ ! -f "$build_dir/build.ninja" ] ||
  ! grep -qx "TARVO_SANITIZE:BOOL=$sanitize" "$cache" ||
  ! grep -qx "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo" "$cache" ||
  ! grep -qx "TARVO_WERROR:BOOL=ON" "$cache" ||
  ! grep -qE "^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]+=ccache$" "$cache"; then
  Say "configuring $build_dir"
  cmake -S "$ROOT" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DTARVO_SANITIZE="$sanitize" \
    -DTARVO_BUILD_TESTS=ON \
    -DTARVO_WERROR=ON
fi

targets=()
[ "$#" -gt 0 ] && targets=(--target "$@")
cmake --build "$build_dir" -j"${BUILD_JOBS:-$(nproc)}" "${targets[@]}"
