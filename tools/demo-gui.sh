#!/usr/bin/env bash
# The GUI program syncing, end to end: builds dravik_raroz and the development server,
# starts the server on loopback with a demo user and sample files, shows what a first
# start without an account looks like (the account wizard), sets the GUI up with the
# command-line account set-up, starts it (on your display, or under a private Xvfb with
# screenshots when there is none) and shows the folder syncing both ways.
#
#   bash tools/demo-gui.sh              # or: bash tools/demo-sync.sh --gui
#   DEMO_DIR=~/dravik-gui-demo bash tools/demo-gui.sh
#   DEMO_NO_BUILD=1 bash tools/demo-gui.sh   # with what is built in $BUILD_DIR already
#
# Everything the demo makes stays in the demo folder: the GUI's settings, data and logs,
# the keyring that holds its app password, and the home folder of every program it starts
# (your own settings and keyring stay untouched, and no keyring of yours is unlocked).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
step() { printf '\n==> %s\n' "$*"; }

if [ "${1:-}" != "__inside" ]; then
    if [ -z "${DEMO_NO_BUILD:-}" ]; then
        step "Installing the Debian packages the build and the demo need (tools/deps: build, runtime, devserver, test-build, session)"
        bash "$root/tools/install-deps.sh" build runtime devserver test-build session
        step "Building dravik_raroz, dravik-devserver and dravik-screenshot into $build"
        # The development server and the screenshot tool are built with the tests.
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DBUILD_TESTING=ON \
            >/dev/null
        cmake --build "$build" --target dravik_raroz dravik-devserver dravik-screenshot
    fi
    work="${DEMO_DIR:-$(mktemp -d /tmp/dravik-gui-demo.XXXXXX)}"
    mkdir -p "$work"
    work="$(cd "$work" && pwd)"
    if [ -e "$work/synced" ] || [ -e "$work/home" ]; then
        echo "$work already holds a demo; give DEMO_DIR an empty or new folder" >&2
        exit 1
    fi
    # Every program of the demo, the session bus, the X server and the keyring daemon
    # included, gets the demo's own home: nothing lands in (or is read from) yours.
    home="$work/home"
    mkdir -p "$home/config" "$home/data" "$home/cache" "$home/state" "$home/runtime"
    chmod 700 "$home/runtime"
    export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
        XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime"
    # A private session bus with its own keyring holds the demo's app password; without
    # a display the GUI gets a private X server.
    wrap=()
    if [ -z "${DISPLAY:-}" ]; then
        wrap=(bash "$root/tools/xvfb-private.sh" -s "-screen 0 1280x800x24 -nolisten tcp")
    fi
    exec "${wrap[@]}" dbus-run-session -- bash "${BASH_SOURCE[0]}" __inside "$work" "$build" "${DISPLAY:+own}"
fi

work="$2"
build="$3"
display_kind="${4:-xvfb}"
home="$work/home"
umask 077

step "Starting the development server on loopback with the user \"demo\""
password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
# shellcheck source=tools/devserver/devserver-process.sh
source "$root/tools/devserver/devserver-process.sh"
gui_pid=""
cleanup() {
    if [ -n "$gui_pid" ]; then
        stop_gui
    fi
    devserver_stop
}
trap cleanup EXIT
devserver_start "$build/bin/dravik-devserver" --port 0 --data-dir "$work/server"
token="$(sed -n 's/^admin token: \([^ ]*\).*/\1/p' "$work/server.log")"
printf 'X-Devserver-Token: %s\n' "$token" >"$work/admin-header"
admin() { curl -sSf -o /dev/null -H @"$work/admin-header" "$@"; }
printf '{"user":"demo","password":"%s","displayName":"Demo User"}' "$password" |
    admin -H 'Content-Type: application/json' --data-binary @- "${devserver_url%/}/_devserver/users"
echo "server: $devserver_url (user demo; files kept in $work/server)"

step "Putting sample files on the server"
admin -X MKCOL "${devserver_url%/}/_devserver/files/demo/Documents"
admin -X MKCOL "${devserver_url%/}/_devserver/files/demo/Photos"
printf 'Hello from the server!\n' | admin -X PUT --data-binary @- "${devserver_url%/}/_devserver/files/demo/hello.txt"
printf '# Notes\n\n- synced by dravik_raroz\n' |
    admin -X PUT --data-binary @- "${devserver_url%/}/_devserver/files/demo/Documents/notes.md"
head -c 2000000 /dev/urandom | admin -X PUT --data-binary @- "${devserver_url%/}/_devserver/files/demo/Photos/holiday.raw"
samples=(hello.txt Documents/notes.md Photos/holiday.raw)
printf '    %s\n' "${samples[@]}"

# The keyring of this session is a new one in the demo's home, unlocked with a password of
# the demo's own: it never asks, and no keyring of yours is opened.
source "$root/tools/secret-service.sh" dravik-demo
run_gui() {
    TBK_UPDATE_URL="${devserver_url%/}/updates/client/" DRAVIK_WINDOW_REPORT="$work/windows.json" \
        "$build/bin/dravik_raroz" "$@"
}
# wait_for_window TITLE: until the GUI reports TITLE shown on the screen (its window report).
wait_for_window() {
    for _ in $(seq 1 120); do
        if grep -qF "\"title\": \"$1\"" "$work/windows.json" 2>/dev/null &&
            grep -qF '"exposed": true' "$work/windows.json"; then
            return 0
        fi
        sleep 0.5
    done
    echo "the GUI showed no \"$1\" window; its log: $2" >&2
    return 1
}
# failed WHAT: says what did not happen, with the GUI's log lines that tell why (a folder
# watcher that could not start uploads local changes only at its next full scan), and ends.
failed() {
    echo "$1; the GUI's log: $work/gui.log" >&2
    grep -E 'watcher|inotify|Sync state changed|error' "$work/gui.log" 2>/dev/null | tail -n 20 >&2 || true
    exit 1
}
stop_gui() {
    run_gui --quit >/dev/null 2>&1 || kill "$gui_pid" 2>/dev/null || true
    wait "$gui_pid" 2>/dev/null || true
    gui_pid=""
}

if [ "$display_kind" != own ]; then
    step "A first start without an account: the account wizard"
    # Started from the menu with no account, the program opens the account wizard, whose
    # first page asks for the address of your own server. This demo sets its account up
    # from the command line instead; the wizard's picture shows what you would see.
    run_gui --logfile "$work/first-start.log" &
    gui_pid=$!
    wait_for_window "Add Dravik Derod account" "$work/first-start.log"
    sleep 1 # the window's first frames
    "$build/bin/dravik-screenshot" "$work/first-start.png" && echo "    $work/first-start.png"
    stop_gui
    rm -f "$work/windows.json"
fi

folder="$work/synced"
step "Setting the GUI up from the command line: dravik_raroz --serverurl $devserver_url --userid demo --apppassword - --localdirpath $folder"
printf '%s\n' "$password" | run_gui --serverurl "$devserver_url" --userid demo --apppassword - --localdirpath "$folder"

step "Starting the GUI ($([ "$display_kind" = own ] && echo "on your display $DISPLAY" || echo "under a private Xvfb"))"
run_gui --logfile "$work/gui.log" &
gui_pid=$!
echo "log: $work/gui.log"

step "Watching the folder sync down"
for path in "${samples[@]}"; do
    for _ in $(seq 1 120); do
        [ -f "$folder/$path" ] && break
        sleep 0.5
    done
    [ -f "$folder/$path" ] || failed "$path did not arrive"
    echo "    downloaded  $path"
done

step "Adding a file in the synced folder and watching it go up"
printf 'Written on this computer at %s\n' "$(date)" >"$folder/from-this-computer.txt"
for _ in $(seq 1 120); do
    curl -sf -o /dev/null -u "demo:$password" "${devserver_url%/}/remote.php/dav/files/demo/from-this-computer.txt" && break
    sleep 0.5
done
curl -sf -o /dev/null -u "demo:$password" "${devserver_url%/}/remote.php/dav/files/demo/from-this-computer.txt" ||
    failed "the new file did not reach the server"
echo "    uploaded    from-this-computer.txt"
grep -o 'Sync state changed for folder .*' "$work/gui.log" | tail -n 3 | sed 's/^/    /' || true

if [ "$display_kind" != own ]; then
    step "Taking a screenshot of the private X screen"
    # Without a tray host (a bare X server, stock GNOME) the main window shows by itself.
    wait_for_window "Dravik Derod" "$work/gui.log"
    sleep 2 # the window's first frames and the activity list's first page
    "$build/bin/dravik-screenshot" "$work/screenshot.png" && echo "    $work/screenshot.png"
elif [ -t 0 ]; then
    step "The GUI runs on your display; its tray icon (or, without a tray, its window) shows the folder's state. Press Enter to quit it."
    read -r _
fi

step "Where everything is"
echo "    synced folder:   $folder"
echo "    GUI settings:    $home/config/Dravik Derod (keyring: $home/data/keyrings)"
echo "    server data:     $work/server"
echo
echo "The GUI and the server stop now."
