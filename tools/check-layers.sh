#!/usr/bin/env bash
# The folders of the sync library are layers: a file includes only headers of its
# own folder and of the folders below it. Prints every include that reaches up
# and fails when there is one.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lib="$root/src/libsync"

# From the bottom up; the same order as the add_subdirectory lines of src/libsync.
layers=(items config account networkjobs creds encryption services propagation discovery engine vfs)

declare -A rank
for i in "${!layers[@]}"; do
    rank[${layers[$i]}]=$i
done

# Every folder must have its place, or a new one would go unchecked.
for dir in "$lib"/*/; do
    name="$(basename "$dir")"
    if [[ -z "${rank[$name]+set}" ]]; then
        echo "check-layers: src/libsync/$name has no place in the layer order of $0" >&2
        exit 1
    fi
done

order="${layers[*]}"
if ! grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$lib" |
    awk -v lib="$lib/" -v order="$order" '
        BEGIN { n = split(order, names, " "); for (i = 1; i <= n; ++i) rank[names[i]] = i }
        {
            path = substr($0, length(lib) + 1)
            split(path, parts, "/"); from = parts[1]
            match($0, /"[^"\/]+\//); to = substr($0, RSTART + 1, RLENGTH - 2)
            if ((to in rank) && rank[to] > rank[from]) {
                print "src/libsync/" path ": " from " includes " to ", a layer above it" > "/dev/stderr"
                bad = 1
            }
        }
        END { exit bad }'; then
    bad=1
else
    bad=0
fi

if ((bad)); then
    echo "check-layers: the layers of src/libsync are, from the bottom up: ${layers[*]}" >&2
    exit 1
fi
echo "check-layers: the includes of src/libsync follow its layers (${layers[*]})"
