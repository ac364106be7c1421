#!/usr/bin/env bash
# The libraries' folders are layers: a file includes only headers of its own folder
# and of the folders below it, and a library includes nothing of the libraries built
# on it. Prints every include that reaches up and every pair of folders that include
# each other, and fails when there is one.
#
#   check-layers.sh                                   the project's own roots (below)
#   check-layers.sh [--above DIR]... ROOT LAYER...    one root: its folders from the
#                                                     bottom up ("." names the files
#                                                     directly in ROOT); --above names a
#                                                     folder whose headers ROOT must not
#                                                     include at all
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Resolves each quoted include of the C++ files below $root the way the compiler
# does for our own headers (the including file's folder first, then the root), and
# checks the folder it lands in against the order of $layers.
check_root() {
    local root="$1"
    shift
    local -a above=() layers=()
    while (($#)); do
        if [[ "$1" == --above ]]; then
            above+=("$2")
            shift 2
        else
            layers+=("$1")
            shift
        fi
    done
    local dir="$top/$root"
    local -A rank=()
    local i
    for i in "${!layers[@]}"; do
        rank[${layers[$i]}]=$i
    done

    # Every folder with C++ files must have its place, or a new one would go unchecked.
    local sub name
    for sub in $(find "$dir" -mindepth 1 -maxdepth 1 -type d | sort); do
        name="$(basename "$sub")"
        if [[ -z "${rank[$name]+set}" ]] &&
            [[ -n "$(find "$sub" \( -name '*.h' -o -name '*.cpp' \) -print -quit)" ]]; then
            echo "check-layers: $root/$name has no place in the layer order of $root" >&2
            return 1
        fi
    done
    if [[ -z "${rank[.]+set}" ]] &&
        [[ -n "$(find "$dir" -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) -print -quit)" ]]; then
        echo "check-layers: the files directly in $root have no place (\".\") in its layer order" >&2
        return 1
    fi

    local bad=0 file line inc rel from target to a
    local -A edge=()
    while IFS=: read -r file line inc; do
        inc="${inc#*\"}"
        inc="${inc%%\"*}"
        rel="${file#"$dir"/}"
        from=.
        [[ "$rel" == */* ]] && from="${rel%%/*}"
        if [[ -e "${file%/*}/$inc" ]]; then
            target="${file%/*}/$inc"
        elif [[ -e "$dir/$inc" ]]; then
            target="$dir/$inc"
        else
            for a in "${above[@]}"; do
                if [[ -e "$top/$a/$inc" ]]; then
                    echo "$root/$rel:$line: includes \"$inc\" of $a, a library above $root" >&2
                    bad=1
                    break
                fi
            done
            continue
        fi
        [[ "$target" == */../* ]] && target="$(realpath -m "$target")"
        target="${target#"$dir"/}"
        to=.
        [[ "$target" == */* ]] && to="${target%%/*}"
        [[ "$from" == "$to" ]] && continue
        [[ -z "${edge[$from|$to]+set}" ]] && edge[$from|$to]="$root/$rel includes $root/$target"
        if [[ -n "${rank[$to]+set}" ]] && ((rank[$to] > rank[$from])); then
            echo "$root/$rel:$line: $from includes $to, a layer above it" >&2
            bad=1
        fi
    done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" | sort)

    # Folders that include each other both ways, with one include each way.
    local key back
    for key in "${!edge[@]}"; do
        from="${key%%|*}"
        to="${key#*|}"
        back="$to|$from"
        if [[ "$from" < "$to" && -n "${edge[$back]+set}" ]]; then
            echo "check-layers: $root: $from and $to include each other (${edge[$key]}; ${edge[$back]})" >&2
            bad=1
        fi
    done

    if ((bad)); then
        echo "check-layers: the layers of $root are, from the bottom up: ${layers[*]}" >&2
        return 1
    fi
    echo "check-layers: the includes of $root follow its layers (${layers[*]}); no two of its folders include each other"
}

if (($#)); then
    check_root "$@"
    exit
fi

status=0
# The base library (src/common with src/dodad and src/platform) includes nothing of the
# libraries built on it.
check_root src/common . --above src/libsync --above src/gui || status=1
check_root src/dodad . vio --above src/libsync --above src/gui || status=1
check_root src/platform . --above src/libsync --above src/gui || status=1
# From the bottom up; the same order as the add_subdirectory lines of src/libsync.
check_root src/libsync items config account networkjobs creds encryption services \
    propagation discovery engine vfs --above src/gui || status=1
# From the bottom up; the same order as the add_subdirectory lines of src/gui.
check_root src/gui base tls creds accounts folders widgets sharing dialogs socketapi userstatus updater \
    filedetails tray folderwizard settings wizard webview . || status=1
# A connection made by name (SIGNAL/SLOT) is checked by nobody: it can reach a layer
# above without an include, and a renamed signal only fails when the program runs. The
# GUI connects by type; a layer that must reach one above takes a hook from it.
if named="$(grep -rnE --include='*.h' --include='*.cpp' '\b(SIGNAL|SLOT)[[:space:]]*\(' "$top/src/gui")"; then
    echo "$named" | sed "s|^$top/||" >&2
    echo "check-layers: src/gui connects signals by name above; connect them by type" >&2
    status=1
else
    echo "check-layers: src/gui connects no signal by name"
fi
exit $status
