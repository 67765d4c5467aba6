#!/usr/bin/env bash
# Installs what is missing, builds, then runs the whole test suite against a throw-away
# PostgreSQL cluster (pg_virtualenv) that holds db/schema.sql and the seed data.
#   scripts/test.sh [--sanitize] [-- extra ctest arguments]
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Percent-encodes a text for use inside a URL.
UrlEncode() {
  local LC_ALL=C text="$1" out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c="${text:i:1}"
    case "$c" in
      [A-Za-z0-9._~-]) out+="$c" ;;
      *) out+="$(printf '%%%02X' "'$c")" ;;
    esac
  done
  printf '%s' "$out"
}

# Runs inside pg_virtualenv, which has set PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE.
Inside() {
  local build_dir="$1"
  shift
  psql -X -v ON_ERROR_STOP=1 -q -f "$ROOT/db/schema.sql"
  local LC_ALL=C seed seeds
  shopt -s nullglob
  seeds=("$ROOT"/db/seed/*.sql)
  shopt -u nullglob
  # A seed loads without a warning from the server: one (a transaction inside another,
  # say) fails the run, so that every start of a database stays quiet.
  local said
  for seed in "${seeds[@]}"; do
    said="$(psql -X -v ON_ERROR_STOP=1 -q -f "$seed" 2>&1 >/dev/null)" || Die "$seed: $said"
    case "$said" in
      *WARNING*) Die "$seed loads with: $said" ;;
      ?*) printf '%s\n' "$said" >&2 ;;
    esac
  done
  TEST_DATABASE_URL="postgresql://$(UrlEncode "$PGUSER"):$(UrlEncode "$PGPASSWORD")@$PGHOST:$PGPORT/$(UrlEncode "$PGDATABASE")"
  export TEST_DATABASE_URL
  local jobs
  jobs="$(nproc)"
  [ "$jobs" -le 4 ] || jobs=4
  ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" "$@"
  # The image that check_deploy.sh built, where a docker daemon answers, over this database.
  if [ "${CHECK_IMAGE:-0}" = 1 ]; then
    "$ROOT/scripts/check_deploy.sh" --ready "$TEST_DATABASE_URL"
  fi
}

if [ "${1:-}" = --inside ]; then
  shift
  Inside "$@"
  exit
fi

build_args=()
build_dir="$ROOT/build"
if [ "${1:-}" = --sanitize ]; then
  build_args=(--sanitize)
  build_dir="$ROOT/build-asan"
  shift
fi
if [ "${1:-}" = -- ]; then
  shift
elif [ "$#" -gt 0 ]; then
  Die "usage: $0 [--sanitize] [-- ctest arguments]"
fi

# A build and a run take about 4 GB of disk (objects, the test cluster, the download tests'
# files): say so up front, since a full disk otherwise shows as a compiler's write error.
for place in "$ROOT" "${TMPDIR:-/tmp}"; do
  free_kb="$(df -Pk "$place" | awk 'NR == 2 { print $4 }')"
  if [ -n "$free_kb" ] && [ "$free_kb" -lt $((4 * 1024 * 1024)) ]; then
    Say "warning: only $((free_kb / 1024)) MB free on the disk of $place; the build and the tests need about 4 GB"
  fi
done

"$ROOT/scripts/check_layers.sh"
"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh" "${build_args[@]}"
"$ROOT/scripts/check_deploy.sh" "$build_dir/server"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# -t keeps the cluster in a private temporary folder even as root, so that parallel runs
# do not collide on the one system-wide "regress" cluster name.
CHECK_IMAGE=1 pg_virtualenv -t -i "--encoding=UTF8 --locale=C.UTF-8" -- \
  "$ROOT/scripts/test.sh" --inside "$build_dir" "$@"

# Then every fuzz target: its corpus replayed, and a search of FUZZ_SECONDS each (default
# 10, and 60 under CI).
default_fuzz=10
[ -n "${CI:-}" ] && default_fuzz=60
FUZZ_SECONDS="${FUZZ_SECONDS:-$default_fuzz}" "$ROOT/scripts/fuzz.sh"
