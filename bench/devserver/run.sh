#!/usr/bin/env bash
# Measures the development server on loopback: requests per second for a small GET and
# for PROPFIND depth 1 on a folder of 1,000 entries (wrk), and the server's peak memory
# while curl uploads a 1 GiB file.
# Usage: bench/devserver/run.sh [path/to/dravik-devserver] [seconds]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
server="${1:-$here/../../build/bin/dravik-devserver}"
seconds="${2:-10}"
work="$(mktemp -d)"
# shellcheck source=../../tools/devserver/devserver-process.sh
source "$here/../../tools/devserver/devserver-process.sh"
cleanup() {
    devserver_stop
    rm -rf "$work"
}
trap cleanup EXIT

auth="Authorization: Basic $(printf 'bench:bench' | base64)"

# Throughput
devserver_start "$server" --user bench:bench --data-dir "$work/data"
dav="${devserver_url}remote.php/dav/files/bench"
curl -sf -u bench:bench -X MKCOL "$dav/big" >/dev/null
printf 'hello, world\n' >"$work/small.txt"
curl -sf -u bench:bench -T "$work/small.txt" "$dav/small.txt" >/dev/null
for i in $(seq 1 1000); do printf 'url = "%s/big/file-%04d.txt"\nupload-file = "%s"\n' "$dav" "$i" "$work/small.txt"; done >"$work/curl.cfg"
curl -sf -u bench:bench --no-progress-meter --parallel --parallel-max 16 -K "$work/curl.cfg" >/dev/null
cat >"$work/propfind.lua" <<'LUA'
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml; charset=utf-8"
wrk.body = [[<?xml version="1.0"?>
<d:propfind xmlns:d="DAV:" xmlns:tb="http://ns.dravik-derod.org/dav" xmlns:tbx="http://ns.dravik-derod.org/dav/extra"><d:prop>
<d:resourcetype/><d:getlastmodified/><d:getcontentlength/><d:getetag/><tb:size/><tb:id/><tb:fileid/><tb:downloadURL/>
<tb:dDC/><tb:permissions/><tb:checksums/><tb:share-types/><tbx:is-mount-root/></d:prop></d:propfind>]]
LUA
echo "== small GET (13 bytes), 4 threads, 32 connections, ${seconds}s"
wrk -t4 -c32 -d"${seconds}s" -H "$auth" "$dav/small.txt" | grep -E 'Requests/sec|Latency|requests in'
echo "== PROPFIND depth 1 on a folder of 1,000 files, 4 threads, 16 connections, ${seconds}s"
wrk -t4 -c16 -d"${seconds}s" -H "$auth" -s "$work/propfind.lua" "$dav/big/" | grep -E 'Requests/sec|Latency|requests in|Transfer'
devserver_stop

# Memory during a 1 GiB upload
truncate -s 1G "$work/1g.bin"
devserver_start /usr/bin/time -v -o "$work/time.txt" "$server" --user bench:bench --data-dir "$work/data2"
dav="${devserver_url}remote.php/dav/files/bench"
echo "== 1 GiB upload"
curl -sf -u bench:bench -T "$work/1g.bin" -o /dev/null -w 'upload: HTTP %{http_code}, %{speed_upload} bytes/s\n' "$dav/1g.bin"
rm -f "$work/1g.bin"
devserver_stop
grep -E 'Maximum resident set size' "$work/time.txt"
