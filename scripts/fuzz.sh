#!/usr/bin/env bash
# Fuzzes the packet link's reading side for SECONDS seconds (default 60).
# Builds the `fuzz` preset (clang + libFuzzer + AddressSanitizer), then runs
# link_reader_fuzz from the seed and regression inputs in fuzz/corpus/ (read
# only: inputs the run discovers stay in a temporary directory). Exits 0 when
# nothing is found; on a crash, the input is kept under <build>/artifacts/ and
# the script fails (fix the fault, then add the input to fuzz/corpus/).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "${seconds}" in
  ''|*[!0-9]*) echo "usage: scripts/fuzz.sh SECONDS" >&2; exit 2 ;;
esac

# FUZZ_BUILD_DIR overrides the preset's build directory.
build="${FUZZ_BUILD_DIR:-build/fuzz}"

bash scripts/install-deps.sh
cmake --preset fuzz -B "${build}" >/dev/null
cmake --build "${build}" --target link_reader_fuzz -j "$(nproc 2>/dev/null || echo 2)"

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
artifacts="${build}/artifacts"
mkdir -p "${artifacts}"

echo "=== fuzz: link_reader_fuzz for ${seconds}s"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
  "${build}/fuzz/link_reader_fuzz" \
  -max_total_time="${seconds}" \
  -timeout=30 \
  -rss_limit_mb=4096 \
  -print_final_stats=1 \
  -artifact_prefix="${artifacts}/" \
  "${work}" fuzz/corpus
