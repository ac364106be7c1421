#!/usr/bin/env bash
# Resident memory of the GUI program through the first sync of one folder, beside the
# command-line client syncing the same tree.
#
# Starts the development server on loopback, puts FILES small files on it (uploaded by the
# command-line client), then downloads the tree twice into empty folders: once with the
# command-line client (its peak resident size, from /usr/bin/time) and once with the GUI
# program, set up from its command line with a fresh home (one account, one folder) under a
# private Xvfb and session bus, with a keyring of its own. The GUI's /proc/<pid>/status is
# sampled every half second: it prints the peak (VmHWM) and, once every file is there, the
# folder's sync has finished and the program has been idle for SETTLE seconds, the settled
# resident size (VmRSS).
#
# Usage: bash bench/gui-memory/run.sh
# Environment:
#   FILES=10000 FOLDERS=100 SIZE=1024   the tree (SIZE bytes per file)
#   SETTLE=20                            seconds of idle time before the settled figure
#   BUILD_DIR=build                      the build folder (built RelWithDebInfo if not configured)
#   GUI_ENV="MALLOC_ARENA_MAX=2 ..."     extra environment for the GUI program only
#   KEEP=1                               keep the work folder (logs, resident-size samples)
set -euo pipefail

if [ "${1:-}" != "__inside" ]; then
    here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
    root="$(cd "$here/../.." && pwd)"
    build="${BUILD_DIR:-$root/build}"
    bash "$root/tools/install-deps.sh" build runtime devserver test-build session bench
    [ -f "$build/CMakeCache.txt" ] ||
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # The development server is built with the tests (a folder configured without them gets them back).
    cmake -S "$root" -B "$build" -DBUILD_TESTING=ON >/dev/null
    cmake --build "$build" --target dravik_raroz dravik_drivecmd dravik-devserver -j4 >/dev/null
    work="$(mktemp -d /tmp/dravik-guimem.XXXXXX)"
    home="$work/home"
    mkdir -p "$home/config" "$home/data" "$home/cache" "$home/state" "$home/runtime" "$work/clihome"
    chmod 700 "$home/runtime"
    # Every program below, the session bus and the keyring daemon included, uses the
    # benchmark's own home.
    export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
        XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" DRAVIK_REGISTRY_HKCU="$home/registry/hkcu.json"
    status=0
    bash "$root/tools/xvfb-private.sh" -s "-screen 0 1280x800x24 -nolisten tcp" \
        dbus-run-session -- bash "${BASH_SOURCE[0]}" __inside "$work" "$build" "$here" || status=$?
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
    exit "$status"
fi

work="$2"
build="$3"
here="$4"
files="${FILES:-10000}"
folders="${FOLDERS:-100}"
size="${SIZE:-1024}"
settle="${SETTLE:-20}"
umask 077

# shellcheck source=../../tools/devserver/devserver-process.sh
source "$here/../../tools/devserver/devserver-process.sh"
gui_pid=""
sampler_pid=""
cleanup() {
    [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null
    if [ -n "$gui_pid" ]; then
        kill "$gui_pid" 2>/dev/null || true
        wait "$gui_pid" 2>/dev/null || true
    fi
    devserver_stop
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "== $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2 " GB RAM, " $7 " GB available"}'), load average $(load)"

devserver_start "$build/bin/dravik-devserver" --port 0 --user bench:bench --data-dir "$work/server"
base="${devserver_url%/}"
printf 'machine 127.0.0.1 login bench password bench\n' >"$work/clihome/.netrc"
chmod 600 "$work/clihome/.netrc"
cli=(env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME="$work/clihome"
    "$build/bin/dravik_drivecmd" -n --non-interactive -s)
count_files() { find "$1" -type f ! -name '.sync_*' ! -name '.*.db*' | wc -l; }

echo "== the tree: $files files of $size bytes in $folders folders, uploaded by the command-line client"
python3 "$here/../sync/gentree.py" "$work/tree" "$files" "$folders" "$size"
"${cli[@]}" "$work/tree" "$base/" >"$work/upload.log" 2>&1 || { tail -n 20 "$work/upload.log" >&2; exit 1; }

echo "== command-line client: first download into an empty folder"
mkdir -p "$work/cli-down"
/usr/bin/time -f '%e %M' -o "$work/cli.time" "${cli[@]}" "$work/cli-down" "$base/" >"$work/cli.log" 2>&1 ||
    { tail -n 20 "$work/cli.log" >&2; exit 1; }
read -r cli_seconds cli_kib <"$work/cli.time"
echo "   files: $(count_files "$work/cli-down"), ${cli_seconds} s, peak $((cli_kib / 1024)) MiB"

echo "== GUI: one account, one folder, first download into an empty folder"
source "$here/../../tools/secret-service.sh" dravik-bench
gui_env=(env TBK_UPDATE_URL="http://./" LANGUAGE=en ${GUI_ENV:-})
folder="$work/gui-down"
printf 'bench\n' | "${gui_env[@]}" "$build/bin/dravik_raroz" --serverurl "$devserver_url" --userid bench \
    --apppassword - --localdirpath "$folder" >"$work/setup.log" 2>&1 ||
    { cat "$work/setup.log" >&2; exit 1; }
gui=("$build/bin/dravik_raroz" --logfile "$work/gui.log" --logflush)
started="$(date +%s.%N)"
"${gui_env[@]}" "${gui[@]}" >"$work/gui.out" 2>&1 &
gui_pid=$!
target="$gui_pid"
# The sampler: one line per half second, the time and VmRSS in KiB.
(
    while [ -r "/proc/$target/status" ]; do
        rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$target/status" 2>/dev/null || true)"
        [ -n "$rss" ] && echo "$(date +%s.%N) $rss"
        sleep 0.5
    done
) >"$work/rss.samples" &
sampler_pid=$!

# Done: every file is there and the folder's sync has finished.
for _ in $(seq 1 1200); do
    if [ -d "$folder" ] && [ "$(count_files "$folder")" -ge "$files" ] &&
        grep -q 'Sync finished for folder' "$work/gui.log" 2>/dev/null; then
        break
    fi
    kill -0 "$target" 2>/dev/null || { echo "the GUI ended early; its log: $work/gui.log" >&2; exit 1; }
    sleep 0.5
done
synced="$(date +%s.%N)"
[ "$(count_files "$folder")" -ge "$files" ] || { echo "the GUI did not sync every file; its log: $work/gui.log" >&2; exit 1; }
hwm_synced="$(awk '/^VmHWM:/ {print $2}' "/proc/$target/status")"
rss_synced="$(awk '/^VmRSS:/ {print $2}' "/proc/$target/status")"
sleep "$settle"
hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$target/status")"
rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$target/status")"
kinds="$(awk '/^Rss(Anon|File|Shmem):/ {printf "%s%s %d MiB", sep, $1, $2 / 1024; sep = ", "}' "/proc/$target/status")"
# The largest mappings: the heap, the libraries' pages, the threads' arenas.
biggest="$(awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6 ? $6 : "[anonymous]")} /^Rss:/ {rss[name] += $2}
    END {for (n in rss) if (rss[n] >= 2048) printf "%d %s\n", rss[n] / 1024, n}' "/proc/$target/smaps" |
    sort -rn | head -n 12 | awk '{name = $2; sub(/.*\//, "", name); printf "      %4d MiB  %s\n", $1, name}')"
printf '   files: %s, synced after %.1f s\n' "$(count_files "$folder")" "$(echo "$synced - $started" | bc)"
echo "   peak (VmHWM): $((hwm / 1024)) MiB; resident when synced: $((rss_synced / 1024)) MiB; after $settle s idle: $((rss / 1024)) MiB"
echo "   settled: $kinds; the largest mappings:"
echo "$biggest"
[ $((hwm / 1024)) = $((hwm_synced / 1024)) ] || echo "   (the peak grew while idle: $((hwm_synced / 1024)) MiB when synced)"
echo "   peer: the command-line client's peak $((cli_kib / 1024)) MiB"
echo "== load average $(load)"

