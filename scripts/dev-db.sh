#!/usr/bin/env bash
# Local PostgreSQL 15 cluster for development, kept in .local/ of the checkout.
#   scripts/dev-db.sh start    start it (initdb on first use), create tarvo_dev, load schema and seeds
#   scripts/dev-db.sh stop
#   scripts/dev-db.sh status
#   scripts/dev-db.sh url      print the DATABASE_URL of tarvo_dev
# The port is DEV_DB_PORT (default 55432). Connections: trust, 127.0.0.1 and the socket only.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PGBIN=/usr/lib/postgresql/15/bin
DB_NAME=tarvo_dev
DB_USER=postgres
port="${DEV_DB_PORT:-55432}"

in_tree="$ROOT/.local"
# Used when running as root and the postgres system user cannot reach the checkout.
fallback="/var/tmp/$(basename "$ROOT")-pgdata"

# Picks the folder of the cluster: an existing cluster wins, a new one goes into .local.
ResolveBase() {
  local create="$1"
  if [ -f "$in_tree/pgdata/PG_VERSION" ]; then
    base="$in_tree"
  elif [ -f "$fallback/pgdata/PG_VERSION" ]; then
    base="$fallback"
  else
    base="$in_tree"
    if [ "$create" = yes ] && IsRoot; then
      mkdir -p "$in_tree"
      chmod a+x "$in_tree"
      if ! (cd / && runuser -u postgres -- test -x "$in_tree"); then
        Say "the postgres system user cannot reach $in_tree (a parent folder is not searchable by it);"
        Say "keeping the dev cluster in $fallback instead"
        base="$fallback"
      fi
    fi
  fi
  data="$base/pgdata"
  run_dir="$base/pgrun"
  log_file="$run_dir/postgresql.log"
}

# The system user that owns (or will own) the cluster: postgres when we are root.
Owner() {
  if [ -d "$data" ]; then
    stat -c %U "$data"
  elif IsRoot; then
    echo postgres
  else
    id -un
  fi
}

# Runs a PostgreSQL server program as the cluster's owner (initdb and postgres refuse root).
AsOwner() {
  local owner
  owner="$(Owner)"
  if [ "$owner" = "$(id -un)" ]; then
    "$@"
  elif IsRoot; then
    (cd / && runuser -u "$owner" -- "$@")
  elif command -v sudo >/dev/null 2>&1; then
    (cd / && sudo -u "$owner" -- "$@")
  else
    Die "the cluster in $data belongs to $owner; run as root or install sudo"
  fi
}

IsRunning() { [ -f "$data/PG_VERSION" ] && AsOwner "$PGBIN/pg_ctl" status -D "$data" >/dev/null 2>&1; }

# A running server records its port and socket folder in postmaster.pid; trust that over the
# environment so a changed DEV_DB_PORT does not point at nothing.
ReadRunningPort() {
  local recorded=""
  if [ -r "$data/postmaster.pid" ]; then
    recorded="$(sed -n 4p "$data/postmaster.pid")"
  fi
  [ -n "$recorded" ] && port="$recorded"
  return 0
}

Psql() {
  "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$run_dir" -p "$port" -U "$DB_USER" "$@"
}

Init() {
  if [ -e "$data" ] && [ -n "$(ls -A "$data" 2>/dev/null)" ]; then
    Die "$data exists but holds no cluster; remove it and try again"
  fi
  Say "creating the dev cluster in $data"
  mkdir -p "$data" "$run_dir"
  chmod 700 "$data"
  if IsRoot; then
    chown postgres:postgres "$data" "$run_dir"
  fi
  # trust is acceptable: the server listens on 127.0.0.1 and pg_hba admits loopback only.
  AsOwner "$PGBIN/initdb" -D "$data" -U "$DB_USER" --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$base/initdb.log" 2>&1 || {
    cat "$base/initdb.log" >&2
    Die "initdb failed"
  }
}

Start() {
  ResolveBase yes
  [ -f "$data/PG_VERSION" ] || Init
  mkdir -p "$run_dir"
  if IsRunning; then
    ReadRunningPort
  else
    local sock="$run_dir/.s.PGSQL.$port"
    [ "${#sock}" -lt 100 ] || Die "socket path too long for PostgreSQL: $sock"
    Say "starting the dev cluster on 127.0.0.1:$port"
    AsOwner "$PGBIN/pg_ctl" start -D "$data" -l "$log_file" -w -t 60 \
      -o "-h 127.0.0.1 -p $port -k $(printf %q "$run_dir")" >/dev/null || {
      tail -n 20 "$log_file" >&2 || true
      Die "the dev cluster did not start (port $port taken? set DEV_DB_PORT)"
    }
  fi

  if [ "$(Psql -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'")" != 1 ]; then
    Say "creating database $DB_NAME"
    Psql -d postgres -c "CREATE DATABASE $DB_NAME"
  fi
  if [ "$(Psql -d "$DB_NAME" -tAc "SELECT 1 FROM pg_namespace WHERE nspname = 'tarvo'")" != 1 ]; then
    Say "loading db/schema.sql"
    # One transaction: a failed load leaves no half schema that would count as loaded.
    Psql -d "$DB_NAME" -1 -f "$ROOT/db/schema.sql"
  fi
  LoadSeeds
}

# Seed files are idempotent, so they are loaded on every start, in name order. Each is one
# transaction of its own (BEGIN ... COMMIT), so psql is not asked for another around it.
LoadSeeds() {
  local LC_ALL=C seed seeds
  shopt -s nullglob
  seeds=("$ROOT"/db/seed/*.sql)
  shopt -u nullglob
  for seed in "${seeds[@]}"; do
    Psql -d "$DB_NAME" -f "$seed"
  done
}

Stop() {
  ResolveBase no
  if IsRunning; then
    AsOwner "$PGBIN/pg_ctl" stop -D "$data" -m fast -w >/dev/null
    Say "dev cluster stopped"
  else
    Say "dev cluster not running"
  fi
}

Status() {
  ResolveBase no
  if [ ! -f "$data/PG_VERSION" ]; then
    echo "no dev cluster yet (scripts/dev-db.sh start creates it in $data)"
    return 3
  fi
  if IsRunning; then
    ReadRunningPort
    echo "running: $data on 127.0.0.1:$port"
    echo "DATABASE_URL=$(Url)"
  else
    echo "stopped: $data"
    return 3
  fi
}

Url() { echo "postgresql://$DB_USER@127.0.0.1:$port/$DB_NAME"; }

case "${1:-}" in
  start) Start ;;
  stop) Stop ;;
  status) Status ;;
  url)
    ResolveBase no
    IsRunning && ReadRunningPort
    Url
    ;;
  *)
    echo "usage: $0 start|stop|status|url" >&2
    exit 2
    ;;
esac
