#!/usr/bin/env bash
# Checks the development server against WebDAV clients written by others: the litmus
# suites basic, copymove and props, and an rclone round trip of a tree of 1,000 files.
# Usage: tools/devserver/peer-check.sh [path/to/dravik-devserver]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
server="${1:-$here/../../build/bin/dravik-devserver}"
files="${PEER_CHECK_FILES:-1000}"
work="$(mktemp -d)"
# shellcheck source=devserver-process.sh
source "$here/devserver-process.sh"
cleanup() {
    devserver_stop
    rm -rf "$work"
}
trap cleanup EXIT

for tool in litmus rclone curl; do
    command -v "$tool" >/dev/null || { echo "peer-check: $tool is not installed (bash tools/install-deps.sh)"; exit 1; }
done

password="peer-$RANDOM-$RANDOM"
devserver_start "$server" --user "peer:$password" --data-dir "$work/data"
dav="${devserver_url}remote.php/dav/files/peer"
echo "peer-check: server at $devserver_url"

failed=0

# litmus
curl -sf -u "peer:$password" -X MKCOL "$dav/litmus" >/dev/null
if (cd "$work" && TESTS="basic copymove props" litmus "$dav/litmus/" peer "$password") >"$work/litmus.log" 2>&1; then
    grep -E '^<- summary' "$work/litmus.log"
else
    cat "$work/litmus.log"
    echo "peer-check: litmus FAILED"
    failed=1
fi

# rclone round trip
mkdir -p "$work/tree"
for ((i = 0; i < files; i++)); do
    dir="$work/tree/d$((i % 10))"
    [ $((i % 3)) -eq 0 ] && dir="$dir/sub"
    mkdir -p "$dir"
    head -c $(((i * 7919) % 70000)) /dev/urandom >"$dir/file $i.bin"
done
export RCLONE_CONFIG="$work/rclone.conf"
: >"$RCLONE_CONFIG"
export RCLONE_CONFIG_DEV_TYPE=webdav RCLONE_CONFIG_DEV_URL="$dav/" RCLONE_CONFIG_DEV_VENDOR=other
export RCLONE_CONFIG_DEV_USER=peer RCLONE_CONFIG_DEV_PASS="$(rclone obscure "$password")"
if rclone copy "$work/tree" dev:tree --transfers 8 \
    && rclone copy dev:tree "$work/back" --transfers 8 \
    && rclone check "$work/tree" dev:tree 2>"$work/check1.log" \
    && rclone check "$work/tree" "$work/back" 2>"$work/check2.log" \
    && diff -r "$work/tree" "$work/back"; then
    echo "peer-check: rclone copied $files files up and back, rclone check: $(grep -o '[0-9]* differences found' "$work/check1.log" | head -1)"
else
    cat "$work"/check*.log 2>/dev/null || true
    echo "peer-check: rclone round trip FAILED"
    failed=1
fi

[ "$failed" -eq 0 ] && echo "peer-check: all passed"
exit "$failed"
