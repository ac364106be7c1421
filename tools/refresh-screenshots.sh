#!/usr/bin/env bash
# Takes the GUI's screenshots again (the tests labelled "screenshots" draw the windows
# under their own Xvfb) and copies them to docs/screenshots/ for the README's gallery.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

BUILD_DIR="$build" bash "$root/tools/build.sh"
(cd "$build" && ctest --output-on-failure -L screenshots)
mkdir -p "$root/docs/screenshots"
cp "$build"/screenshots/*.png "$root/docs/screenshots/"
echo "Screenshots copied to $root/docs/screenshots"
