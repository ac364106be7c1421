#!/usr/bin/env bash
# The GUI program against a server whose every picture costs the decoder time: ROWS (40)
# activities with an icon and a preview each, all answered with PICTURE (jpeg100: 4096 x
# 4096 with 100 scans that each pass over every block; also jpeg16, png16, gif, svg), the
# user's avatar too. The built program is set up from its command line and started with a
# fresh home under a private Xvfb, session bus and keyring; its socket is asked twice a
# second for SECONDS (60). Prints the slowest answer, the answers over a second, the
# program's peak memory and the pictures sent.
#
# Usage: bash bench/gui-pictures/run.sh [picture] [rows] [seconds]
# Environment: BUILD_DIR=build
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target guipicturesbench dravik_raroz -j3 >/dev/null
echo "$(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$root/tools/xvfb-private.sh" -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- bash -c '
    set -euo pipefail
    export XDG_DATA_HOME="$(mktemp -d)"
    trap "rm -rf \"$XDG_DATA_HOME\"" EXIT
    source "$1" dravik-bench
    "${@:2}"
' bench "$root/tools/secret-service.sh" "$build/bin/guipicturesbench" "$build/bin/dravik_raroz" "${1:-jpeg100}" "${2:-40}" "${3:-60}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
