#!/usr/bin/env python3
"""Writes every size of the Qirv icon that the programs need, scaled down
(ImageMagick) from the web interface's 400 x 400 icon, so the window, the
program files and the page show one picture. Run once when the drawing
changes; the outputs are kept in the repository.

    python3 tools/make_icons.py web/public/favicon.png assets/icons
"""
import subprocess
import os
import struct
import sys
import zlib


def png(rows, size):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An icon group file whose entries are PNG images, in the given order."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def scaled(source, size):
    """RGBA rows of `source` scaled to size x size."""
    raw = subprocess.run(["convert", source, "-resize", f"{size}x{size}!", "-depth", "8", "rgba:-"],
                         check=True, capture_output=True).stdout
    assert len(raw) == size * size * 4
    return [raw[i * size * 4:(i + 1) * size * 4] for i in range(size)]


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else "web/public/favicon.png"
    out = sys.argv[2] if len(sys.argv) > 2 else "assets/icons"
    os.makedirs(out, exist_ok=True)
    rendered = {size: scaled(source, size) for size in (16, 24, 32, 48, 64, 128, 256)}
    pngs = {size: png(rows, size) for size, rows in rendered.items()}
    for size in (32, 128, 256):
        name = {32: "32x32.png", 128: "128x128.png", 256: "128x128@2x.png"}[size]
        with open(os.path.join(out, name), "wb") as f:
            f.write(pngs[size])
    # Icon group order: 32, 16, 24, 48, 64, 256.
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)]))
    # The window's default icon: the first image of the group, raw RGBA.
    with open(os.path.join(out, "icon-32x32.rgba"), "wb") as f:
        f.write(b"".join(rendered[32]))


if __name__ == "__main__":
    main()
