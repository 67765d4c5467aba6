#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the dev database need.
# Only missing packages are installed; apt-get update runs only when something is missing.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The one list of system packages the project needs; add new ones here.
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  # rapidjson-dev only for bench/json_bench.cpp, the comparison with our own JSON reader.
  libboost-dev libpq-dev rapidjson-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest
  postgresql postgresql-contrib
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  # the API description's schemas are checked by an independent JSON Schema implementation
  python3-jsonschema
  # systemd-analyze checks deploy/tarvo.service; jq runs the README's first calls
  systemd jq
  # Calendar sync: the multistatus reader, and the calendar servers and client of its tests.
  libexpat1-dev radicale xandikos python3-caldav
  # The SMTP server that the notification tests deliver to (run by Debian's /usr/bin/python3).
  python3-aiosmtpd
  # The load balancer in front of three instances in the fleet tests (and the benchmark).
  nginx-light
  # XML of electronic invoices, and the EN 16931 validator the tests run on them.
  libpugixml-dev libxml2-utils default-jre-headless libsaxonhe-java
  # The printout of the deadline-control list (text layout onto PDF pages), and the
  # converters its tests read it back with.
  libcairo2-dev libpango1.0-dev fonts-dejavu-core poppler-utils
)

# The linters and the TypeScript generator that the API description is held to, pinned by
# tools/apilint/package-lock.json and installed into tools/apilint/node_modules (never
# globally), again only when the lock file changed. Without npm the tests that need them
# say so and skip.
NpmTools() {
  local dir="$ROOT/tools/apilint"
  if ! command -v npm >/dev/null 2>&1; then
    Say "npm not found: the API description's lint and TypeScript checks will be skipped"
    return 0
  fi
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock" 2>/dev/null; then
    return 0
  fi
  Say "installing the API description's npm tools into $dir/node_modules"
  npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts --loglevel=error
  cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
}
NpmTools

missing=()
for pkg in "${PACKAGES[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  [ "$status" = installed ] || missing+=("$pkg")
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

Say "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
AsRoot env DEBIAN_FRONTEND=noninteractive apt-get update -q
AsRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
