#!/usr/bin/env python3
"""Draws the status item's template glyph (a stopwatch) as a 44x44 RGBA PNG and the same
shapes as a symbolic SVG.

Run once when the artwork changes: python3 draw_glyph.py tray_glyph.png quorvel-tray-symbolic.svg
Template images carry their shape in the alpha channel only; the colour is black. The SVG is
drawn in one colour that icon themes replace with the panel's text colour: GTK fills every
rect, circle and path with it, KDE swaps the "current-color-scheme" style sheet.
"""
import math
import struct
import sys
import zlib

SIZE = 44
SAMPLES = 8  # per axis, for anti-aliased edges
CENTER = (22.0, 25.0)
RING_OUTER, RING_INNER = 15.5, 12.0
CROWN = (17.0, 3.0, 27.0, 6.5)  # left, top, right, bottom
STEM = (20.25, 6.5, 23.75, 10.0)
BUTTON = ((33.0, 11.0), (35.5, 13.5))
HAND = (CENTER, (CENTER[0] + 5.0, CENTER[1] - 6.0))
BAR_RADIUS = 1.6
HUB = 2.4


def in_segment(x, y, ax, ay, bx, by, radius):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx - x, ay + t * dy - y
    return px * px + py * py <= radius * radius


def in_box(x, y, box):
    left, top, right, bottom = box
    return left <= x <= right and top <= y <= bottom


def inside(x, y):
    cx, cy = CENTER
    d = math.hypot(x - cx, y - cy)
    if RING_INNER <= d <= RING_OUTER:
        return True
    if in_box(x, y, CROWN) or in_box(x, y, STEM):
        return True
    for (ax, ay), (bx, by) in (BUTTON, HAND):
        if in_segment(x, y, ax, ay, bx, by, BAR_RADIUS):
            return True
    return d <= HUB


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


def number(value):
    return f"{value:.3f}".rstrip("0").rstrip(".")


def rect(box):
    left, top, right, bottom = box
    return f'<rect x="{number(left)}" y="{number(top)}" width="{number(right - left)}" height="{number(bottom - top)}"/>'


def bar(segment):
    (ax, ay), (bx, by) = segment
    length = math.hypot(bx - ax, by - ay) + 2 * BAR_RADIUS
    angle = math.degrees(math.atan2(by - ay, bx - ax))
    return (
        f'<rect x="{number(-length / 2)}" y="{number(-BAR_RADIUS)}" width="{number(length)}" '
        f'height="{number(2 * BAR_RADIUS)}" rx="{number(BAR_RADIUS)}" '
        f'transform="translate({number((ax + bx) / 2)} {number((ay + by) / 2)}) rotate({number(angle)})"/>'
    )


def circle_path(radius):
    cx, cy = CENTER
    r = number(radius)
    return f"M{number(cx - radius)} {number(cy)}a{r} {r} 0 1 0 {number(2 * radius)} 0a{r} {r} 0 1 0 {number(-2 * radius)} 0z"


def svg():
    cx, cy = CENTER
    shapes = [
        f'<path fill-rule="evenodd" d="{circle_path(RING_OUTER)}{circle_path(RING_INNER)}"/>',
        rect(CROWN),
        rect(STEM),
        bar(BUTTON),
        bar(HAND),
        f'<circle cx="{number(cx)}" cy="{number(cy)}" r="{number(HUB)}"/>',
    ]
    body = "".join(f"\n    {shape}" for shape in shapes)
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 {SIZE} {SIZE}">\n'
        '  <style id="current-color-scheme">.ColorScheme-Text { color: #bebebe; }</style>\n'
        f'  <g class="ColorScheme-Text" fill="currentColor">{body}\n  </g>\n'
        "</svg>\n"
    )


def main(png_path, svg_path):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    png += chunk(b"IDAT", zlib.compress(pixels(), 9)) + chunk(b"IEND", b"")
    with open(png_path, "wb") as out:
        out.write(png)
    with open(svg_path, "w", encoding="utf-8") as out:
        out.write(svg())


if __name__ == "__main__":
    main(
        sys.argv[1] if len(sys.argv) > 1 else "tray_glyph.png",
        sys.argv[2] if len(sys.argv) > 2 else "quorvel-tray-symbolic.svg",
    )
