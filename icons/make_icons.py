#!/usr/bin/env python3
"""Draws Vornitel's icon (a rising line chart with a volume spike on the dark app background)
and writes the PNG sizes, a macOS .icns and a Windows .ico next to this script.

Standard library only: the drawing is a small anti-aliased rasteriser over distance functions.
Run it again after changing the drawing and commit the output files.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BACKGROUND = (0x0B, 0x10, 0x20)
PANEL = (0x13, 0x17, 0x22)
GRID = (0x25, 0x2D, 0x40)
BLUE = (0x25, 0x63, 0xEB)
RED = (0xF4, 0x3F, 0x5E)
AMBER = (0xF5, 0x9E, 0x0B)

# The chart in unit coordinates (0..1, y down).
LINE = [(0.16, 0.66), (0.32, 0.56), (0.45, 0.62), (0.60, 0.40), (0.72, 0.47), (0.86, 0.24)]
BARS = [(0.22, 0.08), (0.34, 0.06), (0.46, 0.10), (0.58, 0.20), (0.70, 0.12), (0.82, 0.16)]


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_rect_inside(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r


def sample(x, y):
    """Colour (r, g, b, a) of the drawing at unit point (x, y)."""
    if not rounded_rect_inside(x, y, 0.04, 0.04, 0.96, 0.96, 0.2):
        return (0, 0, 0, 0)
    colour = BACKGROUND
    if rounded_rect_inside(x, y, 0.1, 0.12, 0.9, 0.88, 0.08):
        colour = PANEL
        for gy in (0.3, 0.5, 0.7):
            if abs(y - gy) < 0.008:
                colour = GRID
    for bx, h in BARS:
        if abs(x - bx) < 0.035 and 0.84 - h <= y <= 0.84:
            colour = AMBER if h >= 0.2 else BLUE
    for (ax, ay), (bx, by) in zip(LINE, LINE[1:]):
        if seg_dist(x, y, ax, ay, bx, by) < 0.035:
            colour = RED if (bx, by) == LINE[-1] else BLUE
    ex, ey = LINE[-1]
    if math.hypot(x - ex, y - ey) < 0.06:
        colour = RED
    return colour + (255,)


def render(size, ss=4):
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(ss):
                for si in range(ss):
                    r, g, b, a = sample((i + (si + 0.5) / ss) / size, (j + (sj + 0.5) / ss) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if acc[3]:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3])))
            else:
                row += b"\0\0\0"
            row.append(round(alpha))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory, payload = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(payload))
        payload += data
    return header + directory + payload


def main():
    pngs = {s: png(render(s), s) for s in (32, 64, 128, 256)}
    outputs = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns([(b"icp5", pngs[32]), (b"ic12", pngs[64]), (b"ic07", pngs[128]),
                           (b"ic13", pngs[256]), (b"ic08", pngs[256])]),
        "icon.ico": ico([(32, pngs[32]), (64, pngs[64]), (128, pngs[128]), (256, pngs[256])]),
    }
    for name, data in outputs.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        print(name, len(data), "bytes")


if __name__ == "__main__":
    main()
