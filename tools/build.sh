#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR).
# BUILD_TYPE (default RelWithDebInfo), DEBUG_INFO (full, lines or none; default lines, full
# for a Debug build), UNITY_BUILD (ON or OFF; default ON) and WARNINGS_AS_ERRORS (ON or OFF;
# default ON) choose the build; see README, "Build and test".
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

# The tests and the development server are what this build is for: a build folder configured
# for a package (-DBUILD_TESTING=OFF, README "Installation") gets them back.
# A compiler warning fails this build (WARNINGS_AS_ERRORS=OFF to look past one while working).
options=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DBUILD_TESTING=ON
    -DDRAVIK_WARNINGS_AS_ERRORS="${WARNINGS_AS_ERRORS:-ON}")
[ -z "${DEBUG_INFO:-}" ] || options+=(-DDRAVIK_DEBUG_INFO="$DEBUG_INFO")
[ -z "${UNITY_BUILD:-}" ] || options+=(-DDRAVIK_UNITY_BUILD="$UNITY_BUILD")
cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null
cmake --build "$build" -- -k 0
