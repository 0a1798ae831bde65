#!/usr/bin/env python3
"""Draws icon-cache/FolderExt.bmp: the 16 x 16 folder picture every folder row of a listing shows.

Run from the repository root: python3 tests/data/pages/folderext.py
"""
import struct
import sys

# One letter per pixel, top row first.
ROWS = [
    "                ",
    "                ",
    " kkkkk          ",
    "kTTTTTk         ",
    "kTTTTTTkkkkkkkk ",
    "kTTTTTTTTTTTTTTk",
    "kFFFFFFFFFFFFFFk",
    "kFLLLLLLLLLLLLFk",
    "kFLLLLLLLLLLLLFk",
    "kFLLLLLLLLLLLLFk",
    "kFLLLLLLLLLLLLFk",
    "kFLLLLLLLLLLLLFk",
    "kFLLLLLLLLLLLLFk",
    "kFFFFFFFFFFFFFFk",
    " kkkkkkkkkkkkkk ",
    "                ",
]
COLOURS = {  # (red, green, blue)
    " ": (255, 255, 255),  # white, as the generated icons are drawn over white
    "k": (150, 105, 20),  # outline
    "T": (230, 180, 60),  # tab and back
    "F": (245, 200, 80),  # front edge
    "L": (252, 222, 120),  # front face
}


def bitmap(rows):
    height = len(rows)
    width = len(rows[0])
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):  # BMP rows run bottom-up
        line = bytearray()
        for letter in row:
            red, green, blue = COLOURS[letter]
            line += bytes((blue, green, red))
        line += bytes(stride - len(line))
        pixels += line
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    offset = 14 + len(header)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + bytes(pixels)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "icon-cache/FolderExt.bmp"
    with open(target, "wb") as out:
        out.write(bitmap(ROWS))
