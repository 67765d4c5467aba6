#!/usr/bin/env bash
# Holds an API description to what its readers' tools expect: both linters' recommended rules
# without an error or a warning, and a TypeScript client generated from it that compiles
# strictly against example calls (and refuses the calls that must not compile).
#   tools/apilint/check.sh openapi.json work-dir
# The tools come from tools/apilint/node_modules (scripts/deps.sh installs them); they run
# without a network where the host allows a namespace of their own, and with telemetry and
# update checks off in any case.
set -euo pipefail
doc="$(realpath "$1")"
work="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$here/node_modules/.bin"
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1 \
  DO_NOT_TRACK=1 NPM_CONFIG_UPDATE_NOTIFIER=false

offline=()
if unshare -rn true 2>/dev/null; then offline=(unshare -rn); fi

mkdir -p "$work"
failed=0

# redocly answers 0 with warnings; a clean run says the description is valid and counts no
# warning.
if ! out="$("${offline[@]}" "$bin/redocly" lint --config "$here/redocly.yaml" --format stylish "$doc" 2>&1)" ||
  ! grep -q 'Your API description is valid' <<<"$out" || grep -qE 'You have [0-9]+ warning' <<<"$out"; then
  printf 'redocly lint:\n%s\n' "$out"
  failed=1
fi

if ! out="$("${offline[@]}" "$bin/spectral" lint --ruleset "$here/spectral.yaml" --fail-severity hint \
  --format text "$doc" 2>&1)"; then
  printf 'spectral lint:\n%s\n' "$out"
  failed=1
fi

if ! out="$("${offline[@]}" "$bin/openapi-typescript" "$doc" -o "$work/api.d.ts" 2>&1)"; then
  printf 'openapi-typescript:\n%s\n' "$out"
  exit 1
fi
cp "$here/example_calls.ts" "$work/"
if ! out="$(cd "$work" && "${offline[@]}" "$bin/tsc" --strict --noEmit --target es2022 \
  --module es2022 --moduleResolution bundler --lib es2022,dom example_calls.ts 2>&1)"; then
  printf 'tsc --strict over a client generated from the description:\n%s\n' "$out"
  failed=1
fi
exit "$failed"
