# shellcheck shell=bash
# Shared helpers for the scripts in this folder; sourced, not run.

# shellcheck disable=SC2034 # read by the scripts that source this file
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

Say() { printf '==> %s\n' "$*" >&2; }
Die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

IsRoot() { [ "$(id -u)" -eq 0 ]; }

# Runs a command as root: directly when we are root, through sudo otherwise.
AsRoot() {
  if IsRoot; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    Die "need root for: $* (run as root or install sudo)"
  fi
}
