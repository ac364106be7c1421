#!/usr/bin/env bash
# The GUI demonstration keeps to its own folder: started as a user starts it, but with an
# empty home folder and without a display (so under its private Xvfb), it syncs, takes
# its pictures and leaves that home folder as empty as it found it.
#
#   bash test/demo/demo-keeps-to-its-folder.sh <source folder> <build folder>
set -euo pipefail

root="$1"
build="$2"
scratch="$(mktemp -d /tmp/dravik-demo-home.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home"

# Only what a login shell has: the home folder, no display, no folders of the test run.
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    -u XDG_RUNTIME_DIR -u GNOME_KEYRING_CONTROL -u QT_QPA_PLATFORM \
    HOME="$scratch/home" DEMO_NO_BUILD=1 BUILD_DIR="$build" DEMO_DIR="$scratch/demo" \
    bash "$root/tools/demo-gui.sh" </dev/null

left="$(find "$scratch/home" -mindepth 1 | head -n 20)"
if [ -n "$left" ]; then
    echo "FAIL: the demonstration left files in the user's home folder:" >&2
    echo "$left" >&2
    exit 1
fi
for picture in first-start.png screenshot.png; do
    if [ ! -s "$scratch/demo/$picture" ]; then
        echo "FAIL: the demonstration took no picture $picture" >&2
        exit 1
    fi
done
echo "PASS: the demonstration kept to $scratch/demo"
