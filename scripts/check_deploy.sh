#!/usr/bin/env bash
# Checks the deployment files: the systemd unit with systemd-analyze (any complaint fails),
# and the Dockerfile with docker build where a docker daemon answers.
#   scripts/check_deploy.sh [server-binary]
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

server="${1:-$ROOT/build/server}"

if command -v systemd-analyze >/dev/null 2>&1; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # verify wants the executable to exist: point the unit at the one just built.
  sed "s|^ExecStart=/usr/local/bin/server|ExecStart=$server|" "$ROOT/deploy/tarvo.service" \
    >"$work/tarvo.service"
  out="$(systemd-analyze verify "$work/tarvo.service" 2>&1 || true)"
  [ -z "$out" ] || Die "deploy/tarvo.service: $out"
  Say "deploy/tarvo.service verified"
else
  Say "no systemd-analyze here: the unit file is not verified"
fi

if command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; then
  docker build -q -t tarvo-server:check "$ROOT" >/dev/null || Die "docker build failed"
  Say "Dockerfile builds"
else
  Say "no docker daemon here: the Dockerfile is not built"
fi
