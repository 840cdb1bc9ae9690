#!/usr/bin/env python3
"""Draws the Mirel Helper emblem and writes its images.

The emblem is a blue disc inside a thin dark outline ring, with a bold white "M". Every image is
drawn at its own size from shapes given in pixels, so the small sizes can place the strokes of the
glyph on whole pixels instead of being scaled down from a large picture.

Outputs, beside this script in icon/:
  mirel-<N>.png   one PNG per size (8-bit RGBA with sRGB and eXIf chunks)
  mirel.ico       the tray icon: 16, 20, 24, 32, 48, 64 and 256 pixels, in that order
  mirel-exe.ico   the executable's icon: 256, 64, 48, 32 and 16 pixels, in that order
                  (the resource compiler numbers the images in file order)
  mirel-wizard.bmp  the picture beside the setup program's welcome and finish pages: the emblem
                  on a light panel, 164 x 314 pixels, 24-bit BMP (what NSIS's pages take)
  mirel-sni.argb  the Linux tray's images, as a StatusNotifierItem carries them: the 16, 20,
                  24, 32, 48 and 64 pixel images one after the other, each row by row, top to
                  bottom, four bytes a pixel A, R, G, B (ARGB32 in network byte order, straight
                  alpha); the same pixels as the PNG images of those sizes

Usage: make_icon.py            write the outputs
       make_icon.py --check    exit 1 when a committed output differs from what the script draws
       make_icon.py --out DIR  write the outputs into DIR instead

Standard library only. The output depends on nothing but this file: no time stamps, a fixed
zlib level and row filters chosen by a fixed rule, so drawing twice gives the same bytes.
"""

import argparse
import math
import os
import struct
import sys
import zlib

TRAY_SIZES = (16, 20, 24, 32, 48, 64, 256)
SNI_SIZES = (16, 20, 24, 32, 48, 64)   # a host scales the nearest; 256 would only cost memory
EXE_SIZES = (256, 64, 48, 32, 16)

# Colours as sRGB (r, g, b) in 0..255.
RING = (11, 37, 84)          # outline: dark navy, keeps the edge visible on a light taskbar
DISC_TOP = (66, 146, 255)    # disc: a bright blue that stands out from a dark taskbar too
DISC_BOTTOM = (24, 92, 214)
GLYPH = (255, 255, 255)

SUBSAMPLES = 16               # samples per pixel side on pixels that an edge crosses


# --- Shapes: signed distance in pixels, negative inside ---------------------------------------

class Circle:
    def __init__(self, cx, cy, r):
        self.cx, self.cy, self.r = cx, cy, r

    def distance(self, x, y):
        return math.hypot(x - self.cx, y - self.cy) - self.r


class Polygon:
    """A simple polygon (even-odd rule) given by its corners."""

    def __init__(self, points):
        self.points = points
        self.edges = list(zip(points, points[1:] + points[:1]))

    def inside(self, x, y):
        result = False
        for (x0, y0), (x1, y1) in self.edges:
            if (y0 > y) != (y1 > y):
                if x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
                    result = not result
        return result

    def distance(self, x, y):
        best = math.inf
        for (x0, y0), (x1, y1) in self.edges:
            dx, dy = x1 - x0, y1 - y0
            t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)
            t = min(1.0, max(0.0, t))
            best = min(best, math.hypot(x - x0 - t * dx, y - y0 - t * dy))
        return -best if self.inside(x, y) else best


class PixelMask:
    """A glyph drawn pixel by pixel: rows of '#' (covered) and '.' (not), placed at (left, top)."""

    def __init__(self, left, top, rows):
        self.left, self.top = left, top
        self.cells = {(left + c, top + r) for r, row in enumerate(rows) for c, ch in enumerate(row) if ch == '#'}

    def coverage(self, px, py):
        return 1.0 if (px, py) in self.cells else 0.0


def coverage(shape, px, py):
    """The share of pixel (px, py) that the shape covers, by supersampling the pixels near its edge."""
    if isinstance(shape, PixelMask):
        return shape.coverage(px, py)
    d = shape.distance(px + 0.5, py + 0.5)
    # The distance is exact, so a pixel whose centre lies farther than half its diagonal from the
    # edge is wholly inside or wholly outside.
    if d <= -0.75:
        return 1.0
    if d >= 0.75:
        return 0.0
    n = SUBSAMPLES
    hits = 0
    for j in range(n):
        sy = py + (j + 0.5) / n
        for i in range(n):
            if shape.distance(px + (i + 0.5) / n, sy) < 0:
                hits += 1
    return hits / (n * n)


# --- The emblem --------------------------------------------------------------------------------

def m_outline(left, right, top, bottom, stem, shoulder, notch, valley):
    """The outline of a bold M: two stems joined by two diagonal strokes that meet in a V.

    stem: width of each stem; shoulder: width of the flat top of each outer corner; notch: height
    of the top notch's lowest point; valley: height of the V's lowest point, on the centre line.
    """
    c = (left + right) / 2
    # The lower edge of each diagonal runs parallel to its upper edge.
    slope = (notch - top) / (c - left - shoulder)
    join = valley - slope * (c - left - stem)
    return [
        (left, bottom), (left, top), (left + shoulder, top), (c, notch), (right - shoulder, top),
        (right, top), (right, bottom), (right - stem, bottom), (right - stem, join), (c, valley),
        (left + stem, join), (left + stem, bottom),
    ]


# Small sizes, tuned by hand: the glyph drawn pixel by pixel and the outline one pixel wide.
SMALL_GLYPHS = {
    16: (4, 4, [
        "##....##",
        "###..###",
        "########",
        "##.##.##",
        "##....##",
        "##....##",
        "##....##",
    ]),
    20: (5, 5, [
        "##......##",
        "###....###",
        "####..####",
        "##.####.##",
        "##..##..##",
        "##......##",
        "##......##",
        "##......##",
        "##......##",
    ]),
    24: (6, 6, [
        "###......###",
        "####....####",
        "#####..#####",
        "############",
        "###.####.###",
        "###..##..###",
        "###......###",
        "###......###",
        "###......###",
        "###......###",
        "###......###",
    ]),
}


def m_shape(size):
    """The glyph for one size: a hand-drawn mask for the smallest sizes, else the M outline."""
    if size in SMALL_GLYPHS:
        left, top, rows = SMALL_GLYPHS[size]
        return PixelMask(left, top, rows)
    # Larger sizes scale one design; stems and top edge land on whole pixels.
    u = size / 256
    left, right = round(68 * u), size - round(68 * u)
    top, bottom = round(74 * u), round(184 * u)
    stem = max(2, round(30 * u))
    return Polygon(m_outline(left, right, top, bottom, stem, stem + 6 * u, top + 42 * u, top + 80 * u))


def ring_width(size):
    return 1.0 if size <= 24 else max(1.5, round(size * 0.032 * 2) / 2)


def disc_colour(size, y):
    """The disc's vertical gradient, from lighter at the top to deeper at the bottom."""
    t = min(1.0, max(0.0, y / size))
    return tuple(a + (b - a) * t for a, b in zip(DISC_TOP, DISC_BOTTOM))


def draw(size):
    """Returns the emblem at one size as rows of straight-alpha RGBA bytes."""
    half = size / 2
    outline = Circle(half, half, half)
    disc = Circle(half, half, half - ring_width(size))
    glyph = m_shape(size)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            # Layers painted back to front, composited with premultiplied colour.
            layers = (
                (coverage(outline, px, py), RING),
                (coverage(disc, px, py), disc_colour(size, py + 0.5)),
                (coverage(glyph, px, py), GLYPH),
            )
            r = g = b = a = 0.0
            for cov, (cr, cg, cb) in layers:
                if cov > 0:
                    r = cr / 255 * cov + r * (1 - cov)
                    g = cg / 255 * cov + g * (1 - cov)
                    b = cb / 255 * cov + b * (1 - cov)
                    a = cov + a * (1 - cov)
            if a > 0:
                row += bytes((round(r / a * 255), round(g / a * 255), round(b / a * 255), round(a * 255)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


# --- The setup's side picture -------------------------------------------------------------------

WIZARD_SIZE = (164, 314)
WIZARD_EMBLEM = 112            # the emblem's side in pixels, centred across, in the upper part
PANEL_TOP = (243, 248, 255)    # the panel: a pale tint of the disc's blue, deeper downwards
PANEL_BOTTOM = (205, 224, 252)


def wizard_bitmap():
    """The setup's side picture as a 24-bit bottom-up BMP (BITMAPINFOHEADER, no palette)."""
    width, height = WIZARD_SIZE
    emblem = draw(WIZARD_EMBLEM)
    left, top = (width - WIZARD_EMBLEM) // 2, 56
    rows = []
    for y in range(height):
        t = y / (height - 1)
        panel = [a + (b - a) * t for a, b in zip(PANEL_TOP, PANEL_BOTTOM)]
        row = bytearray()
        for x in range(width):
            r, g, b = panel
            ex, ey = x - left, y - top
            if 0 <= ex < WIZARD_EMBLEM and 0 <= ey < WIZARD_EMBLEM:
                er, eg, eb, ea = emblem[ey][4 * ex:4 * ex + 4]
                a = ea / 255
                r, g, b = er * a + r * (1 - a), eg * a + g * (1 - a), eb * a + b * (1 - a)
            row += bytes((round(b), round(g), round(r)))   # BMP keeps blue first
        rows.append(bytes(row))
    stride = (3 * width + 3) // 4 * 4
    pixels = b"".join(row + bytes(stride - len(row)) for row in reversed(rows))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


# --- PNG and ICO -------------------------------------------------------------------------------

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def exif(width, height):
    """A big-endian TIFF structure: IFD0 points to an Exif IFD holding ColorSpace (1 = sRGB),
    PixelXDimension and PixelYDimension."""
    SHORT, LONG = 3, 4
    exif_ifd_offset = 8 + 2 + 12 + 4
    ifd0 = struct.pack(">H", 1) + struct.pack(">HHII", 0x8769, LONG, 1, exif_ifd_offset) + struct.pack(">I", 0)
    entries = [
        struct.pack(">HHIHH", 0xA001, SHORT, 1, 1, 0),
        struct.pack(">HHII", 0xA002, LONG, 1, width),
        struct.pack(">HHII", 0xA003, LONG, 1, height),
    ]
    exif_ifd = struct.pack(">H", len(entries)) + b"".join(entries) + struct.pack(">I", 0)
    return b"MM\x00\x2a" + struct.pack(">I", 8) + ifd0 + exif_ifd


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows):
    """Filters each row with the PNG filter whose output has the smallest sum of magnitudes."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        n = len(row)
        left = bytes(4) + row[:-4]
        upleft = bytes(4) + prev[:-4]
        candidates = [
            row,
            bytes((row[i] - left[i]) & 255 for i in range(n)),
            bytes((row[i] - prev[i]) & 255 for i in range(n)),
            bytes((row[i] - ((left[i] + prev[i]) >> 1)) & 255 for i in range(n)),
            bytes((row[i] - paeth(left[i], prev[i], upleft[i])) & 255 for i in range(n)),
        ]
        scores = [sum(v if v < 128 else 256 - v for v in c) for c in candidates]
        kind = scores.index(min(scores))
        out.append(kind)
        out += candidates[kind]
        prev = row
    return bytes(out)


def argb(rows):
    """Rows of RGBA bytes as one run of ARGB bytes."""
    out = bytearray()
    for row in rows:
        for i in range(0, len(row), 4):
            out += bytes((row[i + 3], row[i], row[i + 1], row[i + 2]))
    return bytes(out)


def png(size, rows):
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)   # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"sRGB", b"\x00")
            + chunk(b"eXIf", exif(size, size)) + chunk(b"IDAT", zlib.compress(filter_rows(rows), 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An ICO file of PNG images: the directory, then the images in its order without gaps."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    for size, data in images:
        side = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + directory + b"".join(data for _, data in images)


def outputs():
    drawn = {size: draw(size) for size in TRAY_SIZES}
    images = {size: png(size, drawn[size]) for size in TRAY_SIZES}
    files = {f"mirel-{size}.png": images[size] for size in TRAY_SIZES}
    files["mirel.ico"] = ico([(s, images[s]) for s in TRAY_SIZES])
    files["mirel-exe.ico"] = ico([(s, images[s]) for s in EXE_SIZES])
    files["mirel-wizard.bmp"] = wizard_bitmap()
    files["mirel-sni.argb"] = b"".join(argb(drawn[s]) for s in SNI_SIZES)
    return files


def main():
    parser = argparse.ArgumentParser(description="Draws the Mirel Helper emblem.")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon"))
    parser.add_argument("--check", action="store_true", help="compare with the files in --out, write nothing")
    args = parser.parse_args()
    files = outputs()
    if args.check:
        stale = []
        for name, data in files.items():
            path = os.path.join(args.out, name)
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                stale.append(path)
        for path in stale:
            print(f"differs from the drawing: {path}", file=sys.stderr)
        return 1 if stale else 0
    os.makedirs(args.out, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
