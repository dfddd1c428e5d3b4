#!/usr/bin/env python3
"""Draws the eight 16x16 region icons (res/icons/regions/region_<code>.png).

Plain Python (zlib + struct): each icon is a small badge with a 1-pixel dark
outline and a simple pattern, so the regions tell apart at a glance.
"""
import os
import struct
import sys
import zlib

N = 16
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', 'res', 'icons', 'regions')

RED = (214, 40, 40)
WHITE = (250, 250, 250)
BLUE = (36, 64, 160)
GREEN = (30, 150, 70)
ORANGE = (240, 120, 20)
GREY = (120, 130, 140)
SKY = (70, 150, 220)
DARK = (50, 50, 60)


def inside(x, y):
    # Badge: 14x12 rectangle with cut corners, rows 2..13.
    if not (1 <= x <= 14 and 2 <= y <= 13):
        return False
    corner = (x in (1, 14)) and (y in (2, 13))
    return not corner


def border(x, y):
    return inside(x, y) and not (inside(x - 1, y) and inside(x + 1, y) and inside(x, y - 1) and inside(x, y + 1))


def disc(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def hongkong(x, y):
    if disc(x, y, 7.5, 7.5, 3.2) and not disc(x, y, 7.5, 7.5, 1.5):
        return WHITE
    return RED


def japan(x, y):
    return RED if disc(x, y, 7.5, 7.5, 3.3) else WHITE


def korea(x, y):
    if disc(x, y, 7.5, 7.5, 3.5):
        return RED if y < 8 else BLUE
    return WHITE


def usa(x, y):
    if x <= 7 and y <= 7:
        return BLUE if (x + y) % 3 else WHITE
    return RED if (y // 2) % 2 == 1 else WHITE


def taiwan(x, y):
    if x <= 7 and y <= 7:
        return WHITE if disc(x, y, 4.5, 4.5, 1.6) else BLUE
    return RED


def telecom(x, y):
    # Blue badge with three rising bars.
    for i, h in enumerate((3, 6, 9)):
        bx = 3 + i * 4
        if bx <= x <= bx + 1 and 12 - h <= y <= 11:
            return WHITE
    return BLUE


def unicom(x, y):
    # Orange badge with two linked rings.
    r1 = disc(x, y, 5.5, 7.5, 3) and not disc(x, y, 5.5, 7.5, 1.6)
    r2 = disc(x, y, 9.5, 7.5, 3) and not disc(x, y, 9.5, 7.5, 1.6)
    return WHITE if (r1 or r2) else ORANGE


def other(x, y):
    # A small globe.
    if disc(x, y, 7.5, 7.5, 4.2):
        if x == 7 or x == 8 or y == 7 or y == 8 or abs((x - 7.5) ** 2 / 4 + (y - 7.5) ** 2 / 16 - 1) < 0.35:
            return WHITE
        return SKY
    return GREY


PATTERNS = [hongkong, japan, korea, usa, taiwan, telecom, unicom, other]


def png(pixels):
    raw = b''.join(b'\x00' + bytes(sum((list(p) for p in row), [])) for row in pixels)

    def chunk(kind, data):
        c = struct.pack('>I', len(data)) + kind + data
        return c + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', N, N, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    os.makedirs(OUT, exist_ok=True)
    for code, pattern in enumerate(PATTERNS):
        rows = []
        for y in range(N):
            row = []
            for x in range(N):
                if not inside(x, y):
                    row.append((0, 0, 0, 0))
                elif border(x, y):
                    row.append(DARK + (255,))
                else:
                    row.append(pattern(x, y) + (255,))
            rows.append(row)
        with open(os.path.join(OUT, 'region_%d.png' % code), 'wb') as f:
            f.write(png(rows))


if __name__ == '__main__':
    main()
