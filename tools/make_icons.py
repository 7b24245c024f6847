#!/usr/bin/env python3
"""Draws the Qirv icon (a white ring with a tail, the letter Q, on a rounded
square in an indigo-to-cyan gradient) and writes every size the program and
the web interface need. Run once; the outputs are kept in the repository.

    python3 tools/make_icons.py assets/icons
"""
import math
import os
import struct
import sys
import zlib


def clamp(x, lo=0.0, hi=1.0):
    return lo if x < lo else hi if x > hi else x


def sd_round_box(px, py, half, radius):
    qx = abs(px) - half + radius
    qy = abs(py) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def sd_segment(px, py, ax, ay, bx, by):
    pax, pay = px - ax, py - ay
    bax, bay = bx - ax, by - ay
    h = clamp((pax * bax + pay * bay) / (bax * bax + bay * bay))
    return math.hypot(pax - bax * h, pay - bay * h)


def render(size):
    """RGBA rows, top to bottom, alpha not premultiplied."""
    s = float(size)
    px_unit = 1.0 / s  # one pixel in normalised units: the anti-aliasing width
    top = (0x4F, 0x46, 0xE5)
    bottom = (0x06, 0xB6, 0xD4)
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            u = (x + 0.5) / s - 0.5
            v = (y + 0.5) / s - 0.5
            d_bg = sd_round_box(u, v, 0.46, 0.11)
            a_bg = clamp(0.5 - d_bg / px_unit)
            t = clamp((u + v) * 0.5 + 0.5)
            r = top[0] + (bottom[0] - top[0]) * t
            g = top[1] + (bottom[1] - top[1]) * t
            b = top[2] + (bottom[2] - top[2]) * t
            ring = abs(math.hypot(u, v + 0.02) - 0.22) - 0.055
            tail = sd_segment(u, v, 0.08, 0.12, 0.24, 0.28) - 0.055
            d_fg = min(ring, tail)
            a_fg = clamp(0.5 - d_fg / px_unit) * a_bg
            r = r + (255 - r) * a_fg
            g = g + (255 - g) * a_fg
            b = b + (255 - b) * a_fg
            row += bytes((int(r + 0.5), int(g + 0.5), int(b + 0.5), int(a_bg * 255 + 0.5)))
        rows.append(bytes(row))
    return rows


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


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "assets/icons"
    os.makedirs(out, exist_ok=True)
    rendered = {}
    for size in (16, 24, 32, 48, 64, 128, 256, 400):
        rendered[size] = render(size)
    pngs = {size: png(rows, size) for size, rows in rendered.items()}
    with open(os.path.join(out, "icon.png"), "wb") as f:
        f.write(pngs[400])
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
