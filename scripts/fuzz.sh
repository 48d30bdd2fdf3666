#!/usr/bin/env bash
# Fuzzes the packet link's reading side for SECONDS seconds in all (default
# 60), split between two targets: link_frames_fuzz (frame reader, envelope
# decoding and dispatch in-process: many inputs per second) gets half, and
# link_reader_fuzz (whole links over socketpairs, with their threads) the
# rest. Builds the `fuzz` preset (clang + libFuzzer + AddressSanitizer), then
# runs each from the seed and regression inputs in fuzz/corpus/ (read only:
# inputs the runs discover stay in temporary directories). Exits 0 when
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
cmake --build "${build}" --target link_frames_fuzz link_reader_fuzz -j "$(nproc 2>/dev/null || echo 2)"

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
artifacts="${build}/artifacts"
mkdir -p "${artifacts}"

# Half for the in-process target, the rest (at least one second each) for
# the whole-link one.
frames_seconds=$(( seconds / 2 ))
(( frames_seconds >= 1 )) || frames_seconds=1
reader_seconds=$(( seconds - frames_seconds ))
(( reader_seconds >= 1 )) || reader_seconds=1

for target in link_frames_fuzz link_reader_fuzz; do
  if [[ "${target}" == link_frames_fuzz ]]; then t="${frames_seconds}"; else t="${reader_seconds}"; fi
  mkdir -p "${work}/${target}"
  echo "=== fuzz: ${target} for ${t}s"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
    "${build}/fuzz/${target}" \
    -max_total_time="${t}" \
    -timeout=30 \
    -rss_limit_mb=4096 \
    -print_final_stats=1 \
    -artifact_prefix="${artifacts}/" \
    "${work}/${target}" fuzz/corpus
done
