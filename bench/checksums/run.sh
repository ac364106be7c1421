#!/usr/bin/env bash
# Hashes a 1 GiB file with the client's checksum code and with the matching
# coreutils tools, and prints throughput and ratios.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target bench_checksums -j3 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
head -c 1073741824 /dev/urandom >"$work/data.bin"

"$build/bin/bench_checksums" "$work/data.bin" "${ROUNDS:-3}"
