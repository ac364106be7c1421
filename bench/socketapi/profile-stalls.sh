#!/usr/bin/env bash
# Names what holds the GUI thread during the socket API benchmark's sync: runs
# socketapibench, has it write the windows in which its GUI thread was held longer than
# SOCKETAPIBENCH_STALL_MS (default 25 ms), records that thread with `perf record -t`
# (cpu-clock samples and scheduler switches, DWARF call graphs, CLOCK_MONOTONIC time
# stamps), and prints for the longest stalls what ran, how long the thread waited for a
# CPU and where it blocked. Arguments: [files] [runs]. Needs perf (linux-perf).
# PROFILE_DIR=<folder> keeps the recording and the benchmark's output there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${PROFILE_DIR:-$(mktemp -d)}"
[ -n "${PROFILE_DIR:-}" ] || trap 'rm -rf "$out"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target socketapibench -j2 >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
SOCKETAPIBENCH_STALL_FILE="$out/stalls.txt" QT_QPA_PLATFORM=offscreen \
    "$build/bin/socketapibench" "${1:-10000}" "${2:-1}" >"$out/bench.txt" 2>&1 &
bench=$!
sleep 0.5
# The GUI thread's id is the process id.
perf record -q -t "$bench" -k CLOCK_MONOTONIC -e sched:sched_switch -e cpu-clock -F 250 \
    --call-graph dwarf,16384 -o "$out/perf.data" 2>"$out/perf.err" &
recorder=$!
wait "$bench"
kill -INT "$recorder" 2>/dev/null || true
wait "$recorder" || true
cat "$out/bench.txt"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
perf script -i "$out/perf.data" -F comm,pid,tid,time,event,trace,ip,sym 2>/dev/null >"$out/script.txt"
python3 "$root/bench/socketapi/stalls.py" "$out/stalls.txt" "$out/script.txt" 10 16
