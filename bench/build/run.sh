#!/usr/bin/env bash
# Times the README's test command (`bash .ci/run`: build and every test) from a fresh clone
# with an empty compiler cache, on the given CPUs, and prints the build's summed step time and
# its ten slowest steps from .ninja_log.
#
# Usage: bash bench/build/run.sh [CPUS]       CPUS as taskset takes them: 0,1 (two cores,
#                                             the default) or 0-7; "all" for no pinning
#   REV=<commit>   what to clone (default: HEAD of this repository)
#   KEEP=1         keep the clone and its build folder (default: removed)
#   NINJA_LOG=<file>  keep a copy of the build's .ninja_log there
# The load of the machine (uptime) is printed before and after: write it beside the figures.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cpus="${1:-0,1}"
rev="${REV:-$(git -C "$root" rev-parse HEAD)}"
work="$(mktemp -d /tmp/dravik-buildbench.XXXXXX)"
# Tests of permission checks run as an unprivileged user, who must reach the clone.
chmod 755 "$work"
cleanup() { if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

git clone -q "$root" "$work/src"
git -C "$work/src" checkout -q "$rev"
pin=()
[ "$cpus" = all ] || pin=(taskset -c "$cpus")

echo "== $(git -C "$work/src" log -1 --format='%h %s') on CPUs $cpus, CCACHE_DISABLE=1"
echo "load before: $(uptime)"
start=$(date +%s)
set +e
/usr/bin/time -f 'time: wall %e s, user %U s, system %S s' -o "$work/time.txt" \
    "${pin[@]}" env CCACHE_DISABLE=1 bash "$work/src/.ci/run" >"$work/ci.log" 2>&1
rc=$?
set -e
end=$(date +%s)
echo "load after:  $(uptime)"
echo "exit status $rc; wall $(( (end - start) / 60 )) min $(( (end - start) % 60 )) s"
cat "$work/time.txt"
grep -E 'tests passed|Total Test time' "$work/ci.log" || tail -20 "$work/ci.log"
[ -z "${NINJA_LOG:-}" ] || cp "$work/src/build/.ninja_log" "$NINJA_LOG"
# .ninja_log: start and end (ms) of each step of the last build, one line per output; a step
# with several outputs is counted once.
python3 - "$work/src/build/.ninja_log" <<'PY'
import sys
last = {}
for line in open(sys.argv[1]):
    if line.startswith('#'):
        continue
    start, end, _, out, cmdhash = line.rstrip('\n').split('\t')
    last[out] = (int(start), int(end), cmdhash)
steps = {}
for out, key in last.items():
    steps.setdefault(key, []).append(out)
total = sum(end - start for start, end, _ in steps)
span = max(end for _, end, _ in steps) - min(start for start, _, _ in steps)
print(f"build: {len(steps)} steps, summed step time {total / 60000:.1f} min, "
      f"first start to last end {span / 60000:.1f} min")
print("ten slowest steps:")
for (start, end, _), outs in sorted(steps.items(), key=lambda kv: kv[0][0] - kv[0][1])[:10]:
    print(f"  {(end - start) / 1000:6.1f} s  {min(outs, key=len)}")
PY
[ "$rc" = 0 ] || { echo "the test command failed; its output: $work/ci.log"; KEEP=1; exit "$rc"; }
