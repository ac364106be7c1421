#!/usr/bin/env bash
# Builds and runs the folder-watcher benchmark on 100,000 files in 1,000 folders (a
# temporary tree). Arguments: [folders] [files per folder].
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target folderwatcherbench -j3 >/dev/null
"$build/bin/folderwatcherbench" "$@"
