#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a layer above its own, so that layers only
# point down (the link order of CMakeLists.txt alone does not catch a header-only use).
#   scripts/check_layers.sh
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Bottom to top; layers named on one line are peers and see neither each other.
kLayers=(
  core
  db
  http
  "middleware auth"
  models
  clients
  services
  jobs
  handlers
  router
  app
)
# Pairs "layer:folder" that are refused even though the folder lies below: services and the
# jobs on them speak to the database and to peers, never to the HTTP server.
kForbidden=(services:http jobs:http)

declare -A rank
for i in "${!kLayers[@]}"; do
  for layer in ${kLayers[$i]}; do rank[$layer]=$i; done
done

failures=0
shopt -s nullglob
for dir in "$ROOT"/src/*/; do
  layer="$(basename "$dir")"
  if [ -z "${rank[$layer]+set}" ]; then
    printf '%s: src/%s/ is no layer of this check: add it to kLayers\n' "$0" "$layer" >&2
    failures=$((failures + 1))
    continue
  fi
  for file in "$dir"*.hpp "$dir"*.cpp; do
    while IFS=: read -r line target; do
      folder="${target%%/*}"
      [ "$folder" != "$target" ] || continue  # not a path into a layer folder
      [ -n "${rank[$folder]+set}" ] || continue
      bad=""
      if [ "$folder" != "$layer" ]; then
        if [ "${rank[$folder]}" -ge "${rank[$layer]}" ]; then
          bad="points up or sideways"
        fi
        for pair in "${kForbidden[@]}"; do
          [ "$pair" != "$layer:$folder" ] || bad="is not for $layer"
        done
      fi
      if [ -n "$bad" ]; then
        printf '%s:%s: include of %s %s\n' "${file#"$ROOT"/}" "$line" "$target" "$bad" >&2
        failures=$((failures + 1))
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
      sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
  done
done

if [ "$failures" -gt 0 ]; then
  order="$(printf '%s < ' "${kLayers[@]// //}")"
  Die "$failures include(s) break the layer order: ${order% < }"
fi
Say "layers: every include points down"
