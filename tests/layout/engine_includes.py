#!/usr/bin/env python3
"""The engine's folders include each other in one direction only.

src/vpn/in_process/ is the engine (engine/), the system changes it makes
(system/), the tunnel kinds (wireguard_loop/, shadowsocks/, external/) and,
at its top, the bring-up contract every kind fills (bring_up.h,
engine_handle.h). The engine includes the kinds; a kind never includes the
engine or another kind; the system includes nothing above it. Within
external/, the two programs' folders (openvpn/, openconnect/) never include
each other.

Usage: engine_includes.py SOURCE_DIR  (exit 1 with one line per breach)
"""
import pathlib
import re
import sys

ROOT = "vpn/in_process"
# What each part may include of the others ("top" is the contract files).
MAY_INCLUDE = {
    "system": {"system"},
    "top": {"top", "system"},
    "wireguard_loop": {"wireguard_loop", "top", "system"},
    "shadowsocks": {"shadowsocks", "top", "system"},
    "external": {"external", "top", "system"},
    "engine": {"engine", "top", "system", "wireguard_loop", "shadowsocks", "external"},
}
# Folders of external/ that belong to one program each.
PROGRAMS = ("openvpn", "openconnect")
INCLUDE = re.compile(r'^\s*#\s*include\s+"' + re.escape(ROOT) + r'/([^"]+)"', re.M)


def part_of(relative: str) -> str | None:
    """The part a path under vpn/in_process/ belongs to; None for an unknown folder."""
    head, sep, _ = relative.partition("/")
    if not sep:
        return "top"
    return head if head in MAY_INCLUDE else None


def program_of(relative: str) -> str | None:
    """The program folder of external/ a path is in, or None."""
    parts = relative.split("/")
    if len(parts) > 2 and parts[0] == "external" and parts[1] in PROGRAMS:
        return parts[1]
    return None


def main() -> int:
    base = pathlib.Path(sys.argv[1]) / "src" / ROOT
    breaches = []
    files = sorted(p for p in base.rglob("*") if p.suffix in (".h", ".cpp"))
    if not files:
        print(f"no sources under {base}")
        return 1
    for path in files:
        rel = path.relative_to(base).as_posix()
        part = part_of(rel)
        if part is None:
            breaches.append(f"{rel}: folder not in the table of this check")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            other = part_of(target)
            if other is None or other not in MAY_INCLUDE[part]:
                breaches.append(f"{rel}: includes {ROOT}/{target} ({part} may include {', '.join(sorted(MAY_INCLUDE[part]))})")
            elif program_of(rel) and program_of(target) and program_of(rel) != program_of(target):
                breaches.append(f"{rel}: includes {ROOT}/{target} (one program's folder never includes the other's)")
    for line in breaches:
        print(line)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
