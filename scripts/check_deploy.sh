#!/usr/bin/env bash
# Checks the deployment files: what they must say (document storage, state directory, health
# check, volume, the schema load), the systemd unit with systemd-analyze (any complaint
# fails), and the Dockerfile with docker build where a docker daemon answers.
#   scripts/check_deploy.sh [server-binary]
#   scripts/check_deploy.sh --ready DATABASE_URL   run the built image against the database
#                                                  (host network, loopback) until /health/ready
# REQUIRE_PINNED_IMAGES=1 fails when a base image is not pinned by digest (release builds).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

unit="$ROOT/deploy/tarvo.service"
dockerfile="$ROOT/Dockerfile"
image=tarvo-server:check

DockerAnswers() { command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; }

# The image, started on the host's network with the database of the caller, must become
# ready; only loopback is spoken to.
Ready() {
  local url="$1" port name status=""
  DockerAnswers || {
    Say "no docker daemon here: the image is not run"
    return 0
  }
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  name="tarvo-check-$$"
  docker run --rm --network host -e DATABASE_URL="$url" "$image" --load-schema >/dev/null ||
    Die "the image's --load-schema failed"
  docker run -d --rm --name "$name" --network host -e PORT="$port" -e DATABASE_URL="$url" \
    -e SUPABASE_JWT_SECRET="check-deploy-secret-that-is-long-enough" "$image" >/dev/null
  trap 'docker rm -f "$name" >/dev/null 2>&1 || true' RETURN
  for _ in $(seq 1 60); do
    status="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health/ready" || true)"
    [ "$status" = 200 ] && break
    sleep 1
  done
  [ "$status" = 200 ] || Die "the image did not become ready (last answer: ${status:-none})"
  Say "the image answers /health/ready"
}

if [ "${1:-}" = --ready ]; then
  [ "$#" -eq 2 ] || Die "usage: $0 --ready DATABASE_URL"
  Ready "$2"
  exit
fi

server="${1:-$ROOT/build/server}"

# What a deployment relies on, said by the files themselves.
Require() {
  local file="$1" pattern="$2" what="$3"
  grep -Eq "$pattern" "$file" || Die "$(basename "$file"): $what"
}
Require "$unit" '^StateDirectory=tarvo$' "no StateDirectory=tarvo: a local store could not write"
Require "$unit" '^Environment=STORAGE_DIR=%S/tarvo/documents$' "no STORAGE_DIR below the state directory"
Require "$dockerfile" '^HEALTHCHECK ' "no HEALTHCHECK"
Require "$dockerfile" '^ +CMD \["/usr/local/bin/server", "--health-check"\]$' "the HEALTHCHECK runs no probe"
Require "$dockerfile" '^VOLUME \["/var/lib/tarvo"\]' "no volume for the document files"
Require "$dockerfile" '^ENV STORAGE_DIR=/var/lib/tarvo/documents$' "no STORAGE_DIR in the volume"
Require "$dockerfile" '^COPY db /usr/share/tarvo/db$' "the schema and seed are not in the image"
Require "$dockerfile" 'tarvo-server --load-schema' "the one-shot schema load is not documented"
Say "deployment files say where files go, how health is checked and how the schema is loaded"

# Base images: pinned when every FROM names a digest (directly or through its ARG default).
unpinned=()
while read -r ref; do
  case "$ref" in
    \$\{*\})
      arg="${ref#\$\{}"
      arg="${arg%\}}"
      ref="$(sed -n "s/^ARG $arg=//p" "$dockerfile" | head -n 1)"
      ;;
  esac
  [[ "$ref" == *@sha256:* ]] || unpinned+=("$ref")
done < <(awk '$1 == "FROM" { print $2 }' "$dockerfile")
if [ "${#unpinned[@]}" -gt 0 ]; then
  [ "${REQUIRE_PINNED_IMAGES:-0}" = 1 ] && Die "base images not pinned by digest: ${unpinned[*]}"
  Say "base images by tag, not digest: ${unpinned[*]} (a release passes --build-arg with digests)"
else
  Say "base images pinned by digest"
fi

if command -v systemd-analyze >/dev/null 2>&1; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # verify wants the executable to exist: point the unit at the one just built.
  sed "s|^ExecStart=/usr/local/bin/server|ExecStart=$server|" "$unit" >"$work/tarvo.service"
  out="$(systemd-analyze verify "$work/tarvo.service" 2>&1 || true)"
  [ -z "$out" ] || Die "deploy/tarvo.service: $out"
  Say "deploy/tarvo.service verified"
else
  Say "no systemd-analyze here: the unit file is not verified"
fi

if DockerAnswers; then
  docker build -q -t "$image" "$ROOT" >/dev/null || Die "docker build failed"
  Say "Dockerfile builds"
else
  Say "no docker daemon here: the Dockerfile is not built"
fi
