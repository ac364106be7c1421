#!/usr/bin/env bash
# The sync client side by side with rclone (its WebDAV remote), a minimal reference client
# (refclient.py: plain PUT/GET over 8 keep-alive connections) and curl, all against the
# development server on loopback. Builds in release mode, starts the server, generates
# the data, runs every scenario for every tool, alternating tool by tool within each
# round, and prints the median times, their ratios and the client's peak memory.
#
#   1  first upload of 10,000 files of 4 KiB in 100 folders
#   2  first download of that tree into an empty folder
#   3  a second sync with nothing changed, 100,000 files in 1,000 folders (its set-up, the
#      client's first download of that tree, is timed too, beside refsync)
#   4  the same tree with one file changed locally
#   5  one 1 GiB file up and then down (curl PUT and GET as the transport's limit)
#
# Usage: bash bench/sync/run.sh
# Environment:
#   RUNS=3            rounds per scenario (medians over these)
#   SLOW_RUNS=$RUNS   rounds in which rclone takes part in scenarios 1 and 2 (minutes each)
#   SCENARIOS="1 2 3 4 5"
#   TOOLS="client rclone rclone8 reference refsync curl find"   (rclone8: rclone --transfers 8;
#                     clientqt: the client with every request over Qt's HTTP stack (DRAVIK_CURL=0),
#                     taking turns with the client in scenarios 1, 2, 3 and 5 and the set-up;
#                     refsync: the reference syncing each downloaded file and its folder to disk,
#                     as the client does, in scenario 2; find: `find <tree> -printf '%s %T@\n'`
#                     over the client's synced tree, in scenario 3)
#   SMALL_FILES=10000 SMALL_FOLDERS=100 LARGE_FILES=100000 LARGE_FOLDERS=1000 BIG_MIB=1024
#   BUILD_DIR=build-release   WORK_DIR=(a new folder under /tmp; removed unless KEEP=1)
#   RESULTS=file      also append the raw measurements (scenario tool seconds peak-KiB) there
# A full run takes well over an hour: rclone needs about 5.5 minutes per upload of scenario 1
# (SLOW_RUNS=1 keeps it to one round). Setting up the 100,000-file tree of scenarios 3 and 4
# takes an upload by the reference client for each tool (rclone's copy only when rclone runs)
# and a download by the client; the time it took is printed. LARGE_FILES=20000
# LARGE_FOLDERS=200 gives a shorter run. Each run is checked: a tool that did not carry every
# file over is reported and its run counted as failed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-release}"
runs="${RUNS:-3}"
slow_runs="${SLOW_RUNS:-$runs}"
scenarios="${SCENARIOS:-1 2 3 4 5}"
tools="${TOOLS:-client rclone rclone8 reference refsync curl find}"
small_files="${SMALL_FILES:-10000}"
small_folders="${SMALL_FOLDERS:-100}"
large_files="${LARGE_FILES:-100000}"
large_folders="${LARGE_FOLDERS:-1000}"
big_mib="${BIG_MIB:-1024}"
python="${PYTHON:-/usr/bin/python3}"

# Installs only what is missing (rclone, curl, time, the build tools); nothing when all is there.
bash "$root/tools/install-deps.sh" build runtime devserver test-build bench
for tool in rclone curl /usr/bin/time cmake ninja "$python"; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (bash tools/install-deps.sh)" >&2; exit 1; }
done

echo "== release build in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target dravik_drivecmd dravik-devserver >/dev/null
client_bin="$build/bin/dravik_drivecmd"
server_bin="$build/bin/dravik-devserver"

work="${WORK_DIR:-$(mktemp -d /tmp/dravik-syncbench.XXXXXX)}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
# shellcheck source=../../tools/devserver/devserver-process.sh
source "$root/tools/devserver/devserver-process.sh"
cleanup() {
    devserver_stop
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

has() { case " $tools " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
wants() { case " $scenarios " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(rclone version | head -1), $("$python" --version)"

devserver_start "$server_bin" --user bench:bench --data-dir "$work/server" --admin-token bench-token
base="${devserver_url%/}"
dav="$base/remote.php/dav/files/bench"
admin=(-H "X-Devserver-Token: bench-token" -H "Content-Type: application/json")
# What a real server announces: chunked and bulk uploads.
curl -sSf "${admin[@]}" -d '{"path":"dav/chunking","value":"1.0"}' "$base/_devserver/capabilities" >/dev/null
curl -sSf "${admin[@]}" -d '{"path":"dav/bulkupload","value":"1.0"}' "$base/_devserver/capabilities" >/dev/null

# The client reads its credentials from a netrc file in its own home folder; its settings
# stay there too.
mkdir -p "$work/home"
printf 'machine 127.0.0.1 login bench password bench\n' >"$work/home/.netrc"
chmod 600 "$work/home/.netrc"
export RCLONE_CONFIG="$work/rclone.conf"
: >"$RCLONE_CONFIG"
export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL="$dav" RCLONE_CONFIG_DAV_VENDOR=other
export RCLONE_CONFIG_DAV_USER=bench RCLONE_CONFIG_DAV_PASS="$(rclone obscure bench)"

# The commands, as argument lists that /usr/bin/time can run.
client=(env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME="$work/home"
    "$client_bin" -n --non-interactive -s)
clientqt=(env DRAVIK_CURL=0 "${client[@]}")
# client_for TOOL: the command of the client or of clientqt, in the array `cmd`.
client_for() { if [ "$1" = clientqt ]; then cmd=("${clientqt[@]}"); else cmd=("${client[@]}"); fi; }
reference=("$python" "$here/refclient.py")
# rclone with its default of 4 transfers, and with 8.
rclone_options() { if [ "$1" = rclone8 ]; then echo --transfers=8; else echo --transfers=4; fi; }
run_reference() { "${reference[@]}" "$1" "$dav/$2" bench bench "$3"; }
mkcol() { curl -sf -u bench:bench -X MKCOL "$dav/$1" -o /dev/null || true; }
remove_remote() { curl -sf -u bench:bench -X DELETE "$dav/$1" -o /dev/null || true; }
count_files() { find "$1" -type f ! -name '.sync_*' | wc -l; }

results="$work/results.txt"
: >"$results"
# measure SCENARIO TOOL COMMAND...: one timed run; wall time and peak resident size.
measure() {
    local scenario="$1" tool="$2" status=0
    shift 2
    /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >"$work/last.log" 2>&1 || status=$?
    local seconds kib
    read -r seconds kib < <(tail -n 1 "$work/time.out")
    if [ "$status" != 0 ]; then
        echo "   $scenario $tool FAILED (exit $status):" >&2
        tail -n 15 "$work/last.log" | sed 's/^/     /' >&2
        echo "$scenario $tool failed $kib" >>"$results"
        return 0
    fi
    printf '   %-6s %-9s %8.2f s %8d KiB\n' "$scenario" "$tool" "$seconds" "$kib"
    echo "$scenario $tool $seconds $kib" >>"$results"
}
# check SCENARIO TOOL EXPECTED ACTUAL: a run that did not carry everything over is marked.
check() {
    if [ "$3" != "$4" ]; then
        echo "   $1 $2: expected $3, found $4: marked failed" >&2
        sed -i "\$s/^$1 $2 [^ ]*/$1 $2 failed/" "$results"
    fi
}

echo "== data"
mkdir -p "$work/data"
if wants 1 || wants 2; then
    "$python" "$here/gentree.py" "$work/data/small" "$small_files" "$small_folders" 4096
fi

if wants 1; then
    echo "== scenario 1: first upload of $small_files files of 4 KiB in $small_folders folders"
    for r in $(seq 1 "$runs"); do
        for tool in client clientqt rclone rclone8 reference; do
            has "$tool" || continue
            case "$tool" in rclone*) [ "$r" -le "$slow_runs" ] || continue ;; esac
            remote="s1-$tool-$r"
            case "$tool" in
                client*)
                    mkcol "$remote"
                    cp -a "$work/data/small" "$work/up"
                    client_for "$tool"
                    measure 1 "$tool" "${cmd[@]}" --path "/$remote" "$work/up" "$base/"
                    rm -rf "$work/up" ;;
                rclone*) measure 1 "$tool" rclone "$(rclone_options "$tool")" copy "$work/data/small" "dav:$remote" ;;
                reference) measure 1 reference "${reference[@]}" up "$dav/$remote" bench bench "$work/data/small" ;;
            esac
            check 1 "$tool" "$small_files" "$(run_reference count "$remote" - 2>/dev/null)"
            remove_remote "$remote"
        done
    done
fi

if wants 2; then
    echo "== scenario 2: first download of $small_files files into an empty folder"
    run_reference up s2 "$work/data/small" >/dev/null 2>&1
    for r in $(seq 1 "$runs"); do
        for tool in client clientqt rclone rclone8 reference refsync; do
            has "$tool" || continue
            case "$tool" in rclone*) [ "$r" -le "$slow_runs" ] || continue ;; esac
            down="$work/down"
            mkdir -p "$down"
            case "$tool" in
                client*) client_for "$tool"; measure 2 "$tool" "${cmd[@]}" --path "/s2" "$down" "$base/" ;;
                rclone*) measure 2 "$tool" rclone "$(rclone_options "$tool")" copy dav:s2 "$down" ;;
                reference) measure 2 reference "${reference[@]}" down "$dav/s2" bench bench "$down" ;;
                refsync) measure 2 refsync "${reference[@]}" down-synced "$dav/s2" bench bench "$down" ;;
            esac
            check 2 "$tool" "$small_files" "$(count_files "$down")"
            rm -rf "$down"
        done
    done
    remove_remote s2
fi

if wants 3 || wants 4; then
    echo "== scenarios 3 and 4: $large_files files in $large_folders folders (setting up)"
    "$python" "$here/gentree.py" "$work/data/large" "$large_files" "$large_folders" 64
    # rclone's copy: the generated tree, uploaded as it is (only when rclone runs). The
    # client's: downloaded by the client itself, so that its journal knows every file.
    setup_start=$SECONDS
    if has rclone || has rclone8; then
        run_reference up s3-rclone "$work/data/large" >/dev/null 2>&1
    fi
    if has client; then
        run_reference up s3-client "$work/data/large" >/dev/null 2>&1
        mkdir -p "$work/s3-client" "$work/empty"
        mkcol empty
        measure idle client "${client[@]}" --path "/empty" "$work/empty" "$base/"
        measure setup client "${client[@]}" --path "/s3-client" "$work/s3-client" "$base/"
        check setup client "$large_files" "$(count_files "$work/s3-client")"
    fi
    # The same server folder, downloaded over Qt's stack into a folder of its own.
    if has clientqt && has client; then
        mkdir -p "$work/s3-clientqt"
        measure setup clientqt "${clientqt[@]}" --path "/s3-client" "$work/s3-clientqt" "$base/"
        check setup clientqt "$large_files" "$(count_files "$work/s3-clientqt")"
    fi
    # The client's set-up is the first download of the large tree: beside it the reference
    # that syncs what it writes, as the client does.
    if has refsync && has client; then
        mkdir -p "$work/setup-refsync"
        measure setup refsync "${reference[@]}" down-synced "$dav/s3-client" bench bench "$work/setup-refsync"
        check setup refsync "$large_files" "$(count_files "$work/setup-refsync")"
        rm -rf "$work/setup-refsync"
    fi
    echo "   set-up took $((SECONDS - setup_start)) s"
    for r in $(seq 1 "$runs"); do
        if wants 3; then
            for tool in client clientqt rclone rclone8 find; do
                has "$tool" || continue
                case "$tool" in
                    client) measure 3 client "${client[@]}" --path "/s3-client" "$work/s3-client" "$base/" ;;
                    clientqt) [ -d "$work/s3-clientqt" ] &&
                        measure 3 clientqt "${clientqt[@]}" --path "/s3-client" "$work/s3-clientqt" "$base/" ;;
                    find)
                        tree="$work/s3-client"
                        [ -d "$tree" ] || tree="$work/data/large"
                        measure 3 find sh -c 'find "$1" -printf "%s %T@\n" >/dev/null' find "$tree" ;;
                    rclone*) measure 3 "$tool" rclone "$(rclone_options "$tool")" sync "$work/data/large" dav:s3-rclone ;;
                esac
            done
        fi
        if wants 4; then
            for tool in client rclone rclone8; do
                has "$tool" || continue
                # The same file grows by one byte each time, so that a size check sees it.
                file=d0000/f000000.bin
                case "$tool" in
                    client) printf 'x' >>"$work/s3-client/$file"
                        measure 4 client "${client[@]}" --path "/s3-client" "$work/s3-client" "$base/" ;;
                    rclone*) printf 'x' >>"$work/data/large/$file"
                        measure 4 "$tool" rclone "$(rclone_options "$tool")" sync "$work/data/large" dav:s3-rclone ;;
                esac
            done
        fi
    done
fi

if wants 5; then
    echo "== scenario 5: one file of $big_mib MiB up and down"
    mkdir -p "$work/data/big"
    head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$work/data/big/big.bin"
    size=$(stat -c %s "$work/data/big/big.bin")
    for r in $(seq 1 "$runs"); do
        for tool in client clientqt rclone rclone8 reference curl; do
            has "$tool" || continue
            remote="s5-$tool-$r"
            mkcol "$remote"
            case "$tool" in
                client*)
                    mkdir -p "$work/up"
                    ln "$work/data/big/big.bin" "$work/up/big.bin"
                    client_for "$tool"
                    measure 5up "$tool" "${cmd[@]}" --path "/$remote" "$work/up" "$base/"
                    rm -rf "$work/up" ;;
                rclone*) measure 5up "$tool" rclone "$(rclone_options "$tool")" copy "$work/data/big" "dav:$remote" ;;
                reference) measure 5up reference "${reference[@]}" up "$dav/$remote" bench bench "$work/data/big" ;;
                curl) measure 5up curl curl -sSf -u bench:bench -T "$work/data/big/big.bin" -o /dev/null "$dav/$remote/big.bin" ;;
            esac
            check 5up "$tool" "$size" "$(curl -sf -u bench:bench -I "$dav/$remote/big.bin" | tr -d '\r' | sed -n 's/^[Cc]ontent-[Ll]ength: //p')"
            down="$work/down"
            mkdir -p "$down"
            case "$tool" in
                client*) client_for "$tool"; measure 5down "$tool" "${cmd[@]}" --path "/$remote" "$down" "$base/" ;;
                rclone*) measure 5down "$tool" rclone "$(rclone_options "$tool")" copy "dav:$remote" "$down" ;;
                reference) measure 5down reference "${reference[@]}" down "$dav/$remote" bench bench "$down" ;;
                curl) measure 5down curl curl -sSf -u bench:bench -o "$down/big.bin" "$dav/$remote/big.bin" ;;
            esac
            check 5down "$tool" "$size" "$(stat -c %s "$down/big.bin" 2>/dev/null || echo missing)"
            rm -rf "$down"
            remove_remote "$remote"
        done
    done
fi

[ -n "${RESULTS:-}" ] && cat "$results" >>"$RESULTS"
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
"$python" "$here/table.py" "$results" "$large_files" "$big_mib"
