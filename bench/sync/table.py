#!/usr/bin/env python3
"""table.py RESULTS LARGE_FILES BIG_MIB: the benchmark's table from the raw lines
"scenario tool seconds peak-KiB" that run.sh writes (a failed run has "failed")."""

import statistics
import sys

SCENARIOS = [
    ("1", "1 first upload, small tree"),
    ("2", "2 first download, small tree"),
    ("setup", "first download, large tree (set-up of 3)"),
    ("3", "3 no-change sync, large tree"),
    ("4", "4 one file changed, large tree"),
    ("5up", "5 large file up"),
    ("5down", "5 large file down"),
]
TOOLS = ["client", "clientqt", "rclone", "rclone8", "reference", "refsync", "curl", "find"]


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    large_files, big_mib = int(argv[2]), int(argv[3])
    times, memory, failures = {}, {}, {}
    with open(argv[1]) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            scenario, tool, seconds, kib = parts
            if seconds == "failed":
                failures[(scenario, tool)] = failures.get((scenario, tool), 0) + 1
                continue
            times.setdefault((scenario, tool), []).append(float(seconds))
            memory.setdefault((scenario, tool), []).append(int(kib))

    def median(key):
        values = times.get(key)
        return statistics.median(values) if values else None

    def cell(key):
        value = median(key)
        text = "-" if value is None else f"{value:.2f} s"
        if value is not None and len(times[key]) > 1:
            text += f" (n={len(times[key])})"
        if key in failures:
            text += f" [{failures[key]} failed]"
        return text

    def ratio(a, b):
        return "-" if a is None or b is None or b == 0 else f"{a / b:.3f}"

    header = ["scenario"] + TOOLS + ["client/rclone best", "client/reference", "client/refsync", "client/curl",
                                     "client/find", "client/clientqt", "client peak RSS"]
    rows = []
    size = f"{big_mib // 1024} GiB" if big_mib % 1024 == 0 else f"{big_mib} MiB"
    for scenario, title in SCENARIOS:
        title = title.replace("large file", f"{size} file")
        if not any((scenario, tool) in times or (scenario, tool) in failures for tool in TOOLS):
            continue
        client = median((scenario, "client"))
        rclones = [m for m in (median((scenario, "rclone")), median((scenario, "rclone8"))) if m is not None]
        best = min(rclones) if rclones else None
        peak = memory.get((scenario, "client"))
        rows.append([title] + [cell((scenario, tool)) for tool in TOOLS] + [
            ratio(client, best),
            ratio(client, median((scenario, "reference"))),
            ratio(client, median((scenario, "refsync"))),
            ratio(client, median((scenario, "curl"))),
            ratio(client, median((scenario, "find"))),
            ratio(client, median((scenario, "clientqt"))),
            "-" if not peak else f"{statistics.median(peak) / 1024:.0f} MiB",
        ])
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    for direction in ("up", "down"):
        for tool in ("client", "clientqt", "curl", "reference", "rclone", "rclone8"):
            value = median(("5" + direction, tool))
            if value:
                print(f"5 {direction:4s} {tool:9s} {big_mib / value:8.0f} MiB/s")
    idle = memory.get(("idle", "client"))
    large = memory.get(("3", "client"))
    if idle and large:
        idle_kib = statistics.median(idle)
        large_kib = statistics.median(large)
        per_file = (large_kib - idle_kib) * 1024 / large_files
        print(f"client peak RSS: idle (empty folder) {idle_kib / 1024:.0f} MiB, "
              f"no-change sync of {large_files} files {large_kib / 1024:.0f} MiB: "
              f"{per_file:.0f} bytes per file above idle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
