#!/usr/bin/env bash
# Installs what the build needs, builds and runs the test suite with CTest.
# Usage: scripts/test.sh [preset ...]   (presets: default asan tsan; default: default)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# When ccache is there, let clones at other paths share its entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(default); fi
jobs=$(nproc 2>/dev/null || echo 2)

for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset}: test"
  # A test that fails fails the run: tests wait for conditions with bounded
  # deadlines, never for a fixed time, so a failure is a fault to fix.
  ctest --preset "${preset}" -j "${jobs}"
done
