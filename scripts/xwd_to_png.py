#!/usr/bin/env python3
"""Turns an X window dump (xwd, ZPixmap, 24 or 32 bits a pixel, as Xvfb gives) into a PNG.

Usage: xwd_to_png.py <in.xwd> <out.png> [x y w h] [--count RRGGBB]
The optional rectangle crops the picture. Prints "<width>x<height> colours=<distinct colours>",
and with --count also " RRGGBB=<pixels of that colour>".
"""
import struct
import sys
import zlib


def read_xwd(data, rect=None):
    """Width, height and RGB rows of the picture, or of the rectangle (x, y, w, h) in it."""
    fields = struct.unpack(">25I", data[:100])
    header_size, version, fmt, depth, width, height = fields[:6]
    byte_order, bpp, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if version != 7 or fmt != 2 or bpp not in (24, 32):
        raise SystemExit(f"unsupported xwd: version {version}, format {fmt}, {bpp} bits a pixel")
    start = header_size + 12 * ncolors
    step = bpp // 8
    order = "<" if byte_order == 0 else ">"
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    x0, y0, w, h = 0, 0, width, height
    if rect:
        x0, y0 = max(0, min(rect[0], width - 1)), max(0, min(rect[1], height - 1))
        w, h = min(rect[2], width - x0), min(rect[3], height - y0)
    rows = []
    for y in range(y0, y0 + h):
        line = data[start + y * bytes_per_line + x0 * step: start + y * bytes_per_line + (x0 + w) * step]
        out = bytearray()
        for x in range(0, w * step, step):
            raw = line[x:x + step] + (b"\0" if step == 3 else b"")
            (v,) = struct.unpack(order + "I", raw)
            out += bytes(((v & m) >> s) & 0xFF for m, s in zip(masks, shifts))
        rows.append(bytes(out))
    return w, h, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + r for r in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    args = sys.argv[1:]
    count = None
    if len(args) >= 2 and args[-2] == "--count":
        count = bytes.fromhex(args[-1])
        args = args[:-2]
    if len(args) not in (2, 6) or (count is not None and len(count) != 3):
        raise SystemExit(__doc__)
    rect = tuple(int(a) for a in args[2:6]) if len(args) == 6 else None
    with open(args[0], "rb") as f:
        width, height, rows = read_xwd(f.read(), rect)
    write_png(args[1], width, height, rows)
    pixels = [r[i:i + 3] for r in rows for i in range(0, len(r), 3)]
    line = f"{width}x{height} colours={len(set(pixels))}"
    if count is not None:
        line += f" {count.hex()}={pixels.count(count)}"
    print(line)


if __name__ == "__main__":
    main()
