#!/usr/bin/env bash
# The edge's HTTP front end beside nginx (one and two hops) and the peer
# gateway, against one fast upstream, in one unattended run; or the soak run.
# Not run by CI. See docs/benchmarks.md, "Edge HTTP front end: one harness".
#
#   bench/http/run.sh [bench.mjs options]       e.g. --seconds 10 --conns 1,128 --json out.json
#   bench/http/run.sh soak [soak.mjs options]   e.g. --minutes 60 --json soak.json
#
#   ORVEX_BUILD_DIR   build directory holding the binaries (default build/default)
#
# Installs the peer gateway as bench/gateway/run.sh does (pinned, install
# scripts off) and runs everything inside a network namespace of its own whose
# only interface is loopback (the gateway listens on every interface); without
# one it stops unless ORVEX_BENCH_ALLOW_HOST_NET=1. Raises the open-files limit
# to the hard limit. Every process started is written to a PID file; on any
# exit the trap ends the driver and then each PID still alive, by PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
gw=$repo/bench/gateway
BUILD_DIR=${ORVEX_BUILD_DIR:-$repo/build/default}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$repo/$BUILD_DIR ;; esac
export ORVEX_BUILD_DIR=$BUILD_DIR

driver=bench.mjs
if [ "${1:-}" = soak ]; then driver=soak.mjs; shift; fi

if [ "${ORVEX_BENCH_IN_NETNS:-}" != 1 ]; then
  for b in apps/orvex-edge/orvex-edge apps/orvex-node/orvex-node; do
    [ -x "$BUILD_DIR/$b" ] || { echo "run.sh: $BUILD_DIR/$b is missing (build it first)" >&2; exit 1; }
  done
  for t in node wrk nginx; do
    command -v "$t" >/dev/null || { echo "run.sh: $t is not installed" >&2; exit 1; }
  done
  if [ "$driver" = bench.mjs ] && { [ ! -f "$gw/node_modules/.package-lock.json" ] || [ "$gw/package-lock.json" -nt "$gw/node_modules/.package-lock.json" ]; }; then
    (cd "$gw" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
  # The namespace starts with its loopback down: `ip` (iproute2) brings it up.
  if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    echo "run.sh: running inside a network namespace of its own (loopback only)" >&2
    [ "$driver" = soak.mjs ] && set -- soak "$@"
    # shellcheck disable=SC2016  # expanded by the inner shell
    exec unshare -n env ORVEX_BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
  if [ "${ORVEX_BENCH_ALLOW_HOST_NET:-}" != 1 ]; then
    echo "run.sh: cannot make a network namespace; the gateway would listen on every interface." >&2
    echo "run.sh: set ORVEX_BENCH_ALLOW_HOST_NET=1 to run on the host network anyway." >&2
    exit 1
  fi
fi

hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=1048576
ulimit -n "$hard" || echo "run.sh: cannot raise the open-files limit to $hard" >&2
export ORVEX_BENCH_NOFILE
ORVEX_BENCH_NOFILE=$(ulimit -n)
echo "run.sh: load average $(cut -d' ' -f1-3 /proc/loadavg) at start, $(nproc) cores, open files limit $(ulimit -n)" >&2

pids=$(mktemp /tmp/orvex-http-bench-pids.XXXXXX)
export ORVEX_BENCH_PID_FILE=$pids
driver_pid=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    kill -TERM "$driver_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$driver_pid" 2>/dev/null || true
  fi
  # Whatever the driver started and did not stop (it was killed, say): each
  # recorded PID that still runs with its recorded start time and is not a
  # zombie.
  ours() {
    local f
    f=$(sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a f <<< "$f"
    # f[0] is field 3 (state), f[19] field 22 (start time).
    [ "${f[0]}" != Z ] && [ "${f[19]}" = "$2" ]
  }
  # (Processes the driver killed as it went down may take a moment to go.)
  local left=() p st
  for _ in $(seq 10); do
    left=()
    while read -r p st; do
      [ -n "$p" ] && ours "$p" "$st" && left+=("$p")
    done < "$pids"
    [ ${#left[@]} -eq 0 ] && break
    sleep 0.1
  done
  if [ ${#left[@]} -gt 0 ]; then
    echo "run.sh: stopping ${#left[@]} process(es) left behind: ${left[*]}" >&2
    kill -TERM "${left[@]}" 2>/dev/null || true
    sleep 2
    for p in "${left[@]}"; do
      st=$(grep "^$p " "$pids" | cut -d' ' -f2)
      if ours "$p" "$st"; then kill -KILL "$p" 2>/dev/null || true; fi
    done
  fi
  rm -f "$pids"
  echo "run.sh: load average $(cut -d' ' -f1-3 /proc/loadavg) at end" >&2
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

node "$here/$driver" "$@" &
driver_pid=$!
wait "$driver_pid"
