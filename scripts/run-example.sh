#!/usr/bin/env bash
# Builds and runs the link demo: two link endpoints joined over a socketpair
# exchange messages and a request/response, and report what happened and the
# measured rates.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target link_demo -j "$(nproc 2>/dev/null || echo 2)"
exec ./build/default/examples/link_demo "$@"
