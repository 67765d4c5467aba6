#!/usr/bin/env bash
# Installs what is missing, builds, starts the dev database and runs the server in the
# foreground with a development configuration. PORT and FRONTEND_ORIGIN may be overridden.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"
"$ROOT/scripts/dev-db.sh" start

# The dev signing secret is made once per checkout and never leaves .local/.
secret_file="$ROOT/.local/dev-jwt-secret"
if [ ! -s "$secret_file" ]; then
  mkdir -p "$ROOT/.local"
  (umask 077 && openssl rand -hex 32 >"$secret_file")
  Say "generated $secret_file"
fi

key_file="$ROOT/.local/dev-settings-key"
if [ ! -s "$key_file" ]; then
  (umask 077 && openssl rand -hex 32 >"$key_file")
  Say "generated $key_file"
fi

export PORT="${PORT:-8080}"
export DATABASE_URL
DATABASE_URL="$("$ROOT/scripts/dev-db.sh" url)"
export SUPABASE_JWT_SECRET
SUPABASE_JWT_SECRET="$(cat "$secret_file")"
export FRONTEND_ORIGIN="${FRONTEND_ORIGIN:-http://localhost:5173}"
export SETTINGS_ENCRYPTION_KEY
SETTINGS_ENCRYPTION_KEY="$(cat "$key_file")"
# Without a storage service, document files stay in the checkout.
if [ -z "${SUPABASE_URL:-}" ]; then
  export STORAGE_DIR="${STORAGE_DIR:-$ROOT/.local/storage}"
fi

cat <<INFO
Server:       http://localhost:$PORT/health
Database:     $DATABASE_URL  (scripts/dev-db.sh stop|status)
JWT secret:   $secret_file  (bearer tokens are HMAC-signed with it)
Front end:    $FRONTEND_ORIGIN is the origin CORS admits
Documents:    ${STORAGE_DIR:-storage service at $SUPABASE_URL}

A first token, a tenant and /api/me (in another shell):
  export DATABASE_URL='$DATABASE_URL' SUPABASE_JWT_SECRET="\$(cat $secret_file)"
  TOKEN=\$($ROOT/build/dev_token you@example.com)
  curl -s -H "Authorization: Bearer \$TOKEN" -d '{"name":"Kanzlei","slug":"kanzlei"}' http://localhost:$PORT/api/tenants
  curl -s -H "Authorization: Bearer \$TOKEN" http://localhost:$PORT/api/me
A case and a document on it (the file streams to the document store):
  CASE=\$(curl -s -H "Authorization: Bearer \$TOKEN" -d '{"case_number":"1 O 1/26","title":"Test"}' http://localhost:$PORT/api/cases | sed 's/.*"id":"\([^"]*\)".*/\1/')
  curl -s -H "Authorization: Bearer \$TOKEN" -F file=@README.md -F title=Readme http://localhost:$PORT/api/cases/\$CASE/documents
INFO

cd "$ROOT"
exec "$ROOT/build/server"
