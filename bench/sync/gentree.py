#!/usr/bin/env python3
"""gentree.py DIR FILES FOLDERS SIZE: FILES files of SIZE random bytes spread evenly
over FOLDERS folders (d0000/f00000.bin, ...), with the same modification time."""

import os
import sys


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    root, files, folders, size = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    per_folder = (files + folders - 1) // folders
    stamp = 1_700_000_000
    made = 0
    for d in range(folders):
        folder = os.path.join(root, f"d{d:04d}")
        os.makedirs(folder, exist_ok=True)
        for _ in range(per_folder):
            if made == files:
                break
            path = os.path.join(folder, f"f{made:06d}.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            os.utime(path, (stamp, stamp))
            made += 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
