#!/usr/bin/env bash
# Builds orvex-edge and orvex-node with profile-guided optimisation (GCC), for
# hosts where the daemons serve for real: the same code as the default build,
# laid out after a training run so that the code a request runs sits together
# (on a 15-core VM, 0.05 to 0.07 ms less on a request through edge and agent
# that idle between requests; see docs/benchmarks.md).
#
#   scripts/build-pgo.sh [BUILD_DIR]     (default build/pgo)
#
# Three steps in BUILD_DIR: an instrumented build (ORVEX_PGO=generate), the
# training run (scripts/pgo-train.mjs: a stand-in model server, the edge and
# one agent on loopback, about 20 s of the traffic they serve), and the
# optimised build from those counts (ORVEX_PGO=use). Needs what the default
# build needs, and Node.js for the training run (scripts/install-deps.sh
# installs both). The binaries are BUILD_DIR/apps/orvex-edge/orvex-edge and
# BUILD_DIR/apps/orvex-node/orvex-node; ORVEX_BUILD_DIR=BUILD_DIR points
# scripts/demo.sh --no-build and bench/http/run.sh at them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/pgo}
case "$dir" in /*) ;; *) dir=$(pwd)/$dir ;; esac
jobs=$(nproc 2>/dev/null || echo 2)
# Counts and objects must meet exactly: no cached objects from elsewhere.
export CCACHE_DISABLE=1

configure() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_WERROR=ON \
    -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF -DORVEX_BUILD_EXAMPLES=OFF -DORVEX_PGO="$1" >/dev/null
}

echo "=== build-pgo: instrumented build in $dir"
configure generate
cmake --build "$dir" -j "$jobs" --target orvex-edge orvex-node
# Counts of an earlier training would be added to this one's.
find "$dir" -name '*.gcda' -delete

echo "=== build-pgo: training run"
node scripts/pgo-train.mjs --build-dir "$dir"
count=$(find "$dir" -name '*.gcda' | wc -l)
if [ "$count" -eq 0 ]; then
  echo "build-pgo: the training run wrote no profile" >&2
  exit 1
fi
echo "build-pgo: $count profiles written"

echo "=== build-pgo: optimised build"
configure use
cmake --build "$dir" -j "$jobs" --target orvex-edge orvex-node
echo "build-pgo: $dir/apps/orvex-edge/orvex-edge and $dir/apps/orvex-node/orvex-node"
