#!/usr/bin/env bash
# Fails when a file under src/ reaches, directly or through other headers, a header of a layer
# above its own or one it is refused. The build refuses such includes too (each layer sees only
# the include roots of what it links); this check also names the chain of headers that leads
# there, and needs no build.
#   scripts/check_layers.sh
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Writes "file<TAB>header<TAB>chain" to out for every header under src/ that the file reaches: the
# list is what g++ -MM gives, the chain (includes from the file to the header) comes from -H.
# Headers that are not installed here count as generated (-MG): their own includes are not
# ours to check.
Reached() {
  local file="$1" out="$2" deps tree
  deps="$(mktemp)"
  tree="$(mktemp)"
  if ! (cd "$ROOT" && g++ -std=c++23 -x c++ -MM -MG -H -I src "$file" >"$deps" 2>"$tree"); then
    printf '%s\t!\t%s\n' "$file" "$(grep -v '^\.' "$tree" | head -1)" >"$out"
    rm -f "$deps" "$tree"
    return
  fi
  awk -v file="$file" '
    FNR == NR {
      gsub(/\\$/, "")
      for (i = 1; i <= NF; i++) {
        path = $i
        while (sub(/[^\/]+\/\.\.\//, "", path)) {}
        if (path ~ /^src\/[a-z_]+\/[^\/]+$/) listed[path] = 1
      }
      next
    }
    /^\.+ / {
      depth = index($0, " ") - 1
      path = substr($0, depth + 2)
      while (sub(/[^\/]+\/\.\.\//, "", path)) {}
      stack[depth] = path
      if (path in listed && !(path in seen)) {
        seen[path] = 1
        chain = ""
        for (d = 1; d <= depth; d++) chain = chain (d > 1 ? " -> " : "") substr(stack[d], 5)
        print file "\t" substr(path, 5) "\t" chain
      }
    }' "$deps" "$tree" >"$out"
  rm -f "$deps" "$tree"
}

# Workers of the parallel run: one output file each, so that their lines never interleave.
if [ "${1:-}" = --reached ]; then
  out_dir="$2"
  shift 2
  for file in "$@"; do Reached "$file" "$out_dir/${file//\//_}"; done
  exit
fi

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
# jobs on them speak to the database and to peers, never to the HTTP server or its gates; the
# request context they need is core's.
kForbidden=(services:http services:auth jobs:http jobs:auth)

declare -A rank
for i in "${!kLayers[@]}"; do
  for layer in ${kLayers[$i]}; do rank[$layer]=$i; done
done

failures=0
files=()
shopt -s nullglob
for dir in "$ROOT"/src/*/; do
  layer="$(basename "$dir")"
  if [ -z "${rank[$layer]+set}" ]; then
    printf '%s: src/%s/ is no layer of this check: add it to kLayers\n' "$0" "$layer" >&2
    failures=$((failures + 1))
    continue
  fi
  for file in "$dir"*.hpp "$dir"*.cpp; do files+=("${file#"$ROOT"/}"); done
done

out_dir="$(mktemp -d)"
trap 'rm -rf "$out_dir"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -n 8 -P "$(nproc)" "$ROOT/scripts/check_layers.sh" --reached "$out_dir"
while IFS=$'\t' read -r file target chain; do
  if [ "$target" = '!' ]; then
    printf '%s: g++ could not read its includes: %s\n' "$file" "$chain" >&2
    failures=$((failures + 1))
    continue
  fi
  layer="${file#src/}"
  layer="${layer%%/*}"
  folder="${target%%/*}"
  [ -n "${rank[$folder]+set}" ] || continue
  [ "$folder" != "$layer" ] || continue
  bad=""
  [ "${rank[$folder]}" -lt "${rank[$layer]}" ] || bad="above or beside $layer"
  for pair in "${kForbidden[@]}"; do
    [ "$pair" != "$layer:$folder" ] || bad="refused to $layer"
  done
  if [ -n "$bad" ]; then
    printf '%s: reaches %s, a layer %s: %s\n' "$file" "$target" "$bad" "$chain" >&2
    failures=$((failures + 1))
  fi
done < <(cat "$out_dir"/*)

if [ "$failures" -gt 0 ]; then
  order="$(printf '%s < ' "${kLayers[@]// //}")"
  Die "$failures include(s) break the layer order: ${order% < }"
fi
Say "layers: ${#files[@]} files, every include points down, transitively"
