#!/usr/bin/env bash
# Fault drill: clients keep a mix of streamed, plain and cancelled requests
# going while node agents are killed and restarted and the edge reloads its
# configuration; then checks that nothing hung, leaked or stayed in flight.
#
#   scripts/fault-drill.sh [BUILD_DIR]      (default build/default)
#   DRILL_SECONDS=60 DRILL_CLIENTS=6        length and number of clients
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
export ORVEX_EDGE_BIN="${ORVEX_EDGE_BIN:-$build/apps/orvex-edge/orvex-edge}"
export ORVEX_NODE_BIN="${ORVEX_NODE_BIN:-$build/apps/orvex-node/orvex-node}"
for b in "$ORVEX_EDGE_BIN" "$ORVEX_NODE_BIN"; do
  if [ ! -x "$b" ]; then
    echo "fault-drill: $b is missing; build the orvex-edge and orvex-node targets first" >&2
    exit 2
  fi
done
seconds="${DRILL_SECONDS:-60}"
echo "=== fault drill: ${seconds}s against $build"
# The drill bounds its own waits; the outer bound only guards against a wedged Node.js.
exec timeout --kill-after=10 $(( seconds + 240 )) \
  node tests/e2e/drill.mjs --seconds "$seconds" --clients "${DRILL_CLIENTS:-6}"
