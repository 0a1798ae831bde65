#!/usr/bin/env python3
"""Draws the program's pictures into data/icons/: the application icon as SVG and as PNG in the sizes
16 to 256 (the same artwork), and the four 16 x 16 tray images. Needs only the Python standard library:
shapes are rasterised here with 8 x 8 supersampling. Run it again after changing the artwork."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "data", "icons")

# Artwork on a 64 x 64 canvas: (kind, geometry, colour). Kinds: rect (x, y, w, h, radius), circle (cx, cy, r).
PAGE_BLUE = "#1f5f8b"
ICON = [
    ("rect", (4, 4, 56, 56, 12), PAGE_BLUE),
    ("rect", (16, 12, 30, 40, 4), "#ffffff"),
    ("rect", (21, 20, 20, 4, 2), PAGE_BLUE),
    ("rect", (21, 28, 20, 4, 2), PAGE_BLUE),
    ("rect", (21, 36, 12, 4, 2), PAGE_BLUE),
    ("circle", (45, 45, 12), "#ffffff"),
    ("circle", (45, 45, 9), "#f4a261"),
]

# Tray images: the page on blue with a status dot. 0 neutral (grey, the blink image), 1 running with
# clients (green), 2 stopped (red), 3 running without clients (yellow).
TRAY_DOTS = ["#9a9a9a", "#22c55e", "#e11d48", "#facc15"]


def tray_art(dot):
    return [
        ("rect", (2, 2, 60, 60, 12), PAGE_BLUE),
        ("rect", (12, 8, 28, 40, 4), "#ffffff"),
        ("rect", (17, 16, 18, 5, 2), PAGE_BLUE),
        ("rect", (17, 26, 18, 5, 2), PAGE_BLUE),
        ("circle", (44, 44, 18), "#ffffff"),
        ("circle", (44, 44, 14), dot),
    ]


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def inside(kind, g, x, y):
    if kind == "circle":
        cx, cy, r = g
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    rx, ry, w, h, rad = g
    if not (rx <= x <= rx + w and ry <= y <= ry + h):
        return False
    nx = min(max(x, rx + rad), rx + w - rad)
    ny = min(max(y, ry + rad), ry + h - rad)
    return (x - nx) ** 2 + (y - ny) ** 2 <= rad * rad


def render(art, size, samples=8):
    scale = 64.0 / size
    pixels = bytearray()
    for py in range(size):
        pixels.append(0)  # PNG filter byte
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    colour = None
                    for kind, g, c in art:
                        if inside(kind, g, x, y):
                            colour = c
                    if colour:
                        r, gr, b = rgb(colour)
                        acc[0] += r
                        acc[1] += gr
                        acc[2] += b
                        acc[3] += 1
            n = samples * samples
            if acc[3]:
                pixels += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                                 round(255 * acc[3] / n)])
            else:
                pixels += bytes([0, 0, 0, 0])
    return bytes(pixels)


def write_png(path, size, raw):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))


def svg(art):
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">']
    for kind, g, c in art:
        if kind == "circle":
            parts.append('  <circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (g[0], g[1], g[2], c))
        else:
            parts.append('  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>' % (g + (c,)))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "quillfen.svg"), "w") as f:
        f.write(svg(ICON))
    for size in (16, 24, 32, 48, 64, 128, 256):
        write_png(os.path.join(OUT, "quillfen-%d.png" % size), size, render(ICON, size, 8 if size <= 64 else 3))
    for i, dot in enumerate(TRAY_DOTS):
        write_png(os.path.join(OUT, "tray%d.png" % i), 16, render(tray_art(dot), 16))
    files = ["quillfen.svg"] + ["quillfen-%d.png" % s for s in (16, 24, 32, 48, 64, 128, 256)] + \
            ["tray%d.png" % i for i in range(4)]
    with open(os.path.join(OUT, "icons.qrc"), "w") as f:
        f.write('<!DOCTYPE RCC><RCC version="1.0">\n<qresource prefix="/icons">\n')
        for name in files:
            f.write("    <file>%s</file>\n" % name)
        f.write("</qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
