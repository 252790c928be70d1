# Shared by the bench commands: sourced, never run. Builds the tools,
# makes a temporary prefix, starts nginx and the service there, and stops
# everything it started when the command exits.
#
# Settings (environment):
#   NOVEN_BENCH_BUILD    build directory (default: build/bench under the repository)
#   NOVEN_BENCH_SUMMARY  a file to which each benchmark appends its summary rows
#   NOVEN_BENCH_KEEP=1   keep the temporary prefix for inspection
#   NGINX_WORKERS        nginx worker_processes (default: auto, one per core)
#   NOVEN_PG_BIN         PostgreSQL's programs (default: PostgreSQL 15's)

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
BUILD=${NOVEN_BENCH_BUILD:-$ROOT/build/bench}
NOVEN=$BUILD/noven
TOOLS=$BUILD/bench
ECHO_MODULE=/usr/lib/nginx/modules/ngx_http_echo_module.so
CHAT_REPLY='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-model","choices":[{"index":0,"message":{"role":"assistant","content":"A for loop repeats its body once for each item. What would you like to repeat?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":900,"completion_tokens":20,"total_tokens":920}}'

PG_BIN=${NOVEN_PG_BIN:-/usr/lib/postgresql/15/bin}
PG_CLUSTER=$ROOT/tests/pg/cluster

STARTED_PIDS=()
WORK=""
PG_PARENT=""
PG_DIR=""

log() { printf '%s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

bench_cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do stop_pid "$pid"; done
  stop_pg_cluster
  if [[ -n $WORK && ${NOVEN_BENCH_KEEP:-0} != 1 ]]; then rm -rf "$WORK"; fi
  if [[ -n $WORK && ${NOVEN_BENCH_KEEP:-0} == 1 ]]; then log "kept $WORK"; fi
}

# Makes the temporary prefix and arranges the clean-up.
bench_init() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/noven-bench.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Builds the service and the tools, optimised (a no-op when up to date).
bench_build() {
  command -v wrk >/dev/null || die "wrk is missing: run bench/run-all, or see bench/README.md"
  [[ -f $ECHO_MODULE ]] || die "the nginx echo module is missing: see bench/README.md"
  mkdir -p "$BUILD"
  if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOVEN_TESTS=OFF \
    -DNOVEN_BENCH=ON && timeout 1200 cmake --build "$BUILD" -j "$(nproc)"; } >"$BUILD/bench-build.log" 2>&1; then
    tail -40 "$BUILD/bench-build.log" >&2
    die "the build failed (whole log: $BUILD/bench-build.log)"
  fi
}

# Raises this shell's descriptor limits (and so its children's) as far as
# the system allows: 10,000 asks in flight hold over 20,000 descriptors.
raise_fd_limit() {
  local want=$1
  if (($(ulimit -Hn) < want)); then ulimit -Hn "$want" 2>/dev/null || true; fi
  ulimit -Sn "$(ulimit -Hn)"
}

# A free TCP port on loopback outside the ephemeral range.
pick_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 10000))
    if [[ -z $(ss -Htln "sport = :$port") ]]; then
      echo "$port"
      return
    fi
  done
  die "no free port"
}

# Waits until something listens on 127.0.0.1:$1, for at most $2 seconds.
wait_listening() {
  local port=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if [[ -n $(ss -Htln "sport = :$port") ]]; then return 0; fi
    sleep 0.05
  done
  die "nothing listens on port $port after ${limit}s"
}

# Stops a process we started: TERM, then KILL after 5 s.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

forget_pid() {
  local keep=() pid
  for pid in "${STARTED_PIDS[@]}"; do [[ $pid == "$1" ]] || keep+=("$pid"); done
  STARTED_PIDS=("${keep[@]}")
}

# Starts nginx with the four fixed endpoints; sets HEALTH_PORT, CHAT_PORT,
# SLOW_PORT, STREAM_PORT and NGINX_PID. $1: the longest it may run, in seconds.
start_nginx() {
  local max=$1 prefix=$WORK/nginx
  HEALTH_PORT=$(pick_port)
  CHAT_PORT=$(pick_port)
  SLOW_PORT=$(pick_port)
  STREAM_PORT=$(pick_port)
  mkdir -p "$prefix/tmp" "$prefix/logs"
  sed -e "s|@PREFIX@|$prefix|g" -e "s|@ECHO_MODULE@|$ECHO_MODULE|g" \
    -e "s|@WORKERS@|${NGINX_WORKERS:-auto}|g" -e "s|@NOFILE@|$(ulimit -Hn)|g" \
    -e "s|@CONNECTIONS@|32768|g" -e "s|@HEALTH_PORT@|$HEALTH_PORT|g" \
    -e "s|@CHAT_PORT@|$CHAT_PORT|g" -e "s|@SLOW_PORT@|$SLOW_PORT|g" -e "s|@STREAM_PORT@|$STREAM_PORT|g" \
    -e "s|@CHAT_REPLY@|$CHAT_REPLY|g" "$BENCH_DIR/nginx/nginx.conf.in" >"$prefix/nginx.conf"
  timeout "$max" nginx -p "$prefix" -c "$prefix/nginx.conf" -g 'daemon off;' \
    >"$prefix/stdout.log" 2>&1 &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
  wait_listening "$HEALTH_PORT"
  wait_listening "$CHAT_PORT"
  wait_listening "$SLOW_PORT"
  wait_listening "$STREAM_PORT"
}

# Starts the service from a fresh working directory $WORK/$1 holding a copy
# of prompts/, pointed at the model endpoint on port $2; $3: the longest it
# may run. An existing data/ there (pre-filled) is kept. Sets SERVICE_PORT,
# SERVICE_PID (what to stop) and SERVICE_PROC (the service process itself).
start_service() {
  local dir=$WORK/$1 model_port=$2 max=$3 i
  mkdir -p "$dir"
  rm -rf "$dir/prompts"
  cp -r "$ROOT/prompts" "$dir/prompts"
  SERVICE_PORT=$(pick_port)
  (
    cd "$dir"
    export Secret_Token_Url="http://127.0.0.1:$model_port/v1/chat/completions"
    export Secret_Token_Key=bench-key
    export Secret_Token_Model=bench-model
    exec timeout "$max" "$NOVEN" -addr "127.0.0.1:$SERVICE_PORT" >service.out 2>&1
  ) &
  SERVICE_PID=$!
  STARTED_PIDS+=("$SERVICE_PID")
  wait_listening "$SERVICE_PORT"
  SERVICE_PROC=""
  for ((i = 0; i < 100; i++)); do
    SERVICE_PROC=$(pgrep -P "$SERVICE_PID" || true)
    if [[ -n $SERVICE_PROC ]]; then break; fi
    sleep 0.05
  done
  [[ -n $SERVICE_PROC ]] || die "cannot find the service process under $SERVICE_PID"
}

stop_service() {
  stop_pid "$SERVICE_PID"
  forget_pid "$SERVICE_PID"
}

# Starts a throwaway PostgreSQL cluster (tests/pg/cluster), which
# bench_cleanup stops however the command ends; sets PG_DIR (its socket
# directory) and PG_SETTINGS. The test cluster never syncs to disk, while
# SQLite syncs every commit: unless $1 is "off", PostgreSQL's own defaults
# come back, as a school would run it, so that both stores pay for
# durability.
start_pg_cluster() {
  local sync=${1:-on} i
  [[ -x $PG_BIN/psql ]] || die "PostgreSQL 15 is missing: run bench/run-all, or see bench/README.md"
  # Outside $WORK: mktemp makes $WORK private to us, and the server runs as
  # the postgres user when we are root.
  PG_PARENT=$(mktemp -d "${TMPDIR:-/tmp}/noven-bench-pg.XXXXXX")
  chmod 755 "$PG_PARENT"
  PG_DIR=$PG_PARENT/cluster
  timeout 120 "$PG_CLUSTER" start "$PG_DIR" || die "the PostgreSQL cluster did not start"
  if [[ $sync != off ]]; then
    psql_in postgres -c "ALTER SYSTEM SET fsync = on" -c "ALTER SYSTEM SET full_page_writes = on" \
      -c "ALTER SYSTEM SET synchronous_commit = on" -c "SELECT pg_reload_conf()" >/dev/null
    for ((i = 0; i < 100; i++)); do
      if [[ $(psql_in postgres -c "SHOW fsync") == on ]]; then break; fi
      sleep 0.05
    done
  fi
  PG_SETTINGS=$(psql_in postgres -F ' ' \
    -c "SELECT string_agg(name || '=' || setting, ' ' ORDER BY name) FROM pg_settings
        WHERE name IN ('fsync', 'synchronous_commit', 'full_page_writes')")
  log "PostgreSQL: $PG_SETTINGS"
}

stop_pg_cluster() {
  if [[ -z $PG_PARENT ]]; then return 0; fi
  timeout 60 "$PG_CLUSTER" stop "$PG_DIR" || log "could not stop the cluster in $PG_DIR"
  rm -rf "$PG_PARENT"
  PG_PARENT=""
}

# Runs psql as the superuser on database $1 of the cluster, unaligned and
# bare; the rest are psql's arguments. PSQL_TIMEOUT bounds it (default 60 s).
psql_in() {
  local db=$1
  shift
  timeout "${PSQL_TIMEOUT:-60}" "$PG_BIN/psql" -X -q -A -t -h "$PG_DIR" -U postgres -d "$db" \
    -v ON_ERROR_STOP=1 "$@"
}

# The URL that points the service at database $1 of the cluster.
pg_url() { echo "postgresql:///$1?host=$PG_DIR&user=postgres"; }

# The value of key=$1 in the key=value line $2.
field() {
  local key=$1 line=$2
  sed -n "s/.*\\b$key=\\([^ ]*\\).*/\\1/p" <<<"$line" | head -1
}

# Runs wrk; sets WRK_RPS, WRK_P50 and WRK_P99 (ms) and keeps the whole
# output in WRK_OUT.
run_wrk() {
  WRK_OUT=$(timeout 120 wrk --latency "$@" 2>&1) || die "wrk failed: $WRK_OUT"
  read -r WRK_RPS WRK_P50 WRK_P99 WRK_REQUESTS < <(awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { requests = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.1f %.3f %.3f %d\n", rps, p50, p99, requests }
  ' <<<"$WRK_OUT")
}

# The CPU time (user and system, every thread) that process $1 and all its
# descendants have used so far, in clock ticks.
cpu_ticks() {
  local -a pids=("$1")
  local i pid total=0 ticks
  for ((i = 0; i < ${#pids[@]}; i++)); do
    # shellcheck disable=SC2207  # a list of pids
    pids+=($(cat /proc/"${pids[i]}"/task/*/children 2>/dev/null))
  done
  for pid in "${pids[@]}"; do
    # utime and stime: fields 14 and 15, counted after the command's ")".
    ticks=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' /proc/"$pid"/stat 2>/dev/null) || continue
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

# Microseconds of CPU per request: $1 clock ticks over $2 requests.
cpu_us_per_request() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n == 0) print "nan"; else printf "%.2f\n", t * 1e6 / hz / n }'
}

# The median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The lowest and highest of the arguments, as "low–high".
spread() {
  printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END {
    if (NR == 0) print "nan"; else print lo "–" hi }'
}

# $1 / $2 to three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else printf "%.3f\n", a / b }'; }

# Appends one summary row: benchmark, figure, value, baseline, ratio, goal, verdict.
summary_row() {
  local IFS='|'
  if [[ -n ${NOVEN_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$NOVEN_BENCH_SUMMARY"; fi
}

# Prints rows of |-separated fields as an aligned table.
print_table() {
  awk -F '|' '
    { rows[NR] = $0; for (i = 1; i <= NF; i++) if (length($i) > w[i]) w[i] = length($i) }
    END {
      for (r = 1; r <= NR; r++) {
        n = split(rows[r], f, "|"); line = ""
        for (i = 1; i <= n; i++) line = line sprintf(i < n ? "%-" w[i] "s  " : "%s", f[i])
        print line
      }
    }'
}
