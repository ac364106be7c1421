#!/usr/bin/env bash
# Builds and runs the socket API benchmark: a folder of 10,000 files synced from the
# development server (127.0.0.1, in process), asked for the status of every file over one
# connection with all requests written at once, beside raw SQLite look-ups of the same
# journal; and the worst answer latency while the first sync of those files runs.
# Arguments: [files] [runs].
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target socketapibench -j3 >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
QT_QPA_PLATFORM=offscreen "$build/bin/socketapibench" "$@"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
