#!/usr/bin/env python3
"""Draws the program's pictures, for both systems, while building.

    draw_icons.py png OUTPUT_FOLDER SIZES NAME...   one NAME-SIZE.png per name and size
    draw_icons.py ico OUTPUT_FOLDER SIZES NAME...   one NAME.ico per name, holding every size

SIZES is a comma-separated list of pixel sizes. The PNG files are what the Linux tray embeds
and what the Linux install puts into the icon theme; the .ico files (32-bit images with alpha)
are the Windows resources. One drawing serves both because the Windows build is cross-built:
whatever draws the .ico files must run on the build machine while the program's own code is
compiled for another system, and Python runs there in both builds with no library beyond its
own. A drawing in the program's C++ would have to be built twice (once for the build machine,
once for the target) and would tie the Windows resources to a second compiler.

Each picture is a list of shapes in a 100 x 100 coordinate space, painted in order. Each pixel
is the coverage of a grid of samples, which smooths the edges. The output depends on nothing
but this file, so every build makes the same bytes.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

# --- shapes: predicates over a point (x, y) of the 100 x 100 space, y pointing down ----------
# Each shape carries the box (x0, y0, x1, y1) outside which it is never hit, so that a pixel
# far from a shape is not sampled at all.


class Shape:
    def __init__(self, inside, box):
        self.inside = inside
        self.box = box

    def __call__(self, px, py):
        return self.inside(px, py)


def rect(x, y, w, h):
    return Shape(lambda px, py: x <= px <= x + w and y <= py <= y + h, (x, y, x + w, y + h))


def rounded_rect(x, y, w, h, r):
    def inside(px, py):
        if not (x <= px <= x + w and y <= py <= y + h):
            return False
        cx = min(max(px, x + r), x + w - r)
        cy = min(max(py, y + r), y + h - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    return Shape(inside, (x, y, x + w, y + h))


def ellipse(x, y, w, h):
    cx, cy, rx, ry = x + w / 2, y + h / 2, w / 2, h / 2
    return Shape(lambda px, py: ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 <= 1,
                 (x, y, x + w, y + h))


def ellipse_stroke(x, y, w, h, width, start=0.0, sweep=360.0):
    """The outline of an ellipse, `width` wide; an arc from `start` degrees over `sweep`
    degrees, counter-clockwise from three o'clock as seen on screen (flat ends)."""
    cx, cy, rx, ry = x + w / 2, y + h / 2, w / 2, h / 2

    def inside(px, py):
        dx, dy = px - cx, py - cy
        norm = math.hypot(dx / rx, dy / ry)
        if abs(norm - 1) * (rx + ry) / 2 > width / 2:
            return False
        if sweep >= 360:
            return True
        angle = math.degrees(math.atan2(-dy, dx))
        lo, hi = sorted((start, start + sweep))
        return any(lo <= a <= hi for a in (angle - 360, angle, angle + 360))
    # The band reaches at most width/2 beyond the outline, measured along the mean radius.
    grow = 1 + width / (rx + ry)
    return Shape(inside, (cx - rx * grow, cy - ry * grow, cx + rx * grow, cy + ry * grow))


def polygon(points):
    def inside(px, py):
        result = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return Shape(inside, (min(xs), min(ys), max(xs), max(ys)))


def cubic(p0, p1, p2, p3, steps=24):
    return [tuple((1 - t) ** 3 * a + 3 * (1 - t) ** 2 * t * b + 3 * (1 - t) * t * t * c + t ** 3 * d
                  for a, b, c, d in zip(p0, p1, p2, p3))
            for t in (i / steps for i in range(steps + 1))]


def union(*shapes):
    boxes = [s.box for s in shapes]
    return Shape(lambda px, py: any(s(px, py) for s in shapes),
                 (min(b[0] for b in boxes), min(b[1] for b in boxes),
                  max(b[2] for b in boxes), max(b[3] for b in boxes)))


def minus(shape, hole):
    return Shape(lambda px, py: shape(px, py) and not hole(px, py), shape.box)


# --- the drawings: lists of (shape, colour) painted in order ------------------------------


def application():
    blue, orange = (38, 99, 180), (230, 120, 30)
    return [(rounded_rect(14, 12, 72, 84, 12), blue),
            (rounded_rect(22, 22, 56, 66, 6), (245, 247, 250)),
            (rounded_rect(34, 4, 32, 18, 6), (90, 96, 108)),
            (ellipse_stroke(29, 42, 24, 24, 7), orange),
            (ellipse_stroke(47, 42, 24, 24, 7), blue)]


def padlock():
    shackle = union(rect(25, 34, 10, 14), rect(65, 34, 10, 14),
                    ellipse_stroke(30, 12, 40, 44, 10, 0, 180))
    return [(shackle, (110, 116, 128)),
            (rounded_rect(18, 44, 64, 48, 8), (222, 168, 40)),
            (union(ellipse(44, 58, 12, 12), rect(47, 66, 6, 14)), (90, 64, 10))]


def update_arrows():
    green = (34, 139, 34)
    return [(ellipse_stroke(18, 18, 64, 64, 11, 100, 140), green),
            (ellipse_stroke(18, 18, 64, 64, 11, 280, 140), green),
            (polygon([(56, 4), (56, 34), (76, 19)]), green),
            (polygon([(44, 66), (44, 96), (24, 81)]), green)]


def windows_logo():
    return [(rect(10, 10, 38, 38), (242, 80, 34)), (rect(52, 10, 38, 38), (127, 186, 0)),
            (rect(10, 52, 38, 38), (0, 164, 239)), (rect(52, 52, 38, 38), (255, 185, 0))]


def mac_logo():
    grey = (120, 124, 132)
    fruit = union(ellipse(14, 28, 40, 64), ellipse(46, 28, 40, 64), ellipse(22, 30, 56, 60))
    leaf = polygon(cubic((50, 26), (50, 12), (60, 4), (72, 4)) +
                   cubic((72, 4), (72, 18), (62, 26), (50, 26)))
    return [(minus(fruit, ellipse(74, 44, 24, 26)), grey), (leaf, grey)]


def linux_logo():
    dark, white, yellow = (30, 30, 34), (250, 250, 250), (245, 180, 20)
    return [(union(ellipse(26, 6, 48, 46), ellipse(18, 34, 64, 58)), dark),
            (union(ellipse(32, 44, 36, 44), ellipse(36, 18, 11, 13), ellipse(53, 18, 11, 13)),
             white),
            (union(ellipse(40, 22, 5, 6), ellipse(55, 22, 5, 6)), dark),
            (union(polygon([(42, 34), (58, 34), (50, 44)]), ellipse(20, 84, 26, 12),
                   ellipse(54, 84, 26, 12)), yellow)]


def information():
    return [(ellipse(4, 4, 92, 92), (38, 99, 180)),
            (union(ellipse(42, 18, 16, 16), rounded_rect(42, 40, 16, 42, 4)), (255, 255, 255))]


PICTURES = {
    "application": application,
    "padlock": padlock,
    "update_arrows": update_arrows,
    "windows_logo": windows_logo,
    "mac_logo": mac_logo,
    "linux_logo": linux_logo,
    "information": information,
}

# --- rendering ---------------------------------------------------------------------------------


def render(layers, size):
    """Rows of (r, g, b, a), top row first; layers painted over each other."""
    grid = 4 if size <= 32 else 3
    scale = 100.0 / size
    offsets = [(i + 0.5) / grid for i in range(grid)]
    margin = 0.01  # keeps a pixel whose samples might round onto a box's edge
    rows = []
    for y in range(size):
        row = []
        top, bottom = y * scale - margin, (y + 1) * scale + margin
        for x in range(size):
            left, right = x * scale - margin, (x + 1) * scale + margin
            r = g = b = a = 0.0  # premultiplied
            for shape, colour in layers:
                x0, y0, x1, y1 = shape.box
                if right < x0 or left > x1 or bottom < y0 or top > y1:
                    continue
                hits = sum(shape((x + ox) * scale, (y + oy) * scale)
                           for oy in offsets for ox in offsets)
                if not hits:
                    continue
                cover = hits / (grid * grid)
                r = colour[0] * cover + r * (1 - cover)
                g = colour[1] * cover + g * (1 - cover)
                b = colour[2] * cover + b * (1 - cover)
                a = cover + a * (1 - cover)
            if a > 0:
                row.append((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


# --- the .ico format ---------------------------------------------------------------------------


def dib(rows):
    """One icon image: BITMAPINFOHEADER, 32-bit BGRA rows bottom-up, then the 1-bit mask."""
    size = len(rows)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + bytes(mask)


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                               offset + len(data))
        data += image
    return directory + entries + data


# --- the PNG format: 8-bit RGBA, not interlaced, no ancillary chunks -----------------------


def png(rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    size = len(rows)
    # Filter type 0 (none) before each row.
    raw = b"".join(b"\0" + b"".join(bytes(pixel) for pixel in row) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in ("png", "ico"):
        sys.exit(__doc__)
    kind, out = sys.argv[1], Path(sys.argv[2])
    sizes = [int(size) for size in sys.argv[3].split(",")]
    names = sys.argv[4:]
    unknown = [name for name in names if name not in PICTURES]
    if unknown:
        sys.exit(f"draw_icons.py: no picture named {', '.join(unknown)}")
    out.mkdir(parents=True, exist_ok=True)
    for name in names:
        layers = PICTURES[name]()
        if kind == "ico":
            images = [(size, dib(render(layers, size))) for size in sizes]
            (out / f"{name}.ico").write_bytes(ico(images))
        else:
            for size in sizes:
                (out / f"{name}-{size}.png").write_bytes(png(render(layers, size)))


if __name__ == "__main__":
    main()
