#!/usr/bin/env bash
# A real sync, end to end, from a fresh Debian 12 machine: installs the packages,
# builds the command-line client and the development server, starts the server on
# loopback with a demo user, creates a sample folder, syncs it up with
# dravik_drivecmd and then down into a second folder, and shows the result.
#
#   bash tools/demo-sync.sh            # scratch folder under /tmp
#   DEMO_DIR=~/dravik-demo bash tools/demo-sync.sh
#   bash tools/demo-sync.sh --gui      # the GUI program syncing (tools/demo-gui.sh)
set -euo pipefail

if [ "${1:-}" = "--gui" ]; then
    exec bash "$(dirname "${BASH_SOURCE[0]}")/demo-gui.sh"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

step() { printf '\n==> %s\n' "$*"; }

step "Installing the Debian packages the build and the demo need (tools/deps: build, runtime, devserver, test-build)"
bash "$root/tools/install-deps.sh" build runtime devserver test-build

step "Building dravik_drivecmd and dravik-devserver into $build"
# The development server is built with the tests: a build folder configured without them
# (README, "Installation") gets them back.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target dravik_drivecmd dravik-devserver

work="${DEMO_DIR:-$(mktemp -d /tmp/dravik-demo.XXXXXX)}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
up="$work/computer-1"
down="$work/computer-2"
if [ -e "$up" ] || [ -e "$down" ]; then
    echo "$work already holds a demo; give DEMO_DIR an empty or new folder" >&2
    exit 1
fi

step "Starting the development server on loopback with the user \"demo\""
# Secrets of this run stay out of the process list: the server makes up its admin token
# (printed into a log only this user can read), the demo user is added through the admin
# interface with the password on standard input, and the client reads the password from
# a netrc file in the demo's own home folder (the user's ~/.netrc stays untouched).
umask 077
password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
# shellcheck source=tools/devserver/devserver-process.sh
source "$root/tools/devserver/devserver-process.sh"
trap devserver_stop EXIT
# Chunked and bulk uploads announced as a production server does.
devserver_start "$build/bin/dravik-devserver" --port 0 --data-dir "$work/server" \
    --capability dav/chunking='"1.0"' --capability dav/bulkupload='"1.0"'
token="$(sed -n 's/^admin token: \([^ ]*\).*/\1/p' "$work/server.log")"
printf 'X-Devserver-Token: %s\n' "$token" >"$work/admin-header"
printf '{"user":"demo","password":"%s","displayName":"Demo User"}' "$password" |
    curl -sSf -o /dev/null -H @"$work/admin-header" -H 'Content-Type: application/json' \
        --data-binary @- "${devserver_url%/}/_devserver/users"
rm -f "$work/admin-header"
echo "server: $devserver_url (user demo; files kept in $work/server)"
mkdir -p "$work/home"
printf 'machine 127.0.0.1 login demo password %s\n' "$password" >"$work/home/.netrc"

step "Creating a sample folder: $up"
mkdir -p "$up/Documents/Projects" "$up/Photos"
printf 'Hello from Dravik Derod!\n' >"$up/hello.txt"
printf '# Notes\n\n- synced by dravik_drivecmd\n' >"$up/Documents/notes.md"
printf 'plan: sync, then sync back\n' >"$up/Documents/Projects/plan.txt"
head -c 3000000 /dev/urandom >"$up/Photos/holiday.raw"
(cd "$up" && find . -type f | sort | sed 's|^\./|    |')

# What a run did, read from its log: one line per item the client carried out.
summary() {
    sed -n 's/.*Completed propagation of "\(.*\)" by TBK::\([A-Za-z0-9]*\).* with status TBK::SyncFileItem::\([A-Za-z]*\).*/\2|\1|\3/p' "$1" |
        while IFS='|' read -r job path status; do
            case "$job" in
                PropagateUpload* | BulkPropagatorJob) what="uploaded" ;;
                PropagateDownload*) what="downloaded" ;;
                PropagateRemoteMkdir) what="created on the server" ;;
                PropagateLocalMkdir) what="created locally" ;;
                *) what="$job" ;;
            esac
            printf '    %-22s %s%s\n' "$what" "$path" "$([ "$status" = Success ] || echo " ($status)")"
        done
}

drivecmd() {
    # -n: credentials from the netrc file; --non-interactive: never wait for input.
    HOME="$work/home" "$build/bin/dravik_drivecmd" -n --non-interactive "$@"
}

step "Syncing it up: dravik_drivecmd -n --non-interactive $up $devserver_url"
start=$(date +%s)
drivecmd "$up" "$devserver_url" >"$work/sync-up.log" 2>&1 || {
    echo "the upload sync failed; its log:" >&2; tail -n 40 "$work/sync-up.log" >&2; exit 1; }
summary "$work/sync-up.log"
echo "done in $(( $(date +%s) - start )) s (log: $work/sync-up.log)"

step "Syncing the server folder down into a second folder: $down"
mkdir -p "$down"
drivecmd "$down" "$devserver_url" >"$work/sync-down.log" 2>&1 || {
    echo "the download sync failed; its log:" >&2; tail -n 40 "$work/sync-down.log" >&2; exit 1; }
summary "$work/sync-down.log"
echo "done (log: $work/sync-down.log)"

step "Comparing the two folders (the journal files .sync_*.db are the client's own)"
if diff -r -x '.sync_*' "$up" "$down"; then
    echo "identical: every file made the round trip"
else
    echo "the folders differ" >&2
    exit 1
fi

step "Where the files are"
echo "    sample folder:   $up"
echo "    synced back to:  $down"
(cd "$down" && find . -type f ! -name '.sync_*' | sort | sed 's|^\./|        |')
echo "    server data:     $work/server"
echo "    demo password:   in the netrc file $work/home/.netrc"
echo
echo "The server stops now; run the client again on either folder to sync it once more."
