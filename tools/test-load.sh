#!/usr/bin/env bash
# A busy machine to try the tests against: busy loops on every core, processes that write
# to the disk and one that holds a few gigabytes, started beside a command and ended with
# it. A test that fails only beside this load waits for a time instead of its event, or
# bounds work the machine shares.
#
# Usage: bash tools/test-load.sh [OPTIONS] [--] [COMMAND ...]
#   --cpus LIST    run the load and the command on these cores only (as taskset takes
#                  them: 0,1 for two cores); default every core
#   --busy N       busy loops (default: one per core the command may use)
#   --writers N    disk writers, each writing and syncing 512 MiB over and over (default 2)
#   --hold GIB     memory held by one process, in GiB, every page touched (default 3)
#   --dir DIR      where the writers write (default a temporary folder under TMPDIR)
# Without a command the load holds until Ctrl-C. The exit status is the command's.
#
#   bash tools/test-load.sh -- bash tools/run-tests.sh              # the whole suite
#   bash tools/test-load.sh --writers 0 --hold 0 -- bash tools/run-tests.sh
#   bash tools/test-load.sh --cpus 0,1 -- bash tools/run-tests.sh   # two cores
set -euo pipefail

cpus=""
busy=""
writers=2
hold=3
dir=""
while [ $# -gt 0 ]; do
    case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --busy) busy="$2"; shift 2 ;;
    --writers) writers="$2"; shift 2 ;;
    --hold) hold="$2"; shift 2 ;;
    --dir) dir="$2"; shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "test-load.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
    esac
done
for n in "$writers" "$hold" ${busy:+"$busy"}; do
    case "$n" in '' | *[!0-9]*) echo "test-load.sh: not a whole number: $n" >&2; exit 2 ;; esac
done

pin=()
if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
fi
# nproc counts the cores this process may use, so under taskset it gives the pinned count.
[ -n "$busy" ] || busy="$("${pin[@]}" nproc)"

if [ "$hold" -gt 0 ]; then
    avail_kib="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)"
    # Leave the tests at least 4 GiB: a load that makes the kernel kill a test proves nothing.
    if [ $((hold * 1024 * 1024 + 4 * 1024 * 1024)) -gt "$avail_kib" ]; then
        echo "test-load.sh: $hold GiB to hold, but only $((avail_kib / 1024 / 1024)) GiB available" >&2
        exit 2
    fi
fi

own_dir=""
if [ "$writers" -gt 0 ] && [ -z "$dir" ]; then
    dir="$(mktemp -d "${TMPDIR:-/tmp}/test-load.XXXXXX")"
    own_dir="$dir"
fi

# Each part of the load is a process group of its own, ended by its id.
groups=()
stop_load() {
    local pgid
    for pgid in "${groups[@]}"; do
        kill -TERM -- "-$pgid" 2>/dev/null || true
    done
    for pgid in "${groups[@]}"; do
        while kill -0 -- "-$pgid" 2>/dev/null; do sleep 0.2; done
    done
    groups=()
    [ -z "$own_dir" ] || rm -rf -- "$own_dir"
    echo "test-load.sh: load ended; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start() {
    "${pin[@]}" setsid "$@" </dev/null &
    groups+=("$!")
}

for ((i = 0; i < busy; i++)); do
    start sh -c 'exec yes >/dev/null'
done
for ((i = 0; i < writers; i++)); do
    start sh -c 'while :; do
        dd if=/dev/zero of="$1" bs=1M count=512 conv=fsync status=none || sleep 1
        rm -f "$1"
    done' writer "$dir/writer-$i"
done
if [ "$hold" -gt 0 ]; then
    # Every page written, so the memory is really taken, not only promised.
    start python3 -c 'import sys, time
held = bytearray(b"\x01") * (int(sys.argv[1]) << 30)
while True:
    time.sleep(3600)' "$hold"
fi

echo "test-load.sh: $busy busy loops, $writers disk writers${dir:+ in $dir}, $hold GiB held${cpus:+, cores $cpus};" \
    "load average before $(cut -d' ' -f1-3 /proc/loadavg)" >&2

if [ $# -eq 0 ]; then
    echo "test-load.sh: holding the load until Ctrl-C" >&2
    while :; do sleep 3600; done
fi

started=$SECONDS
status=0
"${pin[@]}" "$@" || status=$?
echo "test-load.sh: the command ended with status $status after $((SECONDS - started)) s" >&2
exit "$status"
