#!/usr/bin/env bash
# Runs a command under an X server of its own (Xvfb) and ends the server after it:
#   tools/xvfb-private.sh [-s "<Xvfb arguments>"] <command> [arguments...]
# The command finds the server on DISPLAY, with its cookie in XAUTHORITY.
#
# The server chooses its display itself (-displayfd): it takes the first number whose
# sockets it can bind, which no other server holds. xvfb-run -a instead takes the first
# number without a lock file and only then starts the server; two of them started at once
# can take one number, and the clients of one test then reach the other test's server
# (its windows, its clicks).
set -euo pipefail

server_args=(-screen 0 1280x1024x24 -nolisten tcp)
if [ "${1:-}" = "-s" ]; then
    read -r -a server_args <<< "${2:?-s needs the server arguments}"
    shift 2
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [-s \"<Xvfb arguments>\"] <command> [arguments...]" >&2
    exit 2
fi

dir="$(mktemp -d "${TMPDIR:-/tmp}/xvfb-private.XXXXXX")"
server=
stop_server() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap stop_server EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# The server reads every cookie of its file when it starts, whatever display an entry
# names; the clients look for the entry of their display, added once it is known.
cookie="$(mcookie)"
auth="$dir/Xauthority"
: > "$auth"
xauth -q -f "$auth" add ":0" . "$cookie"

Xvfb -displayfd 3 -auth "$auth" "${server_args[@]}" 3> "$dir/display" 2> "$dir/server.log" &
server=$!
# The number is written once the server takes connections; a busy machine may take a
# while to get there.
for _ in $(seq 1 1200); do
    if [ -s "$dir/display" ] && grep -q $'\n' "$dir/display"; then
        break
    fi
    if ! kill -0 "$server" 2>/dev/null; then
        break
    fi
    sleep 0.05
done
number="$(head -n 1 "$dir/display" 2>/dev/null || true)"
if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "xvfb-private: the X server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
fi
xauth -q -f "$auth" add ":$number" . "$cookie"

status=0
DISPLAY=":$number" XAUTHORITY="$auth" "$@" || status=$?
exit "$status"
