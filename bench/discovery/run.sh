#!/usr/bin/env bash
# Builds and runs the discovery benchmark: 100,000 files in 1,000 folders, already
# synced and unchanged, once with the root ETag unchanged and once with every folder's
# ETag changed. Arguments: [folders] [files per folder].
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target discoverybench -j3 >/dev/null
"$build/bin/discoverybench" "$@"
