#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent: installs only what
# is missing and runs `apt-get update` only when something is.
set -euo pipefail

# curl, jq, Node.js and the client test's npm packages.
bash "$(dirname "$0")/install-client-deps.sh"

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libprotobuf-dev protobuf-compiler
  libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libyaml-cpp-dev libspdlog-dev libcli11-dev libcurl4-openssl-dev libcpp-httplib-dev
  libboost1.81-dev libssl-dev openssl
  libgoogle-perftools-dev
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
