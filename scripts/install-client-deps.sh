#!/usr/bin/env bash
# Installs what the demo (scripts/demo.sh) and the OpenAI client test
# (tests/client) need beyond the build: curl, jq, Node.js with npm, and the
# client test's pinned npm packages (npm ci from its lock file). Idempotent.
set -euo pipefail

need=()
command -v curl >/dev/null || need+=(curl)
command -v jq >/dev/null || need+=(jq)
# Node.js may come from another apt source that bundles npm: ask for the
# Debian packages only when the commands are missing.
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-client-deps: installing ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

client_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/client"
if [ -f "$client_dir/package-lock.json" ]; then
  # npm ci writes node_modules/.package-lock.json; a newer lock file means
  # the pinned set changed since the last install.
  stamp="$client_dir/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$client_dir/package-lock.json" -nt "$stamp" ]; then
    echo "install-client-deps: npm ci in tests/client"
    (cd "$client_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
