#!/usr/bin/env python3
"""Draws the tray's shield and writes it as a Windows icon file.

    make_shield_ico.py <output.ico>

The file holds one image per size (16, 20, 24, 32 and 48 pixels), each a 32-bit BGRA bitmap with
its AND mask. The drawing is computed, not stored: every pixel is the average of 8x8 samples of
the shape in integer arithmetic, so the same script always writes the same bytes.
"""
import struct
import sys

SIZES = (16, 20, 24, 32, 48)
GRID = 8  # samples per pixel along each axis

# Colours as (blue, green, red): a dark rim, a lit left half, a shaded right half, a white tick.
RIM = (0x5B, 0x2A, 0x0B)
LEFT = (0xE1, 0x7D, 0x2F)
RIGHT = (0xB8, 0x5F, 0x1C)
TICK = (0xFF, 0xFF, 0xFF)

# The shape in units of 1/1000 of the image: a flat top, straight sides down to SHOULDER, then
# two curves meeting in a point at BOTTOM. Half the width at depth t (0 at the shoulder, 1 at the
# point) is HALF * (1 - t^2), so the sides join the curve without a corner.
TOP, SHOULDER, BOTTOM, HALF = 60, 480, 960, 390
RIM_WIDTH = 85
TICK_POINTS = ((310, 500), (450, 650), (700, 350))
TICK_WIDTH = 95


def inside(x, y, inset):
    """Whether (x, y), in 1/1000 units from the image centre line, lies in the shield shrunk by inset."""
    top, bottom, half = TOP + inset, BOTTOM - inset * 3 // 2, HALF - inset
    if y < top or y > bottom or half <= 0:
        return False
    if y <= SHOULDER:
        return abs(x) <= half
    span = bottom - SHOULDER
    t = y - SHOULDER
    # |x| <= half * (1 - (t / span)^2), kept in integers.
    return abs(x) * span * span <= half * (span * span - t * t)


def near_tick(x, y):
    """Whether (x, y), in 1/1000 units of the image, lies within the tick's stroke."""
    for (ax, ay), (bx, by) in zip(TICK_POINTS, TICK_POINTS[1:]):
        dx, dy, px, py = bx - ax, by - ay, x - ax, y - ay
        length2 = dx * dx + dy * dy
        along = max(0, min(length2, px * dx + py * dy))
        # The nearest point of the segment is a + d * along / length2; compare squared distances
        # scaled by length2^2 to stay in integers.
        ex, ey = px * length2 - dx * along, py * length2 - dy * along
        if 4 * (ex * ex + ey * ey) <= TICK_WIDTH * TICK_WIDTH * length2 * length2:
            return True
    return False


def colour_at(x, y):
    """The colour of the sample at (x, y) in 1/1000 units of the image, or None outside."""
    cx = x - 500
    if not inside(cx, y, 0):
        return None
    if not inside(cx, y, RIM_WIDTH):
        return RIM
    if near_tick(x, y):
        return TICK
    return LEFT if cx < 0 else RIGHT


def draw(size):
    """Rows of (b, g, r, a) pixels, top row first."""
    rows = []
    samples = GRID * GRID
    for py in range(size):
        row = []
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(GRID):
                for sx in range(GRID):
                    # Sample centres, in 1/1000 of the image, rounded down.
                    x = ((px * GRID + sx) * 2 + 1) * 1000 // (2 * size * GRID)
                    y = ((py * GRID + sy) * 2 + 1) * 1000 // (2 * size * GRID)
                    c = colour_at(x, y)
                    if c is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += c[i]
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                b, g, r = ((t + covered // 2) // covered for t in total)
                row.append((b, g, r, (covered * 255 + samples // 2) // samples))
        rows.append(row)
    return rows


def dib(size):
    """One icon image: BITMAPINFOHEADER, the BGRA pixels and the AND mask, both bottom row first."""
    rows = draw(size)
    mask_stride = (size + 31) // 32 * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        for b, g, r, a in row:
            pixels += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:  # transparent where nothing is drawn
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def icon_file():
    images = [dib(s) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_shield_ico.py <output.ico>\n")
        return 2
    data = icon_file()
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
