#!/usr/bin/env bash
# Measures the development server on loopback: requests per second for a small GET and
# for the client's own listing request (PROPFIND depth 1, its exact body, with and without
# locking announced) on a folder of 1,000 entries (wrk), and the server's peak memory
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
devserver_start "$server" --user bench:bench --data-dir "$work/data" --admin-token bench-token
dav="${devserver_url}remote.php/dav/files/bench"
curl -sf -u bench:bench -X MKCOL "$dav/big" >/dev/null
printf 'hello, world\n' >"$work/small.txt"
curl -sf -u bench:bench -T "$work/small.txt" "$dav/small.txt" >/dev/null
for i in $(seq 1 1000); do printf 'url = "%s/big/file-%04d.txt"\nupload-file = "%s"\n' "$dav" "$i" "$work/small.txt"; done >"$work/curl.cfg"
curl -sf -u bench:bench --no-progress-meter --parallel --parallel-max 16 -K "$work/curl.cfg" >/dev/null
# The client's listing request for a folder below the sync root, byte for byte: printed
# by dravik-listing-body (built beside the server, or in the build folder) from the client's
# own code; the seven lock properties only when locking is announced.
listing_program="$(dirname "$server")/dravik-listing-body"
[ -x "$listing_program" ] || listing_program="$here/../../build/bin/dravik-listing-body"
[ -x "$listing_program" ] || { echo "run.sh: $listing_program is missing (cmake --build build --target dravik-listing-body)" >&2; exit 1; }
listing_body() {
    if [ "$1" = 1 ]; then "$listing_program" locking; else "$listing_program"; fi
}
listing_lua() {
    {
        printf 'wrk.method = "PROPFIND"\nwrk.headers["Depth"] = "1"\n'
        printf 'wrk.headers["Content-Type"] = "application/xml; charset=utf-8"\nwrk.body = [[\n'
        listing_body "$1"
        printf ']]\n'
    } >"$2"
}
listing_lua 0 "$work/listing.lua"
listing_lua 1 "$work/listing-locks.lua"
# A few files of the folder locked by someone else, so that lock properties have values.
admin="X-Devserver-Token: bench-token"
for i in 0001 0100 0500; do
    curl -sf -X POST -H "$admin" -d '{"owner":"bob"}' "${devserver_url}_devserver/locks/bench/big/file-$i.txt" >/dev/null
done
report() { grep -E 'Requests/sec|Latency|requests in|Transfer|Non-2xx'; }
# listings SCRIPT: the listing on 1, 8 and 16 connections.
listings() {
    local c
    for c in 1 8 16; do
        echo "-- $c connection(s), ${seconds}s"
        wrk -t"$((c < 4 ? c : 4))" -c"$c" -d"${seconds}s" -H "$auth" -s "$1" "$dav/big/" | report
    done
}
echo "== small GET (13 bytes), 4 threads, 32 connections, ${seconds}s"
wrk -t4 -c32 -d"${seconds}s" -H "$auth" "$dav/small.txt" | report
echo "== the client's listing (PROPFIND depth 1) of a folder of 1,000 files, locking not announced"
echo "   the request body ($(listing_body 0 | wc -c) bytes):"
listing_body 0 | sed 's/^/   | /'
listings "$work/listing.lua"
curl -sf -X POST -H "$admin" -d '{"locking":true}' "${devserver_url}_devserver/features" >/dev/null
echo "== the same listing with locking announced: the client's body with its seven lock properties"
echo "   3 of the 1,000 files locked; the request body ($(listing_body 1 | wc -c) bytes):"
listing_body 1 | sed 's/^/   | /'
listings "$work/listing-locks.lua"
# A request of another kind still gets through while listings run.
wrk -t4 -c8 -d"${seconds}s" -H "$auth" -s "$work/listing-locks.lua" "$dav/big/" >/dev/null &
load=$!
sleep 1
echo "== a small GET while 8 connections list: $(curl -s -o /dev/null -u bench:bench -w '%{time_total}s' "$dav/small.txt")"
wait "$load"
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
