#!/usr/bin/env python3
"""No folder below src/vpn holds more than a reader can keep in view.

A concern is a file stem without its platform edge: routing.h,
routing.cpp, routing_linux.cpp and routing_windows.cpp are one.

Usage: folder_concerns.py SOURCE_DIR  (exit 1 with one line per crowded folder)
"""
import pathlib
import re
import sys

MOST = 14
EDGE = re.compile(r"_(linux|windows)$")


def main() -> int:
    base = pathlib.Path(sys.argv[1]) / "src" / "vpn"
    folders = [base] + sorted(p for p in base.rglob("*") if p.is_dir())
    crowded = []
    for folder in folders:
        stems = {EDGE.sub("", f.stem) for f in folder.iterdir() if f.suffix in (".h", ".cpp")}
        if len(stems) > MOST:
            crowded.append(f"{folder.relative_to(base.parent)}: {len(stems)} concerns ({', '.join(sorted(stems))}); at most {MOST}")
    for line in crowded:
        print(line)
    return 1 if crowded else 0


if __name__ == "__main__":
    sys.exit(main())
