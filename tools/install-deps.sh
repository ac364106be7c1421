#!/usr/bin/env bash
# Installs the Debian packages of the named groups (tools/deps/<group>.txt, one package per
# line): build (the programs), runtime (what they load at run time), devserver (the
# development server), test-build (what configuring with the tests needs beside build),
# session (a private X and D-Bus session with a keyring), test (what running the tests needs
# beside those) and bench (the benchmarks' peers and profilers).
#
#   bash tools/install-deps.sh             # build runtime devserver test-build session test
#   bash tools/install-deps.sh build runtime     # just to build and run the programs
#
# Idempotent: packages already present are left as they are and nothing is fetched.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build runtime devserver test-build session test)
lists=()
for group in "${groups[@]}"; do
    list="$here/deps/$group.txt"
    if [ ! -f "$list" ]; then
        echo "install-deps: no package group \"$group\" (groups: $(cd "$here/deps" && ls ./*.txt | sed 's|^\./||; s|\.txt$||' | tr '\n' ' '))" >&2
        exit 2
    fi
    lists+=("$list")
done
mapfile -t packages < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
