#!/usr/bin/env python3
"""Names what held the GUI thread in each stall the socket API benchmark saw.

Reads the stall windows written by socketapibench (SOCKETAPIBENCH_STALL_FILE: start and
end in CLOCK_MONOTONIC nanoseconds, then the phase of the run) and the output of
`perf script` for a `perf record -k CLOCK_MONOTONIC -e sched:sched_switch -e cpu-clock
--call-graph dwarf` of the benchmark's GUI thread (perf record -t), and prints for each
of the longest stalls:
  - the time the thread ran (cpu-clock samples) and the functions found most often on
    its stack then (a function counts once per sample);
  - the time it was switched out, split into "waiting for a CPU" (preempted, state R)
    and "blocked" (S, D), with the functions on the stack where it blocked.

Usage: stalls.py STALL_FILE PERF_SCRIPT_OUTPUT [STALLS] [FUNCTIONS]
"""
import collections
import re
import sys

stall_file, script_file = sys.argv[1], sys.argv[2]
show_stalls = int(sys.argv[3]) if len(sys.argv) > 3 else 8
show_functions = int(sys.argv[4]) if len(sys.argv) > 4 else 14

stalls = []
with open(stall_file) as f:
    for line in f:
        start, end, phase = line.split(' ', 2)
        stalls.append((int(start), int(end), phase.strip()))
stalls.sort(key=lambda s: s[0] - s[1])
stalls = stalls[:show_stalls]

header = re.compile(r'^\S.*?\s(\d+)/(\d+)\s+(?:\[\d+\]\s+)?(\d+)\.(\d+):\s+(?:\d+\s+)?(\S+):?(.*)$')
events = []  # (ts, tid, event, rest, frames)

with open(script_file, errors='replace') as f:
    current = None
    for line in f:
        m = header.match(line)
        if m:
            if current:
                events.append(current)
            ts = int(m.group(3)) * 1000000000 + int(m.group(4).ljust(9, '0')[:9])
            current = [ts, int(m.group(2)), m.group(5).rstrip(':'), m.group(6), []]
        elif line.strip() and current:
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                current[4].append(re.sub(r'\+0x[0-9a-f]+$', '', parts[1].split(' (')[0]))
    if current:
        events.append(current)
events.sort(key=lambda e: e[0])

# Off-CPU stretches: from a switch-out to the thread's next recorded event.
off = []  # (start, end, state, frames)
for i, (ts, tid, name, rest, frames) in enumerate(events):
    if 'sched_switch' in name and 'prev_state=' in rest:
        state = re.search(r'prev_state=(\S+)', rest).group(1)
        later = next((e[0] for e in events[i + 1:i + 50] if e[0] > ts), None)
        if later:
            off.append((ts, later, state, frames))

interesting = lambda n: not n.startswith(('__', '_raw', 'entry_', 'do_syscall', 'pvm_', 'x64_sys', 'schedule',
                                         '[unknown]', 'g_main', 'QEventDispatcherGlib', '_start', 'main',
                                         'QCoreApplication', 'QApplicationPrivate', '(anonymous namespace)::waitFor'))

for start, end, phase in stalls:
    samples = [e for e in events if start <= e[0] <= end and 'cpu-clock' in e[2]]
    offs = [o for o in off if o[1] > start and o[0] < end]
    ran = collections.Counter()
    for e in samples:
        for name in set(e[4]):
            ran[name] += 1
    waiting = sum(min(end, o[1]) - max(start, o[0]) for o in offs if o[2].startswith('R'))
    blocked = collections.Counter()
    for o in offs:
        if not o[2].startswith('R'):
            key = ' < '.join([n for n in o[3] if interesting(n)][:4]) or '?'
            blocked[key] += min(end, o[1]) - max(start, o[0])
    print("")
    print('stall %.1f ms (%s): ran ~%d ms (%d samples), waited for a CPU %.1f ms, blocked %.1f ms'
          % ((end - start) / 1e6, phase, len(samples) * 4, len(samples), waiting / 1e6,
             sum(blocked.values()) / 1e6))
    shown = 0
    for name, n in ran.most_common():
        if interesting(name) and shown < show_functions:
            print('  ran %5.1f%%  %s' % (100.0 * n / max(1, len(samples)), name[:140]))
            shown += 1
    for key, ns in blocked.most_common(4):
        print('  blocked %6.1f ms  %s' % (ns / 1e6, key[:200]))
