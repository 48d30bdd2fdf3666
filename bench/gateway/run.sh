#!/usr/bin/env bash
# The chat completion workload directly, through orvex-edge + one orvex-node
# agent, and through the peer gateway, against one stand-in model server.
# Installs the gateway (pinned, from package-lock.json, install scripts off)
# into bench/gateway/node_modules; CI does not run this.
#
# The gateway listens on all interfaces. When this script can make a network
# namespace (root, `unshare -n`), the whole run happens inside one whose only
# interface is loopback; otherwise it stops unless ORVEX_BENCH_ALLOW_HOST_NET=1
# (the benchmark itself only ever talks to 127.0.0.1).
#
# Usage: bench/gateway/run.sh [bench.mjs options]   (e.g. --seconds 10)
#   ORVEX_BUILD_DIR   build directory holding the binaries (default build/default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
BUILD_DIR=${ORVEX_BUILD_DIR:-$repo/build/default}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$repo/$BUILD_DIR ;; esac
export ORVEX_BUILD_DIR=$BUILD_DIR

if [ "${ORVEX_BENCH_IN_NETNS:-}" != 1 ]; then
  for b in apps/orvex-edge/orvex-edge apps/orvex-node/orvex-node; do
    [ -x "$BUILD_DIR/$b" ] || { echo "run.sh: $BUILD_DIR/$b is missing (build it first)" >&2; exit 1; }
  done
  if [ ! -f "$here/node_modules/.package-lock.json" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    (cd "$here" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
  # The namespace starts with its loopback down: `ip` (iproute2) brings it up.
  if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    echo "run.sh: running inside a network namespace of its own (loopback only)" >&2
    # shellcheck disable=SC2016  # expanded by the inner shell
    exec unshare -n env ORVEX_BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
  if [ "${ORVEX_BENCH_ALLOW_HOST_NET:-}" != 1 ]; then
    echo "run.sh: cannot make a network namespace; the gateway would listen on every interface." >&2
    echo "run.sh: set ORVEX_BENCH_ALLOW_HOST_NET=1 to run on the host network anyway." >&2
    exit 1
  fi
fi

echo "run.sh: load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
exec node "$here/bench.mjs" "$@"
