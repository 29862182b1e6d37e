#!/usr/bin/env python3
"""Draws the status item's template glyph (a stopwatch) as a 44x44 RGBA PNG.

Run once when the artwork changes: python3 draw_glyph.py tray_glyph.png
Template images carry their shape in the alpha channel only; the colour is black.
"""
import math
import struct
import sys
import zlib

SIZE = 44
SAMPLES = 8  # per axis, for anti-aliased edges
CENTER = (22.0, 25.0)
RING_OUTER, RING_INNER = 15.5, 12.0


def in_segment(x, y, ax, ay, bx, by, radius):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx - x, ay + t * dy - y
    return px * px + py * py <= radius * radius


def inside(x, y):
    cx, cy = CENTER
    d = math.hypot(x - cx, y - cy)
    if RING_INNER <= d <= RING_OUTER:
        return True
    if 17.0 <= x <= 27.0 and 3.0 <= y <= 6.5:  # crown
        return True
    if 20.25 <= x <= 23.75 and 6.5 <= y <= 10.0:  # stem
        return True
    if in_segment(x, y, 33.0, 11.0, 35.5, 13.5, 1.6):  # side button
        return True
    if in_segment(x, y, cx, cy, cx + 5.0, cy - 6.0, 1.6):  # hand
        return True
    return d <= 2.4  # hub


def pixels():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = sum(
                inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                for sy in range(SAMPLES)
                for sx in range(SAMPLES)
            )
            alpha = round(255 * hits / (SAMPLES * SAMPLES))
            row += bytes((0, 0, 0, alpha))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    png += chunk(b"IDAT", zlib.compress(pixels(), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tray_glyph.png")
