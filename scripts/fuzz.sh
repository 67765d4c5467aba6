#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan and UBSan) into build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60) on a copy of its seed corpus in fuzz/corpus/<target>/; 0 replays
# the corpus once and searches no further.
#   scripts/fuzz.sh [target...]      all targets when none are named
# Exits non-zero when a target crashes; the input is kept in the printed folder.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds="${FUZZ_SECONDS:-60}"
case "$seconds" in
  '' | *[!0-9]*) Die "FUZZ_SECONDS must be a whole number of seconds, not '$seconds'" ;;
esac
# libFuzzer reads -max_total_time=0 as "no limit": a replay is asked for with -runs=0.
if [ "$seconds" -eq 0 ]; then
  budget=(-runs=0)
else
  budget=(-max_total_time="$seconds")
fi
build_dir="$ROOT/build-fuzz"

"$ROOT/scripts/deps.sh"

if [ ! -f "$build_dir/build.ninja" ] || ! grep -qx "TARVO_FUZZ:BOOL=ON" "$build_dir/CMakeCache.txt" ||
  ! grep -qx "TARVO_WERROR:BOOL=ON" "$build_dir/CMakeCache.txt"; then
  Say "configuring $build_dir"
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DTARVO_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_WERROR=ON >/dev/null
fi

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in "$ROOT"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-fuzz.XXXXXX")"
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus" "$work/$target/crashes"
  [ -d "$ROOT/fuzz/corpus/$target" ] && cp -R "$ROOT/fuzz/corpus/$target/." "$work/$target/corpus/"
  if [ "$seconds" -eq 0 ]; then
    Say "replaying the corpus of $target"
  else
    Say "fuzzing $target for ${seconds}s"
  fi
  if ! "$build_dir/$target" "${budget[@]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$target/crashes/" \
    "$work/$target/corpus" >"$work/$target/log" 2>&1; then
    failed+=("$target")
    grep -E "property failed|ERROR|SUMMARY|runtime error|Test unit written" "$work/$target/log" >&2 || true
    Say "$target failed: log and input in $work/$target"
  else
    grep -E "^stat::number_of_executed_units" "$work/$target/log" | sed "s/^/  $target /" >&2 || true
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ "${#failed[@]}" -gt 0 ]; then
  Die "fuzz targets that crashed: ${failed[*]}"
fi
rm -rf "$work"
Say "fuzzing passed"
