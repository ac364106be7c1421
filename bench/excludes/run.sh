#!/usr/bin/env bash
# Builds and runs the exclude-list benchmark: a generated root list of 5,000 patterns
# (plain names, "*suffix" patterns, folder names, full paths, other wildcards), then a
# walk over 100 folders that each have a one-line list, and whole-path checks.
# Arguments: [patterns] [folders] [files].
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target excludebench -j3 >/dev/null
"$build/bin/excludebench" "$@"
