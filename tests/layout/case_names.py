#!/usr/bin/env python3
"""Every CTest test of a parameterised case is named by its case.

gtest_discover_tests lists a case without a name generator by its index
("/3"); without NO_PRETTY_VALUES the name would carry the case's printed
bytes ("24-byte object <E0-7C ...>") or its "# GetParam() = ..." tail.

Usage: case_names.py CTEST BUILD_DIR  (exit 1 with one line per unnamed case)
"""
import re
import subprocess
import sys

LISTED = re.compile(r"^\s*Test\s+#\d+: (.+)$")
UNNAMED = re.compile(r"/\d+$|GetParam\(\)|byte object")


def main() -> int:
    ctest, build_dir = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "-N"], cwd=build_dir, capture_output=True, text=True, check=True).stdout
    names = [m.group(1) for m in map(LISTED.match, listing.splitlines()) if m]
    if not names:
        print(f"case_names: ctest -N in {build_dir} listed no tests")
        return 1
    unnamed = [n for n in names if UNNAMED.search(n)]
    for n in unnamed:
        print(f"case_names: not named by its case: {n}")
    return 1 if unnamed else 0


if __name__ == "__main__":
    sys.exit(main())
