#!/usr/bin/env python3
"""Draws Quarrybin's three icons and the seed corpus of the PE icon fuzz target.

    scripts/make-icons.py            writes resources/{RES1,RES2,MAINICON}.ico and
                                     fuzz/corpus/pe_icon_fuzz/*
    scripts/make-icons.py --preview DIR
                                     also writes an enlarged PNG of each icon to DIR

It also writes MAINICON drawn afresh at each size of the desktop's icon theme,
resources/hicolor/NxN/apps/quarrybin.png, and as vector shapes in
resources/hicolor/scalable/apps/quarrybin.svg, so that launchers need not scale the 32 x 32 one.

Everything is drawn from the shapes below with the 16 standard colours, so the output is
the same on every run. Only the Python standard library is used.
"""

import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The 16 standard colours (red, green, blue), in colour-table order.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER = range(8)
GREY, RED, LIME, YELLOW, BLUE, FUCHSIA, AQUA, WHITE = range(8, 16)


class Canvas:
    """A square of palette indices; None is a transparent pixel. Drawing coordinates are
    those of a 32 x 32 icon whatever the size, so one drawing serves every size: a pixel of
    the drawing covers `unit` pixels each way, and outlines are as thick."""

    def __init__(self, size=32):
        self.size = size
        self.unit = size / 32
        self.edge = max(1, round(self.unit))
        self.px = [[None] * size for _ in range(size)]

    def set(self, x, y, colour):
        u = self.unit
        for py in range(int(y * u), max(int(y * u) + 1, int((y + 1) * u))):
            for px in range(int(x * u), max(int(x * u) + 1, int((x + 1) * u))):
                if 0 <= px < self.size and 0 <= py < self.size:
                    self.px[py][px] = colour

    def get(self, x, y):
        if 0 <= x < self.size and 0 <= y < self.size:
            return self.px[y][x]
        return None

    def rect(self, x0, y0, x1, y1, colour):
        """Fills the inclusive rectangle."""
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, colour)

    def frame(self, x0, y0, x1, y1, colour):
        for x in range(x0, x1 + 1):
            self.set(x, y0, colour)
            self.set(x, y1, colour)
        for y in range(y0, y1 + 1):
            self.set(x0, y, colour)
            self.set(x1, y, colour)

    def shape(self, inside, fill, outline=None, outside=False):
        """Fills every pixel whose centre `inside(x, y)` accepts. With an outline colour, the
        shape's own edge pixels take it, or with `outside` the pixels just around it."""
        n, u, e = self.size, self.unit, self.edge
        mask = [[inside((x + 0.5) / u, (y + 0.5) / u) for x in range(n)] for y in range(n)]

        def held(x, y):
            return 0 <= x < n and 0 <= y < n and mask[y][x]

        near = [(dx, dy) for dx in range(-e, e + 1) for dy in range(-e, e + 1)
                if abs(dx) + abs(dy) <= e and (dx, dy) != (0, 0)]
        for y in range(n):
            for x in range(n):
                if held(x, y):
                    edge = any(not held(x + dx, y + dy) for dx, dy in near)
                    colour = outline if (edge and outline is not None and not outside) else fill
                    self.px[y][x] = colour
                elif outline is not None and outside and any(held(x + dx, y + dy)
                                                             for dx, dy in near):
                    self.px[y][x] = outline


def cog(cx, cy, r_body, r_tooth, teeth, r_hole):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if d <= r_hole:
            return False
        phase = (math.atan2(y - cy, x - cx) / (2 * math.pi) * teeth) % 1.0
        return d <= (r_tooth if phase < 0.5 else r_body)
    return inside


def thick_line(x0, y0, x1, y1, half_width):
    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= half_width
    return inside


def res1():
    """The generic program window."""
    c = Canvas()
    c.rect(1, 3, 30, 28, SILVER)          # the window frame
    c.frame(1, 3, 30, 28, GREY)
    c.rect(3, 5, 28, 9, NAVY)             # title bar
    for x0 in (17, 21, 25):               # three buttons at its right end
        c.rect(x0, 6, x0 + 2, 8, SILVER)
        c.set(x0 + 2, 8, GREY)
    c.rect(3, 11, 28, 26, WHITE)          # client area
    c.frame(3, 11, 28, 26, GREY)
    return c


def res2():
    """The generic system file: a page with a folded corner and two cogwheels."""
    c = Canvas()
    left, top, right, bottom, fold = 5, 1, 26, 30, 7
    c.rect(left, top, right, bottom, WHITE)
    c.frame(left, top, right, bottom, BLACK)
    # Cut the top-right corner away and lay the folded flap below the cut.
    for y in range(top, top + fold + 1):
        for x in range(right - fold, right + 1):
            dx, dy = x - (right - fold), y - top
            if dx > dy:
                c.set(x, y, None)
            elif dx == dy:
                c.set(x, y, BLACK)
            elif x == right - fold or y == top + fold:
                c.set(x, y, BLACK)
            else:
                c.set(x, y, SILVER)
    c.shape(cog(13.0, 15.0, 4.6, 6.4, 8, 0), SILVER, GREY, outside=True)
    c.shape(lambda x, y: math.hypot(x - 13.0, y - 15.0) <= 1.6, WHITE)
    c.shape(cog(19.0, 24.0, 3.2, 4.7, 6, 0), YELLOW, OLIVE, outside=True)
    c.shape(lambda x, y: math.hypot(x - 19.0, y - 24.0) <= 1.2, WHITE)
    return c


def mainicon(size=32):
    """Quarrybin's own icon: a pickaxe over a block of quarry stone."""
    c = Canvas(size)

    def stone(x, y):
        return 2 <= x <= 29 and y <= 30 and y >= 20 + (x - 2) * 0.12

    c.shape(stone, SILVER, BLACK)
    for x0, x1, y in ((5, 12, 25), (15, 26, 24), (8, 19, 28)):   # cracks of the block
        for x in range(x0, x1 + 1):
            c.set(x, y, GREY)
    c.shape(thick_line(6.0, 25.0, 22.0, 9.0, 1.4), OLIVE, BLACK)   # handle

    # The iron head: an arc bent towards the grip, thick in the middle, pointed at both ends.
    r = 14.0
    cx, cy = 22.0 - r / math.sqrt(2), 9.0 + r / math.sqrt(2)

    def head(x, y):
        a = math.degrees(math.atan2(y - cy, x - cx)) + 45.0
        if abs(a) > 40.0:
            return False
        return abs(math.hypot(x - cx, y - cy) - r) <= 0.6 + 1.8 * (1.0 - abs(a) / 40.0)

    c.shape(head, GREY, BLACK)
    for x, y in ((19, 8), (20, 7), (21, 6)):                          # a glint on the iron
        c.set(x, y, WHITE)
    return c


def mainicon_svg():
    """MAINICON's drawing as vector shapes, for the icon theme's scalable size."""
    hex_of = lambda i: '#%02x%02x%02x' % PALETTE[i]
    r = 14.0
    cx, cy = 22.0 - r / math.sqrt(2), 9.0 + r / math.sqrt(2)
    outer, inner = [], []
    for step in range(41):
        a = -40.0 + 2 * step
        t = math.radians(a - 45.0)
        half_width = 0.6 + 1.8 * (1.0 - abs(a) / 40.0)
        outer.append((cx + (r + half_width) * math.cos(t), cy + (r + half_width) * math.sin(t)))
        inner.append((cx + (r - half_width) * math.cos(t), cy + (r - half_width) * math.sin(t)))
    head = ' '.join('%.2f,%.2f' % p for p in outer + inner[::-1])
    cracks = ''.join('<rect x="%d" y="%d" width="%d" height="1" fill="%s"/>'
                     % (x0, y, x1 - x0 + 1, hex_of(GREY))
                     for x0, x1, y in ((5, 12, 25), (15, 26, 24), (8, 19, 28)))
    glint = ''.join('<rect x="%d" y="%d" width="1" height="1" fill="%s"/>' % (x, y, hex_of(WHITE))
                    for x, y in ((19, 8), (20, 7), (21, 6)))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 32 32">'
            '<polygon points="2.5,20.5 29.5,23.7 29.5,30.5 2.5,30.5" fill="%s" stroke="%s" '
            'stroke-linejoin="round"/>' % (hex_of(SILVER), hex_of(BLACK)) + cracks +
            '<line x1="6.5" y1="25.5" x2="22.5" y2="9.5" stroke="%s" stroke-width="3.4" '
            'stroke-linecap="round"/>' % hex_of(BLACK) +
            '<line x1="6.5" y1="25.5" x2="22.5" y2="9.5" stroke="%s" stroke-width="1.4" '
            'stroke-linecap="round"/>' % hex_of(OLIVE) +
            '<polygon points="%s" fill="%s" stroke="%s" stroke-linejoin="round"/>'
            % (head, hex_of(GREY), hex_of(BLACK)) + glint + '</svg>\n').encode()


def dib(canvas):
    """The 4-bit colour image and 1-bit mask of a canvas as an icon resource stores them."""
    n = canvas.size
    xor_row = ((n * 4 + 31) // 32) * 4
    and_row = ((n + 31) // 32) * 4
    colour_bits = bytearray()
    mask_bits = bytearray()
    for y in reversed(range(n)):
        row = bytearray(xor_row)
        mrow = bytearray(and_row)
        for x in range(n):
            p = canvas.px[y][x]
            index = 0 if p is None else p
            row[x // 2] |= index << (4 if x % 2 == 0 else 0)
            if p is None:
                mrow[x // 8] |= 0x80 >> (x % 8)
        colour_bits += row
        mask_bits += mrow
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 4, 0, len(colour_bits), 0, 0, 0, 0)
    table = b''.join(struct.pack('BBBB', b, g, r, 0) for (r, g, b) in PALETTE)
    return header + table + bytes(colour_bits) + bytes(mask_bits)


def ico(images):
    """An icon file holding the given DIB images (each a canvas)."""
    out = struct.pack('<HHH', 0, 1, len(images))
    blobs = [dib(c) for c in images]
    offset = 6 + 16 * len(images)
    for c, blob in zip(images, blobs):
        out += struct.pack('<BBBBHHII', c.size % 256, c.size % 256, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    return out + b''.join(blobs)


def png(rows, alpha=True):
    """A PNG of RGBA (or RGB) pixel rows."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    h, w = len(rows), len(rows[0])
    raw = b''.join(b'\0' + b''.join(bytes(p if alpha else p[:3]) for p in row) for row in rows)
    ihdr = struct.pack('>IIBBBBB', w, h, 8, 6 if alpha else 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(raw, 9)) +
            chunk(b'IEND', b''))


def rgba_rows(canvas, scale=1):
    rows = []
    for y in range(canvas.size * scale):
        row = []
        for x in range(canvas.size * scale):
            p = canvas.px[y // scale][x // scale]
            row.append((0, 0, 0, 0) if p is None else PALETTE[p] + (255,))
        rows.append(row)
    return rows


def preview(canvas, scale=8):
    """An enlarged PNG with a checkerboard behind transparent pixels."""
    rows = rgba_rows(canvas, scale)
    for y, row in enumerate(rows):
        for x, p in enumerate(row):
            if p[3] == 0:
                g = 210 if ((x // 4) + (y // 4)) % 2 else 240
                row[x] = (g, g, g, 255)
    return png(rows, alpha=False)


def half(canvas):
    """A 16 x 16 copy that keeps every other pixel."""
    c = Canvas(canvas.size // 2)
    for y in range(c.size):
        for x in range(c.size):
            c.px[y][x] = canvas.px[2 * y][2 * x]
    return c


# ---- PE files for the fuzz target's seed corpus ----

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16


def resource_section(resources, rva):
    """Lays out a resource tree (type -> name -> language -> data) for resources given as
    (type, id, bytes), in the order given; returns the section's bytes."""
    types = []
    for t, i, data in resources:
        for entry in types:
            if entry[0] == t:
                entry[1].append((i, data))
                break
        else:
            types.append((t, [(i, data)]))

    def directory(count):
        return struct.pack('<IIHHHH', 0, 0, 4, 0, 0, count)

    # Sizes first, so that every offset is known before anything is written.
    root_size = 16 + 8 * len(types)
    name_dirs_size = sum(16 + 8 * len(names) for _, names in types)
    lang_count = sum(len(names) for _, names in types)
    lang_dirs_at = root_size + name_dirs_size
    data_entries_at = lang_dirs_at + lang_count * (16 + 8)
    data_at = data_entries_at + lang_count * 16

    out = bytearray(directory(len(types)))
    name_dir = root_size
    for t, names in types:
        out += struct.pack('<II', t, 0x80000000 | name_dir)
        name_dir += 16 + 8 * len(names)
    blobs, k = bytearray(), 0
    for t, names in types:
        out += directory(len(names))
        for i, _ in names:
            out += struct.pack('<II', i, 0x80000000 | (lang_dirs_at + k * 24))
            k += 1
    k = 0
    for t, names in types:
        for _ in names:
            out += directory(1) + struct.pack('<II', 0x409, data_entries_at + k * 16)
            k += 1
    offset = data_at
    for t, names in types:
        for _, data in names:
            out += struct.pack('<IIII', rva + offset, len(data), 0, 0)
            blobs += data + b'\0' * (-len(data) % 4)
            offset += len(data) + (-len(data) % 4)
    return bytes(out + blobs)


def pe(resources, wide=False, dll=False, raw_section=None):
    rva, raw_at = 0x1000, 0x200
    section = raw_section if raw_section is not None else resource_section(resources, rva)
    section += b'\0' * (-len(section) % 0x200)
    dos = bytearray(0x80)
    dos[0:2] = b'MZ'
    struct.pack_into('<I', dos, 0x3C, 0x80)
    opt_size = 240 if wide else 224
    coff = struct.pack('<HHIIIHH', 0x8664 if wide else 0x14C, 1, 0, 0, 0, opt_size,
                       0x2022 if dll else 0x0022)
    opt = bytearray(opt_size)
    struct.pack_into('<H', opt, 0, 0x20B if wide else 0x10B)
    struct.pack_into('<I', opt, 32, 0x1000)          # section alignment
    struct.pack_into('<I', opt, 36, 0x200)           # file alignment
    struct.pack_into('<I', opt, 56, rva + len(section))
    struct.pack_into('<I', opt, 60, raw_at)          # size of headers
    dirs = 112 if wide else 96
    struct.pack_into('<I', opt, dirs - 4, 16)
    struct.pack_into('<II', opt, dirs + 2 * 8, rva, len(section))
    sec = struct.pack('<8sIIIIIIHHI', b'.rsrc', len(section), rva, len(section), raw_at,
                      0, 0, 0, 0, 0x40000040)
    head = bytes(dos) + b'PE\0\0' + coff + bytes(opt) + sec
    return head + b'\0' * (raw_at - len(head)) + section


def group(entries):
    """A group-icon resource: entries of (size, colours, bits, byte count, id)."""
    out = struct.pack('<HHH', 0, 1, len(entries))
    for size, colours, bits, count, ident in entries:
        out += struct.pack('<BBBBHHIH', size % 256, size % 256, colours, 0, 1, bits, count, ident)
    return out


def seeds(icons):
    main32 = dib(icons['MAINICON'])
    main16 = dib(half(icons['MAINICON']))
    main_png = png(rgba_rows(icons['MAINICON'], 2))
    two_sizes = [(RT_ICON, 1, main16), (RT_ICON, 2, main32),
                 (RT_GROUP_ICON, 1, group([(16, 16, 4, len(main16), 1),
                                           (32, 16, 4, len(main32), 2)]))]
    png_icon = [(RT_ICON, 7, main_png),
                (RT_GROUP_ICON, 3, group([(64, 0, 32, len(main_png), 7)]))]
    version_only = [(RT_VERSION, 1, b'\0' * 64)]
    # A tree whose type entry leads back to the root directory.
    loop = bytearray(struct.pack('<IIHHHH', 0, 0, 4, 0, 0, 1) +
                     struct.pack('<II', RT_GROUP_ICON, 0x80000000))
    out = {
        'exe32_two_sizes': pe(two_sizes),
        'dll64_png': pe(png_icon, wide=True, dll=True),
        'exe32_no_icon': pe(version_only),
        'exe32_loop': pe([], raw_section=bytes(loop)),
    }
    out['exe32_truncated'] = out['exe32_two_sizes'][:0x200 + 300]
    return out


def main():
    icons = {'RES1': res1(), 'RES2': res2(), 'MAINICON': mainicon()}
    for name, canvas in icons.items():
        with open(os.path.join(ROOT, 'resources', name + '.ico'), 'wb') as f:
            f.write(ico([canvas]))
    corpus = os.path.join(ROOT, 'fuzz', 'corpus', 'pe_icon_fuzz')
    os.makedirs(corpus, exist_ok=True)
    for name, data in seeds(icons).items():
        with open(os.path.join(corpus, name), 'wb') as f:
            f.write(data)
    # The theme's sizes: 32 is MAINICON itself and 16 its half, as the executable carries
    # them; the others are drawn at their own size.
    for size in (16, 22, 24, 32, 48, 64, 128, 256):
        canvas = {16: half(icons['MAINICON']), 32: icons['MAINICON']}.get(size) or mainicon(size)
        folder = os.path.join(ROOT, 'resources', 'hicolor', '%dx%d' % (size, size), 'apps')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'quarrybin.png'), 'wb') as f:
            f.write(png(rgba_rows(canvas)))
    folder = os.path.join(ROOT, 'resources', 'hicolor', 'scalable', 'apps')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'quarrybin.svg'), 'wb') as f:
        f.write(mainicon_svg())
    if len(sys.argv) == 3 and sys.argv[1] == '--preview':
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, canvas in icons.items():
            with open(os.path.join(sys.argv[2], name + '.png'), 'wb') as f:
                f.write(preview(canvas))


if __name__ == '__main__':
    main()
