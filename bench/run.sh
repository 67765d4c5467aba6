#!/usr/bin/env bash
# Load test of the server beside the baselines that bound it, in one run on this machine.
#   bench/run.sh [--duration S] [--long] [--connections N] [--http-threads N] [--cases N]
#                [--only NAME[,NAME...]] [--no-build] [--one-core]
# BENCH_CPUS=LIST confines the run to those CPUs (taskset syntax), e.g. to run two at once;
# BENCH_SERVER=PATH runs another build of the server (an earlier commit's) in its place.
# --one-core pins the server and nginx (one worker) to one CPU each, wrk to four others and
# PostgreSQL to the rest: the cost of a request on one core.
# For every scenario wrk drives the server and then, back to back, the baseline of that
# scenario: nginx answering the same 401 (HTTP layer), or pgbench running the route's own
# statements with the server's pool size (database limit); the case list also runs on a Go
# peer of ours (bench/peers). The 401's rates and ratio then come from five alternating
# rounds of server and nginx, which meet the host's bursts alike. Prints requests/s, the
# ratio, latency and the server's memory; everything started here is stopped on exit.
# Last, on a second server with the test-control door: one reminder round over 2,000 deadlines
# (reminders) and the mail outbox sent to aiosmtpd beside an smtplib loop (outbox).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

duration=10
warmup=2
pg_warmup=3
connections=64
http_threads=""  # empty: the server's default, which follows the CPUs it may use
cases=10000
only=""
build=yes
one_core=no
idle_conns=1000
reminder_deadlines=2000  # the reminder round's deadlines, of this many users
reminder_users=4
outbox_mails=2000
pool_size=25  # the server's database pool (db::PoolOptions::max_open)

Usage() { sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
while [ "$#" -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --long) duration=60; shift ;;
    --connections) connections="$2"; shift 2 ;;
    --http-threads) http_threads="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --no-build) build=no; shift ;;
    --one-core) one_core=yes; shift ;;
    -h | --help) Usage; exit 0 ;;
    *) Usage >&2; Die "unknown argument: $1" ;;
  esac
done
for n in "$duration" "$connections" "${http_threads:-1}" "$cases"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || Die "expected a positive whole number, got '$n'"
done
[ "$duration" -le 3600 ] || Die "--duration is at most 3600 seconds"
# Whether scenario $1 is one of those asked for.
Want() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }

# Tools: wrk, nginx, pgbench, then what building the server needs.
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx-light)
command -v pgbench >/dev/null || missing+=(postgresql-contrib)
for tool in curl openssl; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[ -x /usr/bin/python3 ] || missing+=(python3)
# The mail server of the outbox scenario.
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || missing+=(python3-aiosmtpd)
# The Go peer of the case list: Go's net/http and lib/pq (Debian's source package).
command -v go >/dev/null || missing+=(golang-go)
go_path=/usr/share/gocode
[ -d "$go_path/src/github.com/lib/pq" ] || missing+=(golang-github-lib-pq-dev)
if [ "${#missing[@]}" -gt 0 ]; then
  Say "installing: ${missing[*]}"
  AsRoot env DEBIAN_FRONTEND=noninteractive apt-get update -q
  AsRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
"$ROOT/scripts/deps.sh"

build_dir="$ROOT/build-release"
if [ "$build" = yes ]; then
  if [ ! -f "$build_dir/build.ninja" ] ||
    ! grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$build_dir/CMakeCache.txt"; then
    Say "configuring $build_dir"
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARVO_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
  fi
  Say "building $build_dir/server"
  ninja -C "$build_dir" server >/dev/null
fi
server_bin="${BENCH_SERVER:-$build_dir/server}"
[ -x "$server_bin" ] || Die "no server binary at $server_bin"

# CPU layout: load generator, server (and its stand-ins) and database on separate CPUs.
# BENCH_CPUS (a taskset list such as "0-6" or "0,2,4-7") confines the run to those CPUs.
cpus=()
for part in $(tr ',' ' ' <<<"${BENCH_CPUS:-0-$(($(nproc) - 1))}"); do
  [[ "$part" =~ ^([0-9]+)(-([0-9]+))?$ ]] || Die "BENCH_CPUS: not a CPU list: ${BENCH_CPUS:-}"
  for ((c = BASH_REMATCH[1]; c <= ${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}; c++)); do cpus+=("$c"); done
done
ncpu=${#cpus[@]}
[ "$ncpu" -gt 0 ] || Die "BENCH_CPUS names no CPU"
CpuList() { local IFS=,; echo "${cpus[*]:$1:$2}"; }  # first count
pinned=no
if [ "$one_core" = yes ]; then
  [ "$ncpu" -ge 3 ] || Die "--one-core needs at least 3 CPUs (server, load, database)"
  n_server=1
  n_load=$((ncpu - 2 < 4 ? ncpu - 2 : 4))
  n_db=$((ncpu - n_server - n_load))
  pinned=yes
elif [ "$ncpu" -ge 6 ]; then
  n_load=$(((ncpu + 3) / 4))
  n_db=$((ncpu / 3))
  n_server=$((ncpu - n_load - n_db))
  pinned=yes
fi
if [ "$pinned" = yes ]; then
  load_cpus="$(CpuList 0 "$n_load")"
  server_cpus="$(CpuList "$n_load" "$n_server")"
  db_cpus="$(CpuList $((n_load + n_server)) "$n_db")"
  pin_load=(taskset -c "$load_cpus")
  pin_server=(taskset -c "$server_cpus")
  pin_db=(taskset -c "$db_cpus")
  layout="pinned$([ "$one_core" = no ] || echo " (one core)"): wrk on CPUs $load_cpus, server/nginx/pgbench on $server_cpus, PostgreSQL on $db_cpus"
else
  n_load=$(((ncpu + 1) / 2))
  n_server=$ncpu
  load_cpus="$(CpuList 0 "$ncpu")" server_cpus="$load_cpus" db_cpus="$load_cpus"
  pin_load=(taskset -c "$load_cpus") pin_server=(taskset -c "$load_cpus") pin_db=(taskset -c "$load_cpus")
  layout="not pinned apart: only $ncpu CPUs ($load_cpus), so wrk, server and PostgreSQL share them (ratios then also measure the competition for CPU)"
fi
wrk_threads=$n_load
[ "$wrk_threads" -le "$connections" ] || wrk_threads=$connections
pgbench_threads=$n_server
[ "$pgbench_threads" -le "$pool_size" ] || pgbench_threads=$pool_size

work="$(mktemp -d /tmp/tarvo-bench.XXXXXX)"
chmod 755 "$work"
server_pid="" nginx_pid="" pg_started=no idle_pid="" sampler_pid="" peer_pid="" smtp_pid=""
PGBIN="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)"
pg_owner="$(id -un)"
IsRoot && pg_owner=postgres

AsPgOwner() {
  if [ "$pg_owner" = "$(id -un)" ]; then
    "$@"
  elif IsRoot; then
    (cd / && runuser -u "$pg_owner" -- "$@")
  else
    (cd / && sudo -u "$pg_owner" -- "$@")
  fi
}

StopPid() {
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

Cleanup() {
  set +e
  StopPid "$sampler_pid"
  StopPid "$idle_pid"
  StopPid "$server_pid"
  StopPid "$nginx_pid"
  StopPid "$storage_pid"
  StopPid "$peer_pid"
  StopPid "$smtp_pid"
  if [ "$pg_started" = yes ]; then
    AsPgOwner "$PGBIN/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap Cleanup EXIT
trap 'exit 130' INT TERM

FreePort() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most about 10 s) until a command succeeds.
WaitFor() {
  local i
  for ((i = 0; i < 100; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Throw-away PostgreSQL on a loopback port; durability is off since the data is rebuilt each run.
pg_port="$(FreePort)"
mkdir -p "$work/pg"
IsRoot && chown "$pg_owner" "$work/pg"
Say "starting PostgreSQL on 127.0.0.1:$pg_port"
AsPgOwner "$PGBIN/initdb" -D "$work/pg/data" -U postgres -A trust --no-sync >/dev/null
pg_started=yes
AsPgOwner "${pin_db[@]}" "$PGBIN/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w -o \
  "-c listen_addresses=127.0.0.1 -p $pg_port -k $work/pg -c max_connections=200 \
   -c shared_buffers=1GB -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
   -c log_min_messages=warning" start >/dev/null
export PGHOST=127.0.0.1 PGPORT=$pg_port PGUSER=postgres PGDATABASE=bench
psql -q -d postgres -c "CREATE DATABASE bench" >/dev/null
Psql() { psql -q -X -v ON_ERROR_STOP=1 "$@"; }
Say "loading schema, reference data and $cases cases per tenant"
Psql -f "$ROOT/db/schema.sql" >/dev/null
for f in "$ROOT"/db/seed/*.sql; do Psql -f "$f" >/dev/null; done
Psql -v cases="$cases" -f "$ROOT/bench/data.sql" >/dev/null
if Want conflict_check || Want search; then
  Say "loading the firm of the conflict check and search: 20,000 cases, 100,000 parties"
  Psql -f "$ROOT/bench/conflict_data.sql" >/dev/null
fi

tenant="$(psql -XAtc "SELECT bench.id('A-tenant')")"
owner="$(psql -XAtc "SELECT bench.id('A-user-1')")"
psql -XAtc "SELECT id FROM tarvo.cases WHERE tenant_id = '$tenant' ORDER BY id" >"$work/case_ids"
psql -XAtc "SELECT id FROM tarvo.deadlines WHERE tenant_id = '$tenant' ORDER BY id" \
  >"$work/deadline_ids"
psql -XAtc "SELECT d::date FROM generate_series(date '2024-01-01', date '2026-12-31', '1 day') d" \
  >"$work/dates"
counts="$(psql -XAtc "SELECT format('%s tenants, %s users, %s cases, %s deadlines, %s parties, %s case events',
  (SELECT count(*) FROM tarvo.tenants), (SELECT count(*) FROM auth.users),
  (SELECT count(*) FROM tarvo.cases), (SELECT count(*) FROM tarvo.deadlines),
  (SELECT count(*) FROM tarvo.parties), (SELECT count(*) FROM tarvo.case_events))")"

# HS256 token for tenant A's owner, valid for an hour.
secret="$(openssl rand -hex 32)"
B64Url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
jwt_head="$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | B64Url)"
jwt_claims="$(printf '{"sub":"%s","exp":%d}' "$owner" "$(($(date +%s) + 3600))" | B64Url)"
jwt_sig="$(printf '%s' "$jwt_head.$jwt_claims" | openssl dgst -sha256 -hmac "$secret" -binary | B64Url)"
token="$jwt_head.$jwt_claims.$jwt_sig"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The object storage of the transfer scenarios: a fake of ours on loopback.
transfer_bytes=$((10 << 20))
storage_port="$(FreePort)"
"${pin_server[@]}" /usr/bin/python3 "$ROOT/bench/storage_fake.py" "$storage_port" "$transfer_bytes" \
  2>"$work/storage.err" &
storage_pid=$!
storage="http://127.0.0.1:$storage_port"
WaitFor curl -fs -o /dev/null "$storage/storage/v1/object/b/probe" ||
  { cat "$work/storage.err" >&2; Die "the storage fake did not come up"; }

# Uploads and downloads run over this many connections of one user.
transfer_connections=8
server_port="$(FreePort)"
base="http://127.0.0.1:$server_port"
Say "starting the server on 127.0.0.1:$server_port (HTTP_THREADS=${http_threads:-default})"
# Request log lines go to /dev/null: a file would grow by gigabytes on long runs.
threads_env=()
[ -z "$http_threads" ] || threads_env=(HTTP_THREADS="$http_threads")
# The transfers come from one user, who may hold a quarter of the storage bulkhead; twice
# what they need, as the slots of a run's last transfers may still be held when the next begins.
env PORT="$server_port" "${threads_env[@]}" SUPABASE_JWT_SECRET="$secret" \
  BULKHEAD_STORAGE="$((8 * transfer_connections))" \
  SUPABASE_URL="$storage" SUPABASE_SERVICE_KEY=bench \
  DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/bench?sslmode=disable" \
  "${pin_server[@]}" "$server_bin" >/dev/null 2>"$work/server.err" &
server_pid=$!
WaitFor curl -fs "$base/health" || { cat "$work/server.err" >&2; Die "the server did not come up"; }

# The Go peer of GET /api/cases, on the server's CPUs over the same database and secret.
if Want cases_list; then
  peer_port="$(FreePort)"
  (cd "$ROOT/bench/peers" && GO111MODULE=off GOPATH="$go_path" GOCACHE="$work/go-cache" \
    go build -o "$work/cases_list_peer" cases_list.go) || Die "building the Go peer failed"
  "${pin_server[@]}" "$work/cases_list_peer" "127.0.0.1:$peer_port" \
    "postgres://postgres@127.0.0.1:$pg_port/bench?sslmode=disable" "$secret" 2>"$work/peer.err" &
  peer_pid=$!
  peer="http://127.0.0.1:$peer_port"
  WaitFor curl -s -o /dev/null "$peer/api/cases" || { cat "$work/peer.err" >&2; Die "the Go peer did not come up"; }
fi

nginx_port="$(FreePort)"
mkdir -p "$work/nginx"
# nginx gets a worker per CPU of the server, as the server's default gives it a loop per CPU.
sed -e "s|@WORKERS@|$n_server|; s|@PREFIX@|$work/nginx|g; s|@PORT@|$nginx_port|" \
  "$ROOT/bench/nginx.conf" >"$work/nginx/nginx.conf"
"${pin_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
nginx_pid=$!
WaitFor curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" ||
  { cat "$work/nginx/stderr" >&2; Die "nginx did not come up"; }

# Sessions ever opened on the bench database (each new one costs a backend start and fresh plans).
Sessions() { psql -XAtc "SELECT sessions FROM pg_stat_database WHERE datname = 'bench'"; }
Rss() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
Mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

# Busy share of a CPU list over an interval, from two readings of /proc/stat.
CpuTicks() {
  awk -v list="$1" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) {
              if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 }
              else want["cpu" parts[i]] = 1 } }
    $1 in want { idle += $5 + $6; for (i = 2; i <= 9; i++) total += $i }
    END { printf "%d %d\n", total, idle }' /proc/stat
}
CpuBusy() {  # before-reading after-reading
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
    t = y[1] - x[1]; i = y[2] - x[2]; printf "%d", (t > 0 ? 100 * (t - i) / t : 0) }'
}
cpu_snapshot_before=() cpu_note="" cpu_pid=""
CpuStart() {  # [delay]: the reading is taken in the background after the delay
  (
    sleep "${1:-0}"
    printf '%s\n' "$(CpuTicks "$load_cpus")" "$(CpuTicks "$server_cpus")" "$(CpuTicks "$db_cpus")" \
      >"$work/cpu.before"
  ) &
  cpu_pid=$!
  [ "${1:-0}" != 0 ] || wait "$cpu_pid"
}
CpuStop() {
  wait "$cpu_pid"
  mapfile -t cpu_snapshot_before <"$work/cpu.before"
  if [ "$pinned" = yes ]; then
    cpu_note="cpu busy: load $(CpuBusy "${cpu_snapshot_before[0]}" "$(CpuTicks "$load_cpus")")%"
    cpu_note+=" server $(CpuBusy "${cpu_snapshot_before[1]}" "$(CpuTicks "$server_cpus")")%"
    cpu_note+=" db $(CpuBusy "${cpu_snapshot_before[2]}" "$(CpuTicks "$db_cpus")")%"
  else
    cpu_note="cpu busy: all $(CpuBusy "${cpu_snapshot_before[0]}" "$(CpuTicks "$load_cpus")")%"
  fi
}

# Samples the server's resident set every 0.2 s, bounded by the run's length.
StartSampler() {
  local out="$1" limit=$(((duration + warmup + 10) * 5))
  (
    peak=0
    for ((i = 0; i < limit; i++)); do
      rss="$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0)"
      [ "${rss:-0}" -gt "$peak" ] && peak=$rss && echo "$peak" >"$out"
      sleep 0.2
    done
  ) &
  sampler_pid=$!
}
StopSampler() { StopPid "$sampler_pid"; sampler_pid=""; }

# Runs wrk; sets w_rps, w_p50, w_p99, w_errors from its report (kept in $work/last.wrk).
RunWrk() {  # url seconds; BENCH_* variables as request.lua documents
  "${pin_load[@]}" wrk --latency -t "$wrk_threads" -c "$connections" -d "$2s" --timeout 10s \
    -s "$ROOT/bench/request.lua" "$1" >"$work/last.wrk" 2>&1 || true
  w_rps="$(awk '/^Requests\/sec:/ { print $2 }' "$work/last.wrk")"
  w_p50="$(awk '$1 == "50%" { print $2 }' "$work/last.wrk")"
  w_p99="$(awk '$1 == "99%" { print $2 }' "$work/last.wrk")"
  local non2xx sock
  non2xx="$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$work/last.wrk")"
  sock="$(awk '/Socket errors:/ { sub(/^ *Socket errors: */, ""); print }' "$work/last.wrk")"
  w_errors=""
  [ -n "$non2xx" ] && w_errors+="non-2xx: $non2xx "
  [ -n "$sock" ] && w_errors+="socket errors: $sock"
  if [ -z "$w_rps" ]; then
    cat "$work/last.wrk" >&2
    Die "wrk gave no result for $1"
  fi
}

# Runs pgbench on the scenario's script with pool-size clients; sets p_tps and p_lat.
# pgbench_extra holds further options of the scenario (-D variables).
pgbench_extra=()
RunPgbench() {  # script [items-file]
  local script="$1" items="${2:-}" args=() i=0 id
  if [ -n "$items" ]; then
    # pgbench variables are numbers or given strings, so each of up to 100 ids gets a copy
    # of the script with its own variable; every transaction picks one copy at random.
    mkdir -p "$work/pgb"
    rm -f "$work/pgb/"*
    while read -r id && [ "$i" -lt 100 ]; do
      sed "s/:item\b/:item_$i/g" "$script" >"$work/pgb/s$i.sql"
      args+=(-f "$work/pgb/s$i.sql" -D "item_$i=$id")
      i=$((i + 1))
    done < <(shuf -n 100 "$items")
  else
    args+=(-f "$script")
  fi
  # Run for warm-up plus duration and count only the progress reports after the warm-up:
  # new sessions prepare and plan their statements first, as the server's did long before.
  PGOPTIONS="-c search_path=tarvo,public -c datestyle=ISO,YMD" \
    "${pin_server[@]}" pgbench -n -M prepared -c "$pool_size" -j "$pgbench_threads" \
    -T "$((pg_warmup + duration))" -P 1 -D user_id="$owner" -D tenant_id="$tenant" \
    -D page_limit=20 -D page_offset=0 -D proceeding_type=upc_infringement \
    ${pgbench_extra[@]+"${pgbench_extra[@]}"} "${args[@]}" \
    >"$work/last.pgb" 2>&1 || { cat "$work/last.pgb" >&2; Die "pgbench failed on $script"; }
  # progress: 5.0 s, 12000.1 tps, lat 2.083 ms stddev 0.512, 0 failed
  read -r p_tps p_lat < <(awk -v from="$pg_warmup" '
    $1 == "progress:" && $2 + 0 > from { n++; tps += $4; lat += $7 }
    END { if (n) printf "%.0f %.3fms\n", tps / n, lat / n; else print "" }' "$work/last.pgb")
  [ -n "$p_tps" ] || { cat "$work/last.pgb" >&2; Die "pgbench gave no progress reports"; }
  local failed
  failed="$(awk '/^number of failed transactions:/ { print $5 }' "$work/last.pgb")"
  [ -z "$failed" ] || [ "$failed" = 0 ] || Die "pgbench: $failed failed transactions on $script"
}

# Checks a request once before loading it, so a run never measures a stream of errors.
Expect() {  # status method path [body]
  local got data=()
  [ -z "${4:-}" ] || data=(-H 'Content-Type: application/json' --data "$4")
  got="$(curl -s -o "$work/probe" -w '%{http_code}' -X "$2" -H "Authorization: Bearer $token" \
    -H "X-Tenant-ID: $tenant" "${data[@]}" "$base$3")"
  [ "$got" = "$1" ] || { head -c 500 "$work/probe" >&2; Die "$2 $3 answered $got, expected $1"; }
}

results=()
# Busy share of wrk's CPUs from which a run counts as limited by the load generator.
kSaturated=90
LoadBusy() { sed -n 's/^cpu busy: load \([0-9]*\)%.*/\1/p' <<<"$1"; }
# wrk's latencies ("812.00us", "1.20ms", "2.01s") as microseconds, and p99 over p50.
Micros() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) m = 1; else if (t ~ /ms$/) m = 1e3;
    else if (t ~ /m$/) m = 6e7; else m = 1e6; printf "%.0f", v * m }'
}
TailRatio() {
  awk -v a="$(Micros "$1")" -v b="$(Micros "$2")" 'BEGIN { printf (a > 0 ? "%.1fx" : "-"), b / a }'
}

# The mean rates of two HTTP targets measured in alternating rounds of the same length (sets
# alt_a, alt_b): on a host whose other guests take CPU time in bursts, both meet the same
# moments, which back-to-back runs of their own do not. Prints each round's pair.
kRounds=5
AlternatingRates() {  # url-a url-b
  local slice=$((duration / kRounds)) i a=0 b=0 pairs=""
  [ "$slice" -ge 2 ] || slice=2
  for ((i = 0; i < kRounds; i++)); do
    RunWrk "$1" "$slice"
    a="$(awk -v x="$a" -v y="$w_rps" 'BEGIN { print x + y }')"
    pairs+=" $(printf '%.0f' "$w_rps")"
    RunWrk "$2" "$slice"
    b="$(awk -v x="$b" -v y="$w_rps" 'BEGIN { print x + y }')"
    pairs+="/$(printf '%.0f' "$w_rps")"
  done
  alt_a="$(awk -v x="$a" -v n="$kRounds" 'BEGIN { printf "%.0f", x / n }')"
  alt_b="$(awk -v x="$b" -v n="$kRounds" 'BEGIN { printf "%.0f", x / n }')"
  echo "  alternating ${slice}s rounds (server/baseline req/s):$pairs"
}

Scenario() {  # name label baseline-kind baseline-arg...
  local name="$1" label="$2" kind="$3"
  shift 3
  Want "$name" || return 0
  Say "scenario $name: $label"
  RunWrk "$base$BENCH_PATH" "$warmup" >/dev/null
  local peak_file="$work/peak.$name"
  echo 0 >"$peak_file"
  StartSampler "$peak_file"
  local sessions_before sessions
  sessions_before="$(Sessions)"
  CpuStart
  RunWrk "$base$BENCH_PATH" "$duration"
  CpuStop
  StopSampler
  sessions=$(($(Sessions) - sessions_before))
  local s_rps="$w_rps" s_p50="$w_p50" s_p99="$w_p99" s_err="$w_errors" s_cpu="$cpu_note"
  last_rps="$s_rps" last_p50="$s_p50" last_p99="$s_p99"
  local peak hwm
  peak="$(cat "$peak_file")"
  hwm="$(Rss VmHWM)"
  local b_rps b_lat b_cpu b_err=""
  if [ "$kind" = nginx ]; then
    CpuStart
    RunWrk "http://127.0.0.1:$nginx_port$BENCH_PATH" "$duration"
    b_rps="$w_rps" b_lat="p50 $w_p50 p99 $w_p99" b_err="$w_errors"
    CpuStop
    b_cpu="$cpu_note"
    printf '  back to back: server %.0f req/s, nginx %.0f req/s\n' "$s_rps" "$b_rps"
    AlternatingRates "$base$BENCH_PATH" "http://127.0.0.1:$nginx_port$BENCH_PATH"
    s_rps="$alt_a" b_rps="$alt_b"
    last_rps="$s_rps"
  else
    CpuStart "$pg_warmup"
    RunPgbench "$@"
    b_rps="$p_tps" b_lat="avg $p_lat"
    CpuStop
    b_cpu="$cpu_note"
  fi
  local load_busy s_load_busy saturated=""
  load_busy="$(LoadBusy "$b_cpu")"
  s_load_busy="$(LoadBusy "$s_cpu")"
  if [ "${s_load_busy:-0}" -ge "$kSaturated" ]; then
    echo "  note: wrk's CPUs were ${s_load_busy}% busy against the server: its rate is a lower bound"
    saturated="wrk"
  fi
  if [ "$kind" = nginx ] && [ "${load_busy:-0}" -ge "$kSaturated" ]; then
    echo "  note: wrk's CPUs were ${load_busy}% busy against nginx: the baseline is a lower bound"
    saturated="wrk"
  fi
  local ratio
  ratio="$(awk -v s="$s_rps" -v b="$b_rps" 'BEGIN { printf "%.2f", (b > 0 ? s / b : 0) }')"
  printf '  server   %10.0f req/s  p50 %-8s p99 %-8s peak RSS %s MiB (VmHWM %s MiB)  %s%s\n' \
    "$s_rps" "$s_p50" "$s_p99" "$(Mib "$peak")" "$(Mib "$hwm")" "$s_cpu" "${s_err:+  [$s_err]}"
  [ "$sessions" -eq 0 ] || echo "  note: the server opened $sessions database sessions during the run"
  if [ "$kind" != nginx ] && [ -n "$s_err" ]; then
    echo "  WARNING: the server's run had failed requests ($s_err): its ratio is not valid"
  fi
  printf '  %-8s %10.0f req/s  %s  %s%s\n' "$kind" "$b_rps" "$b_lat" "$b_cpu" "${b_err:+  [$b_err]}"
  printf '  ratio server/%s = %s\n' "$kind" "$ratio"
  results+=("$(printf '%-14s %10.0f %10.0f %6s  %-8s %-8s %7s %8s  %s' "$name" "$s_rps" "$b_rps" \
    "$ratio" "$s_p50" "$s_p99" "$(TailRatio "$s_p50" "$s_p99")" "$(Mib "$peak")" \
    "${s_load_busy:-?}/${load_busy:-?}%${saturated:+ saturated}")")
}

# The route of the last scenario on a peer written with another stack, compared with the
# server's run of that scenario just before.
PeerScenario() {  # name label url
  local name="$1" label="$2" url="$3"
  Say "scenario $name: $label"
  RunWrk "$url" "$warmup" >/dev/null
  CpuStart
  RunWrk "$url" "$duration"
  CpuStop
  [ -z "$w_errors" ] || echo "  WARNING: the peer's run had failed requests ($w_errors)"
  ReportAgainstLast "$name" peer "$w_rps" "p50 $w_p50 p99 $w_p99"
}

# The server's figures of the last scenario beside pgbench on other statements of the same
# route (what the route would cost the database written another way).
PgbenchScenario() {  # name label script
  local name="$1" label="$2"
  Say "scenario $name: $label"
  CpuStart "$pg_warmup"
  RunPgbench "$3"
  CpuStop
  ReportAgainstLast "$name" pgbench "$p_tps" "avg $p_lat"
}

# Prints and records the last server run beside a baseline measured just after it.
ReportAgainstLast() {  # name kind rate latency
  local name="$1" kind="$2" rate="$3" latency="$4" ratio
  ratio="$(awk -v s="$last_rps" -v b="$rate" 'BEGIN { printf "%.2f", (b > 0 ? s / b : 0) }')"
  printf '  %-8s %10.0f req/s  %s  %s\n' "$kind" "$rate" "$latency" "$cpu_note"
  printf '  ratio server/%s = %s (the server: %s req/s)\n' "$kind" "$ratio" "$last_rps"
  results+=("$(printf '%-14s %10.0f %10.0f %6s  %-8s %-8s %7s %8s  %s' "$name" "$last_rps" "$rate" \
    "$ratio" "$last_p50" "$last_p99" "$(TailRatio "$last_p50" "$last_p99")" "-" \
    "$(LoadBusy "$cpu_note")% ($kind run)")")
}

# A file transfer through the server beside the same bytes sent by wrk straight to the storage
# fake (the limit of the path), with transfer_connections connections; MB/s of file bytes.
TransferScenario() {  # name label storage-path
  local name="$1" label="$2" direct="$3"
  Want "$name" || return 0
  Say "scenario $name: $label"
  local saved_connections="$connections" saved_threads="$wrk_threads"
  connections=$transfer_connections
  [ "$wrk_threads" -le "$connections" ] || wrk_threads=$connections
  RunWrk "$base$BENCH_PATH" "$warmup" >/dev/null
  local peak_file="$work/peak.$name"
  echo 0 >"$peak_file"
  StartSampler "$peak_file"
  RunWrk "$base$BENCH_PATH" "$duration"
  StopSampler
  local s_rps="$w_rps" s_p50="$w_p50" s_p99="$w_p99" s_err="$w_errors"
  local server_body="${BENCH_BODY_FILE:-}"
  [ -z "$server_body" ] || BENCH_BODY_FILE="$work/transfer.raw"
  BENCH_PATH="$direct" BENCH_CONTENT_TYPE=application/octet-stream RunWrk "$storage$direct" "$duration"
  BENCH_BODY_FILE="$server_body"
  local b_rps="$w_rps"
  connections="$saved_connections" wrk_threads="$saved_threads"
  local s_mbs b_mbs ratio peak
  s_mbs="$(awk -v r="$s_rps" -v n="$transfer_bytes" 'BEGIN { printf "%.0f", r * n / 1e6 }')"
  b_mbs="$(awk -v r="$b_rps" -v n="$transfer_bytes" 'BEGIN { printf "%.0f", r * n / 1e6 }')"
  ratio="$(awk -v s="$s_rps" -v b="$b_rps" 'BEGIN { printf "%.2f", (b > 0 ? s / b : 0) }')"
  peak="$(cat "$peak_file")"
  printf '  server   %6s MB/s (%s files/s)  p50 %-8s p99 %-8s peak RSS %s MiB%s\n' "$s_mbs" "$s_rps" \
    "$s_p50" "$s_p99" "$(Mib "$peak")" "${s_err:+  [$s_err]}"
  printf '  direct   %6s MB/s (%s files/s) straight to the storage fake\n' "$b_mbs" "$b_rps"
  printf '  ratio server/direct = %s\n' "$ratio"
  results+=("$(printf '%-14s %10s %10s %6s  %-8s %-8s %7s %8s%s' "$name" "${s_mbs}MB/s" \
    "${b_mbs}MB/s" "$ratio" "$s_p50" "$s_p99" "$(TailRatio "$s_p50" "$s_p99")" "$(Mib "$peak")" \
    "${s_err:+  not a valid run: $s_err}")")
}

# Memory at rest, then with many idle keep-alive connections that have each had one answer;
# sets rss_idle, rss_conns and idle_note.
IdleConnections() {
  sleep 1
  rss_idle="$(Rss VmRSS)"
  anon_idle="$(Rss RssAnon)"
  rm -f "$work/idle.out"
  /usr/bin/python3 "$work/idle.py" "$server_port" "$idle_conns" 5 >"$work/idle.out" 2>&1 &
  idle_pid=$!
  WaitFor grep -q '^open' "$work/idle.out" || WaitFor grep -q '^open' "$work/idle.out" ||
    { cat "$work/idle.out" >&2; Die "could not open $idle_conns connections"; }
  sleep 1
  rss_conns="$(Rss VmRSS)"
  anon_conns="$(Rss RssAnon)"
  idle_note="$(cat "$work/idle.out")"
  StopPid "$idle_pid"
  idle_pid=""
  sleep 1
}
IdleReport() {  # label
  echo "server RSS $1: idle $(Mib "$rss_idle") MiB, with $idle_conns idle keep-alive connections" \
    "$(Mib "$rss_conns") MiB ($idle_note), $(awk -v a="$rss_idle" -v b="$rss_conns" -v n="$idle_conns" \
    'BEGIN { printf "%+.1f", (b - a) / n }') KiB per connection;" \
    "of these anonymous (not shared library pages) $(Mib "$anon_idle") and $(Mib "$anon_conns") MiB"
}
cat >"$work/idle.py" <<'EOF'
import socket, sys, time
port, count, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
request = b"GET /api/cases HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
conns, answered = [], 0
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    conns.append(s)
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    answered += data.startswith(b"HTTP/1.1 401")
print(f"open {len(conns)} answered {answered}", flush=True)
time.sleep(hold)
EOF

echo "machine: $ncpu CPUs ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), $layout"
echo "data: $counts"
echo "runs: ${duration}s each after a ${warmup}s warm-up, wrk -t $wrk_threads -c $connections;" \
  "server HTTP_THREADS=${http_threads:-default}, pool $pool_size; nginx workers $n_server;" \
  "pgbench -M prepared -c $pool_size -j $pgbench_threads"
echo "server: $server_bin (Release), request log to /dev/null"
IdleConnections
start_report="$(IdleReport "at start")"

export BENCH_METHOD=GET BENCH_PATH=/api/cases BENCH_ITEMS="" BENCH_BODY="" BENCH_TOKEN="" BENCH_TENANT=""
curl -s -o /dev/null -w '%{http_code}' "$base/api/cases" | grep -qx 401 || Die "expected a 401 without a token"
Scenario unauthorized "GET /api/cases without a token (401)" nginx

export BENCH_TOKEN="$token" BENCH_TENANT="$tenant"
Want cases_list && Expect 200 GET /api/cases
Scenario cases_list "GET /api/cases (first page of 20 and the total)" pgbench "$ROOT/bench/pg_cases_list.sql"
# Runs with cases_list, whose server figures it compares with.
if Want cases_list; then
  PeerScenario cases_list_go "GET /api/cases on Go net/http + lib/pq (bench/peers/cases_list.go)" \
    "$peer$BENCH_PATH"
  PgbenchScenario cases_count "GET /api/cases if its total counted the cases (pgbench)" \
    "$ROOT/bench/pg_cases_count.sql"
fi

export BENCH_PATH="/api/cases/{item}" BENCH_ITEMS="$work/case_ids"
Want case_get && Expect 200 GET "/api/cases/$(head -n1 "$work/case_ids")"
Scenario case_get "GET /api/cases/{id} (case, parties, events, deadline count)" pgbench \
  "$ROOT/bench/pg_case_get.sql" "$work/case_ids"

export BENCH_PATH="/api/deadlines/{item}" BENCH_ITEMS="$work/deadline_ids"
Want deadline_get && Expect 200 GET "/api/deadlines/$(head -n1 "$work/deadline_ids")"
Scenario deadline_get "GET /api/deadlines/{id}" pgbench "$ROOT/bench/pg_deadline_get.sql" \
  "$work/deadline_ids"

export BENCH_METHOD=POST BENCH_PATH=/api/deadlines/determine BENCH_ITEMS="$work/dates"
export BENCH_BODY='{"proceeding_type":"upc_infringement","trigger_event_date":"{item}"}'
Want determine && Expect 200 POST /api/deadlines/determine '{"proceeding_type":"upc_infringement","trigger_event_date":"2025-03-10"}'
Scenario determine "POST /api/deadlines/determine (upc_infringement, random dates 2024-2026)" \
  pgbench "$ROOT/bench/pg_determine.sql"

export BENCH_METHOD=GET BENCH_PATH=/api/dashboard BENCH_ITEMS="" BENCH_BODY=""
Want dashboard && Expect 200 GET /api/dashboard
Scenario dashboard "GET /api/dashboard (summary, the week's deadlines and appointments, activity)" \
  pgbench "$ROOT/bench/pg_dashboard.sql"
# The conflict check and search, in the firm of 100,000 parties (bench/conflict_data.sql), whose
# owner is tenant A's: five names a check, drawn from 200 sets; search terms from 30.
if Want conflict_check || Want search; then
  saved_tenant="$tenant"
  tenant="$(psql -XAtc "SELECT bench.id('C-tenant')")"
  export BENCH_TENANT="$tenant"
  psql -XAtc "SELECT body FROM bench.conflict_names ORDER BY k" >"$work/conflict_bodies"
  psql -XAtc "SELECT literal FROM bench.conflict_names ORDER BY k" >"$work/conflict_literals"
  psql -XAtc "SELECT url FROM bench.search_terms" >"$work/search_urls"
  psql -XAtc "SELECT plain FROM bench.search_terms" >"$work/search_plain"
  export BENCH_METHOD=POST BENCH_PATH=/api/conflict-check BENCH_ITEMS="$work/conflict_bodies"
  export BENCH_BODY='{"names":{item}}'
  Expect 200 POST /api/conflict-check "{\"names\":$(head -n1 "$work/conflict_bodies")}"
  # pgbench stores the names and hits of a check the server ran, as a typical record.
  last_check="(SELECT id FROM tarvo.conflict_checks WHERE tenant_id = '$tenant' ORDER BY checked_at DESC LIMIT 1)"
  hits_json="$(psql -XAtc "SELECT coalesce(json_agg(h), '[]') FROM tarvo.conflict_check_hits h WHERE check_id = $last_check")"
  names_json="$(psql -XAtc "SELECT names FROM tarvo.conflict_checks WHERE id = $last_check")"
  echo "  a check of five names stores $(psql -XAtc "SELECT count(*) FROM tarvo.conflict_check_hits WHERE check_id = $last_check") hits"
  pgbench_extra=(-D hits_json="$hits_json" -D names_json="$names_json")
  Scenario conflict_check "POST /api/conflict-check (five names against 100,000 parties)" pgbench \
    "$ROOT/bench/pg_conflict_check.sql" "$work/conflict_literals"
  if Want conflict_check; then
    # The check's latency where it is not queueing: as many connections as PostgreSQL's CPUs.
    saved_connections="$connections" saved_threads="$wrk_threads"
    connections=$n_db
    [ "$wrk_threads" -le "$connections" ] || wrk_threads=$connections
    RunWrk "$base$BENCH_PATH" "$duration"
    connections="$saved_connections" wrk_threads="$saved_threads"
    for run in "$last_p99 at $connections connections" "$w_p99 at $n_db connections ($(printf '%.0f' "$w_rps") req/s, p50 $w_p50)"; do
      verdict="$(awk -v p="$(Micros "${run%% *}")" 'BEGIN { print (p < 50000 ? "below" : "NOT below") }')"
      echo "  the check's p99 ${run} is $verdict 50 ms"
    done
    results+=("$(printf '%-14s %10.0f %10s %6s  %-8s %-8s %7s %8s  %s' conflict_c$n_db "$w_rps" - - \
      "$w_p50" "$w_p99" "$(TailRatio "$w_p50" "$w_p99")" - "the check at $n_db connections")")
  fi
  export BENCH_METHOD=GET BENCH_PATH="/api/search?q={item}" BENCH_ITEMS="$work/search_urls" BENCH_BODY=""
  Want search && Expect 200 GET "/api/search?q=$(head -n1 "$work/search_urls")"
  pgbench_extra=(-D search_types="{cases,parties,notes,deadlines,documents,appointments}")
  Scenario search "GET /api/search?q= (every type, 20 hits, firm of 20,000 cases)" pgbench \
    "$ROOT/bench/pg_search.sql" "$work/search_plain"
  pgbench_extra=()
  tenant="$saved_tenant"
  export BENCH_TENANT="$tenant" BENCH_ITEMS="" BENCH_BODY=""
fi

# Uploads and downloads of 10 MiB files through object storage.
if Want upload || Want download; then
  head -c "$transfer_bytes" /dev/urandom >"$work/transfer.raw"
  boundary="benchFormBoundary"
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="bench.pdf"\r\n' "$boundary"
    printf 'Content-Type: application/pdf\r\n\r\n'
    cat "$work/transfer.raw"
    printf '\r\n--%s--\r\n' "$boundary"
  } >"$work/transfer.form"
  bench_case="$(head -n1 "$work/case_ids")"
  export BENCH_METHOD=POST BENCH_PATH="/api/cases/$bench_case/documents" BENCH_ITEMS="" BENCH_BODY=""
  export BENCH_BODY_FILE="$work/transfer.form" BENCH_CONTENT_TYPE="multipart/form-data; boundary=$boundary"
  document="$(curl -s -H "Authorization: Bearer $token" -H "X-Tenant-ID: $tenant" \
    -H "Content-Type: $BENCH_CONTENT_TYPE" --data-binary "@$work/transfer.form" "$base$BENCH_PATH" |
    sed -n 's/^{"id":"\([^"]*\)".*/\1/p')"
  [ -n "$document" ] || Die "the upload of a 10 MiB file failed"
  TransferScenario upload "POST /api/cases/{id}/documents (10 MiB file, multipart)" \
    /storage/v1/object/ordavel-documents/bench/direct.pdf
  export BENCH_METHOD=GET BENCH_PATH="/api/documents/$document" BENCH_BODY_FILE="" BENCH_CONTENT_TYPE=""
  Want download && Expect 200 GET "$BENCH_PATH"
  TransferScenario download "GET /api/documents/{id} (10 MiB file)" \
    /storage/v1/object/ordavel-documents/bench/direct.pdf
  unset BENCH_BODY_FILE BENCH_CONTENT_TYPE
fi

IdleConnections

# The background jobs, on a server of their own over the same database: started with the
# test-control door (loopback only; the door runs a job's round at once and sets the clock)
# and with the mail server below, after the first server has stopped, whose mail job would
# otherwise take the outbox too (without SMTP settings it marks mail sent unsent).
if Want reminders || Want outbox; then
  StopPid "$server_pid"
  server_pid=""
  mkdir -p "$work/smtp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/smtp/key.pem" -out "$work/smtp/cert.pem" \
    >/dev/null 2>&1 || Die "could not make the mail server's certificate"
  "${pin_server[@]}" /usr/bin/python3 "$ROOT/bench/smtp_sink.py" serve "$work/smtp" \
    "$work/smtp/cert.pem" "$work/smtp/key.pem" bench bench-secret 2>"$work/smtp/err" &
  smtp_pid=$!
  WaitFor test -f "$work/smtp/port" || { cat "$work/smtp/err" >&2; Die "the mail server did not come up"; }
  smtp_port="$(cat "$work/smtp/port")"
  jobs_port="$(FreePort)"
  jobs_base="http://127.0.0.1:$jobs_port"
  Say "starting the job server on 127.0.0.1:$jobs_port (TEST_CONTROL=1, mail to 127.0.0.1:$smtp_port)"
  env PORT="$jobs_port" SUPABASE_JWT_SECRET="$secret" TEST_CONTROL=1 \
    SMTP_HOST=127.0.0.1 SMTP_PORT="$smtp_port" SMTP_USER=bench SMTP_PASS=bench-secret \
    SMTP_CA_FILE="$work/smtp/cert.pem" \
    DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/bench?sslmode=disable" \
    "${pin_server[@]}" "$server_bin" >"$work/jobs.log" 2>"$work/jobs.err" &
  server_pid=$!
  WaitFor curl -fs "$jobs_base/health" || { cat "$work/jobs.err" >&2; Die "the job server did not come up"; }
  # Runs one round of job $1 through the door; sets job_seconds.
  RunJob() {
    local got
    got="$(curl -s -o "$work/job.out" -w '%{http_code} %{time_total}' --max-time 300 -X POST \
      "$jobs_base/test-control/jobs/$1/run")"
    [ "${got%% *}" = 200 ] || { cat "$work/job.out" >&2; Die "the $1 round answered ${got%% *}"; }
    job_seconds="${got#* }"
  }
  # The round the server ran at start has ended once a round through the door has run.
  RunJob reminders
  Count() { psql -XAtc "$1"; }
  r_tenant="$(Count "SELECT bench.id('R-tenant')")"
  o_tenant="$(Count "SELECT bench.id('O-tenant')")"
  # The mail job runs every 10 s; the reminder round starts just after one of its rounds, so
  # that none sends the reminders' mails while it runs, and the clock is then set a day back,
  # so that none is due afterwards either. The outbox mails, put in then, are due a second
  # after that clock, which moves on to them just before the mail round that is timed.
  Psql -v today="$(date +%F)" -v deadlines="$reminder_deadlines" -v users="$reminder_users" \
    -f "$ROOT/bench/jobs_data.sql" >/dev/null
  clock_base="$(date -u -d '-1 day' '+%F %T')"
  if Want reminders; then
    Say "scenario reminders: one reminder round over $reminder_deadlines deadlines due in 7, 3 and 1 days, $reminder_users users"
    rounds="$(grep -c '"mail outbox checked"' "$work/jobs.log" || true)"
    for ((i = 0; i < 120; i++)); do
      [ "$(grep -c '"mail outbox checked"' "$work/jobs.log" || true)" -gt "$rounds" ] && break
      sleep 0.1
    done
    RunJob reminders
    curl -fs -o /dev/null -X PUT -d "{\"now\":\"$(date -u -d "$clock_base" '+%FT%TZ')\"}" \
      "$jobs_base/test-control/clock" || Die "setting the job server's clock failed"
    created="$(Count "SELECT count(*) FROM tarvo.notifications WHERE tenant_id = '$r_tenant'")"
    queued="$(Count "SELECT count(*) FROM tarvo.mail_outbox WHERE tenant_id = '$r_tenant'")"
    mailed="$(Count "SELECT count(*) FROM tarvo.mail_outbox WHERE tenant_id = '$r_tenant' AND state <> 'pending'")"
    expected=$((reminder_deadlines * reminder_users))
    rate="$(awk -v n="$created" -v t="$job_seconds" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }')"
    printf '  round %.2f s: %s notifications (%s mails queued), %s notifications/s\n' \
      "$job_seconds" "$created" "$queued" "$rate"
    [ "$created" -eq "$expected" ] || echo "  WARNING: expected $expected notifications: the figures are not valid"
    [ "$mailed" -eq 0 ] || echo "  note: a mail round sent $mailed of these mails while the round ran"
    note=""
    [ "$mailed" -eq 0 ] || note=" ($mailed mailed meanwhile)"
    results+=("$(printf '%-14s %10s %10s %6s  %s' reminders "$rate/s" - - \
      "$(printf '%s notifications in a %.2f s round%s' "$created" "$job_seconds" "$note")")")
  else
    curl -fs -o /dev/null -X PUT -d "{\"now\":\"$(date -u -d "$clock_base" '+%FT%TZ')\"}" \
      "$jobs_base/test-control/clock" || Die "setting the job server's clock failed"
  fi
  if Want outbox; then
    Say "scenario outbox: $outbox_mails outbox mails to aiosmtpd (implicit TLS, AUTH PLAIN), against smtplib over one connection"
    Psql -v mails="$outbox_mails" -v mail_due="$(date -u -d "$clock_base UTC +1 second" '+%F %T+00')" \
      -f "$ROOT/bench/jobs_data.sql" >/dev/null
    before="$(cat "$work/smtp/count" 2>/dev/null || echo 0)"
    curl -fs -o /dev/null -X PUT -d "{\"now\":\"$(date -u -d "$clock_base UTC +2 seconds" '+%FT%TZ')\"}" \
      "$jobs_base/test-control/clock" || Die "setting the job server's clock failed"
    RunJob mail
    sent="$(Count "SELECT count(*) FROM tarvo.mail_outbox WHERE tenant_id = '$o_tenant' AND state = 'sent'")"
    got="$(cat "$work/smtp/count" 2>/dev/null || echo 0)"
    [ "$sent" -eq "$outbox_mails" ] && [ "$((got - before))" -eq "$outbox_mails" ] ||
      echo "  WARNING: $sent of $outbox_mails mails marked sent, $((got - before)) received: the figures are not valid"
    s_rate="$(awk -v n="$sent" -v t="$job_seconds" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }')"
    printf '  server   %s mails in %.2f s: %s mails/s (a connection and login per mail)\n' \
      "$sent" "$job_seconds" "$s_rate"
    b_seconds="$("${pin_server[@]}" /usr/bin/python3 "$ROOT/bench/smtp_sink.py" send "$work/smtp" \
      "$smtp_port" "$work/smtp/cert.pem" bench bench-secret "$before" "$((before + outbox_mails))")" ||
      Die "the smtplib loop failed"
    b_rate="$(awk -v n="$outbox_mails" -v t="$b_seconds" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }')"
    printf '  smtplib  %s mails in %.2f s: %s mails/s (one connection, one login)\n' \
      "$outbox_mails" "$b_seconds" "$b_rate"
    ratio="$(awk -v s="$s_rate" -v b="$b_rate" 'BEGIN { printf "%.2f", (b > 0 ? s / b : 0) }')"
    printf '  ratio server/smtplib = %s\n' "$ratio"
    results+=("$(printf '%-14s %10s %10s %6s  %s' outbox "$s_rate/s" "$b_rate/s" "$ratio" \
      "$(printf '%s mails: %.2f s against %.2f s (smtplib, one connection)' "$outbox_mails" "$job_seconds" "$b_seconds")")")
  fi
fi

echo
echo "summary (req/s, notifications/s or mails/s; ratio = server / baseline; latency and peak RSS of the server run)"
printf '%-14s %10s %10s %6s  %-8s %-8s %7s %8s  %s\n' scenario server baseline ratio p50 p99 \
  p99/p50 "RSS MiB" "wrk CPUs busy (server/baseline run)"
printf '%s\n' "${results[@]}"
echo
echo "$start_report"
IdleReport "after the runs"
