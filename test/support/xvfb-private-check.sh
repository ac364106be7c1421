#!/usr/bin/env bash
# Checks tools/xvfb-private.sh as the test command uses it, many at once: every command
# started at the same moment gets a display of its own, it ends with the command's status,
# and its server ends with it.
#   xvfb-private-check.sh <source folder>
set -euo pipefail

wrapper="$1/tools/xvfb-private.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/xvfb-private-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
count=12
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Each command writes its display and waits until every other one has written its own, so
# that all the servers live together while the displays are compared.
for round in 1 2 3; do
    mkdir "$work/$round"
    for i in $(seq 1 "$count"); do
        # The command's parent is the wrapper, whose other child is the server.
        bash "$wrapper" -s "-screen 0 320x240x24 -nolisten tcp" bash -c '
            printf "%s %s %s\n" "$DISPLAY" "$XAUTHORITY" "$(pgrep -P "$PPID" -x Xvfb)" > "$1/$2"
            for _ in $(seq 1 1200); do
                [ "$(ls "$1" | wc -l)" -ge "$3" ] && exit "$2"
                sleep 0.05
            done
            exit 99' check "$work/$round" "$i" "$count" &
    done
    for job in $(jobs -p); do
        status=0
        wait "$job" || status=$?
        [ "$status" -ne 99 ] || fail "round $round: the commands did not all start within a minute"
    done
    [ "$(ls "$work/$round" | wc -l)" -eq "$count" ] || fail "round $round: not every command ran"
    displays="$(cut -d' ' -f1 "$work/$round"/* | sort)"
    shared="$(uniq -d <<< "$displays")"
    [ -z "$shared" ] || fail "round $round: commands shared the display(s) $shared"
    # Neither the server nor its cookie outlives the command. The server is known by its
    # process: in the test run, other tests' servers take the freed display numbers at once.
    while read -r display auth server; do
        [ -n "$server" ] || fail "round $round: the command on $display found no server of its own"
        if [ "$(cat "/proc/$server/comm" 2>/dev/null)" = Xvfb ]; then
            fail "round $round: the server of $display (process $server) still runs"
        fi
        [ ! -e "$auth" ] || fail "round $round: $auth was left behind"
    done < <(cat "$work/$round"/*)
done

# The command's own status comes back; one that ends at once is no different.
status=0
bash "$wrapper" bash -c 'exit 7' || status=$?
[ "$status" -eq 7 ] || fail "the command's status 7 came back as $status"
echo "PASS: $((3 * count)) commands started in rounds of $count each had a display of their own"
