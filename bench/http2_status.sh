#!/usr/bin/env bash
# h2load against /status on the HTTPS port of the real executable: HTTP/2 and
# HTTP/1.1 (h2load --h1) in one run, 64 clients each, one request in flight per
# client; requests per second and the 99th percentile of the request times side
# by side.
#
#   bench/http2_status.sh [server binary] (default build/release/vorlund-server)
#   REQUESTS=200000 bench/http2_status.sh
#
# Needs h2load (Debian's nghttp2-client, installed by scripts/setup). The server
# runs in a temporary directory on free ports beside 8443 and is stopped after.
set -euo pipefail
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/release/vorlund-server}")
requests=${REQUESTS:-100000}
clients=64
threads=${THREADS:-4}
command -v h2load > /dev/null || { echo "h2load is missing: scripts/setup installs nghttp2-client" >&2; exit 1; }

run=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

free() { ! (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
# The next free port from $port on, in $picked.
port=20000
pick() {
  while ! free "$port"; do port=$((port + 1)); done
  picked=$port
  port=$((port + 1))
}
pick; http=$picked
pick; login=$picked
pick; world=$picked
while ! free $((world + 1)); do pick; world=$picked; done

(cd "$run" && exec "$server" -http-port="$http" -login-port="$login" -world-port="$world") 2> "$run/stderr" &
pid=$!
for _ in $(seq 1 300); do
  grep -q "Listening on all interfaces" "$run/stderr" && ! free 8443 && break
  kill -0 "$pid" 2> /dev/null || { cat "$run/stderr" >&2; exit 1; }
  sleep 0.1
done

url=https://127.0.0.1:8443/status
# One warm-up run of each, so that both measure a warm server.
h2load -n 2000 -c "$clients" "$url" > /dev/null
h2load --h1 -n 2000 -c "$clients" "$url" > /dev/null

measure() {
  local name=$1 file=$2; shift 2
  local out="$run/$file.out" log="$run/$file.log"
  h2load "$@" -n "$requests" -c "$clients" -t "$threads" -m 1 --log-file="$log" "$url" > "$out"
  local rps ok p99
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$out")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$out")
  # The log's third column is each request's time in microseconds.
  p99=$(cut -f3 "$log" | sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < NR * 0.99) i++; if (i < 1) i = 1; printf "%.2f", v[i] / 1000}')
  printf '%-10s %12s %10s %12s\n' "$name" "$rps" "$ok" "$p99"
}

echo "h2load: $requests requests to /status, $clients clients, 1 request in flight per client"
printf '%-10s %12s %10s %12s\n' protocol "req/s" "2xx" "p99 (ms)"
measure HTTP/2 h2
measure HTTP/1.1 h1 --h1
