# Sourced, inside a private D-Bus session: starts a Secret Service (the GNOME keyring
# daemon) whose login keyring is new or unlocked with the password given, exports what its
# clients need, and returns once the service holds its name on the bus.
#
#   source tools/secret-service.sh <password> [memory]
#
# With "memory" what is stored goes into the daemon's session collection, kept in memory
# only: a test run stores thousands of credentials, and the login keyring's file, written
# whole and synced at every change, grew past a megabyte there; its writes, one after the
# other for every test side by side, held the run up on a busy disk.
#
# The daemon takes the name a moment after it forked. A client that asks before then has
# the bus start a second daemon of its own, whose keyring is locked: every credential
# read or write then waits for a password prompt that nobody answers.
start_secret_service() {
    local password="$1" where="${2:-}" _
    eval "$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
    export GNOME_KEYRING_CONTROL
    for _ in $(seq 1 600); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
            [ "$where" != memory ] && return 0
            dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
                org.freedesktop.Secret.Service.SetAlias string:default \
                objpath:/org/freedesktop/secrets/collection/session >/dev/null && return 0
            echo "secret-service.sh: the keyring daemon kept its default collection on disk" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "secret-service.sh: the keyring daemon did not take its name on the bus within 60 s" >&2
    return 1
}
start_secret_service "$@"
