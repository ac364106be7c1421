# Sourced by the scripts that run the development server as a separate process.
# Expects $work (a scratch folder); sets $devserver_pid and $devserver_url.

devserver_pid=""
devserver_url=""

# devserver_start COMMAND... : starts the server (possibly under a wrapper such as
# /usr/bin/time) and waits until it prints its URL.
devserver_start() {
    "$@" >"$work/server.log" 2>&1 &
    devserver_pid=$!
    for _ in $(seq 1 100); do
        grep -q 'listening on' "$work/server.log" 2>/dev/null && break
        sleep 0.1
    done
    devserver_url="$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/server.log")"
    if [ -z "$devserver_url" ]; then
        echo "the development server did not start:" >&2
        cat "$work/server.log" >&2
        return 1
    fi
}

# devserver_stop: stops the server started last and waits for it. Under a wrapper the
# server is the wrapper's child; it gets the signal so that the wrapper can report.
devserver_stop() {
    [ -n "$devserver_pid" ] || return 0
    local target="$devserver_pid" child
    child="$(pgrep -P "$devserver_pid" || true)"
    [ -n "$child" ] && target="$child"
    kill -TERM "$target" 2>/dev/null || true
    wait "$devserver_pid" 2>/dev/null || true
    devserver_pid=""
}
