#!/usr/bin/env python3
"""Draws the application icon and writes app_icon.png (256 px) and app_icon.ico (16-256 px).

The picture: a rounded blue tile with a white upward arrow over two sync arcs. Uses only the
standard library, so the icon can be redrawn anywhere: python3 make_icon.py
"""
import math
import struct
import zlib


def draw(size):
    """Returns rows of RGBA tuples for an icon of size x size pixels (4x supersampled)."""
    ss = 4
    n = size * ss
    acc = [[(0, 0, 0, 0)] * size for _ in range(size)]
    radius = 0.22 * n
    top = (38, 110, 196)
    bottom = (20, 70, 140)

    def inside_tile(x, y):
        cx = min(max(x, radius), n - radius)
        cy = min(max(y, radius), n - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2

    def in_arrow(x, y):
        u, v = x / n, y / n
        # shaft
        if 0.44 <= u <= 0.56 and 0.36 <= v <= 0.70:
            return True
        # head: triangle with apex at (0.5, 0.16), base at v=0.40 from u=0.29 to 0.71
        if 0.16 <= v <= 0.40:
            half = (v - 0.16) / 0.24 * 0.21
            return abs(u - 0.5) <= half
        return False

    def in_arc(x, y):
        u, v = x / n - 0.5, y / n - 0.5
        r = math.hypot(u, v)
        if not (0.30 <= r <= 0.36):
            return False
        ang = math.degrees(math.atan2(v, u))
        return 20 <= ang <= 160

    for py in range(size):
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(ss):
                for sx in range(ss):
                    x = px * ss + sx + 0.5
                    y = py * ss + sy + 0.5
                    if not inside_tile(x, y):
                        continue
                    if in_arrow(x, y) or in_arc(x, y):
                        c = (255, 255, 255)
                    else:
                        t = y / n
                        c = tuple(top[i] * (1 - t) + bottom[i] * t for i in range(3))
                    r += c[0]
                    g += c[1]
                    b += c[2]
                    a += 255
            k = ss * ss
            if a:
                acc[py][px] = (round(r / (a / 255)), round(g / (a / 255)), round(b / (a / 255)), round(a / k))
    return acc


def png_bytes(pixels):
    size = len(pixels)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp_entry(pixels):
    """A 32-bit BGRA DIB as stored inside .ico files (bottom-up, with an AND mask)."""
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(pixels) for p in row)
    mask_row = ((size + 31) // 32) * 4
    and_mask = b"\x00" * (mask_row * size)
    return header + xor + and_mask


def main():
    sizes = [16, 24, 32, 48, 64, 128, 256]
    images = {s: draw(s) for s in sizes}
    with open("app_icon.png", "wb") as f:
        f.write(png_bytes(images[256]))
    entries = [(s, png_bytes(images[s]) if s == 256 else bmp_entry(images[s])) for s in sizes]
    offset = 6 + 16 * len(entries)
    out = struct.pack("<HHH", 0, 1, len(entries))
    blobs = b""
    for s, data in entries:
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    with open("app_icon.ico", "wb") as f:
        f.write(out + blobs)


if __name__ == "__main__":
    main()
