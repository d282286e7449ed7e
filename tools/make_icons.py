#!/usr/bin/env python3
"""Draws the app icon (a rounded blue square with a white T) and writes desktop/icons/.

Run by hand when the artwork changes; the outputs are committed."""
import struct
import sys
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "desktop" / "icons"


def inside(x, y):
    """Colour at a point of the unit square, or None for transparent."""
    r = 0.22
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    if 0.23 <= x <= 0.77 and 0.26 <= y <= 0.40:
        return (255, 255, 255)
    if 0.43 <= x <= 0.57 and 0.26 <= y <= 0.78:
        return (255, 255, 255)
    if (x - 0.70) ** 2 + (y - 0.70) ** 2 <= 0.06 ** 2:
        return (147, 197, 253)
    t = (x + y) / 2
    return (int(37 + (29 - 37) * t), int(99 + (78 - 99) * t), int(235 + (216 - 235) * t))


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = inside((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = ss * ss
            a = acc[3] // n
            if a:
                row += bytes((acc[0] * 255 // acc[3], acc[1] * 255 // acc[3], acc[2] * 255 // acc[3], a))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + r for r in rows)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def icns(blob256, blob512):
    body = b"ic08" + struct.pack(">I", 8 + len(blob256)) + blob256
    body += b"ic09" + struct.pack(">I", 8 + len(blob512)) + blob512
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    rendered = {s: render(s) for s in (16, 32, 128, 256, 512)}
    pngs = {s: png(r) for s, r in rendered.items()}
    (OUT / "16x16.png").write_bytes(pngs[16])
    (OUT / "32x32.png").write_bytes(pngs[32])
    (OUT / "128x128.png").write_bytes(pngs[128])
    (OUT / "128x128@2x.png").write_bytes(pngs[256])
    (OUT / "icon.png").write_bytes(pngs[512])
    (OUT / "icon.ico").write_bytes(ico([(16, pngs[16]), (32, pngs[32]), (128, pngs[128]), (256, pngs[256])]))
    (OUT / "icon.icns").write_bytes(icns(pngs[256], pngs[512]))
    (OUT / "icon-16.rgba").write_bytes(b"".join(rendered[16]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
