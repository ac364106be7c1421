#!/usr/bin/env bash
# The whole test run on a fresh Debian 12 machine: installs the packages, builds,
# and runs every test inside a private D-Bus session with an unlocked Secret
# Service, so credential-store tests use the real keychain backend, and under a
# private X server for the GUI tests that need one. Checks the include layers of
# the libraries and the format of the C++ sources first.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

# The folders of the base, sync and GUI libraries are layers: an include that reaches
# up, or two folders that include each other, fail the run.
bash "$root/tools/check-layers.sh"
# No question of the GUI waits in an event loop of its own, but where the list in the
# script says why nothing it holds can go meanwhile.
bash "$root/tools/check-prompts.sh"

bash "$root/tools/install-deps.sh"
# Every C++ source follows .clang-format; a file that differs fails the run.
bash "$root/tools/check-format.sh"
BUILD_DIR="$build" bash "$root/tools/build.sh"

jobs="$(nproc)"
# GUI tests that need a real X server (tray, windows, the web view) find a private
# Xvfb on DISPLAY; every other test keeps to the offscreen platform.
xvfb=()
if command -v Xvfb >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1; then
    xvfb=(bash "$root/tools/xvfb-private.sh")
fi
exec "${xvfb[@]}" dbus-run-session -- bash -c '
    set -euo pipefail
    # A fresh, unlocked login keyring: the daemon reads its password on stdin
    # (an empty one would make it prompt); what the tests store is kept in memory.
    export XDG_DATA_HOME="$(mktemp -d)"
    source "$3" dravik-test memory
    export QT_QPA_PLATFORM=offscreen
    cd "$1"
    ctest --output-on-failure --parallel "$2" "${@:4}"
' run-tests "$build" "$jobs" "$root/tools/secret-service.sh" "$@"
