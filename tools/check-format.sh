#!/usr/bin/env bash
# Checks that the C++ sources of the tree follow .clang-format (Debian's
# clang-format 14, which tools/deps/build.txt installs). Lists each file that
# differs and fails when there is one; changes nothing.
# To format a file: clang-format -i FILE.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

formatter="${CLANG_FORMAT:-}"
if [[ -z "$formatter" ]]; then
    for candidate in clang-format-14 clang-format; do
        if command -v "$candidate" >/dev/null; then
            formatter="$candidate"
            break
        fi
    done
fi
if [[ -z "$formatter" ]]; then
    echo "check-format: clang-format is missing (bash tools/install-deps.sh installs it)" >&2
    exit 1
fi
version="$("$formatter" --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')"
if [[ "$version" != 14 ]]; then
    # Other versions lay out some constructs differently: their verdict is not the tree's.
    echo "check-format: $formatter is version ${version:-unknown}, the tree is formatted with version 14" >&2
    exit 1
fi

# The tracked C++ sources; generated files live in build folders and are not tracked.
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if ((${#files[@]} == 0)); then
    echo "check-format: no C++ sources found" >&2
    exit 1
fi

# A few clang-format processes over all files: one process per file took minutes on a
# loaded two-core machine. clang-format names each file that differs in its warnings.
set +e
report="$(printf '%s\0' "${files[@]}" | xargs -0 -n 100 -P "$(nproc)" "$formatter" --dry-run --Werror 2>&1 >/dev/null)"
status=$?
set -e
mapfile -t bad < <(printf '%s\n' "$report" | sed -nE 's/^(.+):[0-9]+:[0-9]+: (error|warning): code should be clang-formatted.*/\1/p' | sort -u)
if ((status != 0 && ${#bad[@]} == 0)); then
    printf '%s\n' "$report" >&2
    echo "check-format: $formatter failed" >&2
    exit 1
fi

if ((${#bad[@]})); then
    printf 'check-format: differs from .clang-format: %s\n' "${bad[@]}" >&2
    echo "check-format: ${#bad[@]} of ${#files[@]} files differ" >&2
    exit 1
fi
echo "check-format: all ${#files[@]} C++ files follow .clang-format"
