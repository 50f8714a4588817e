#!/usr/bin/env python3
"""Draws the command's icon and writes it as a TIFF file.

The picture: a small shelf of three boards, each holding two balls of one colour, the
objects of a scene sorted by material. 32x32 pixels, 8-bit RGBA (unassociated alpha),
uncompressed baseline TIFF, little-endian. Python's standard library only.

Usage: make_icon.py OUTPUT.tif
"""
import os
import struct
import sys
import tempfile

SIZE = 32
BALL_COLOURS = [(214, 48, 49), (46, 160, 67), (38, 99, 214)]  # red, green, blue
BOARD = (133, 87, 46)
FRAME = (96, 60, 30)


def coverage(px, py, cx, cy, r):
    """Fraction of pixel (px, py) inside the circle, from 4x4 samples."""
    inside = 0
    for sy in range(4):
        for sx in range(4):
            x = px + (sx + 0.5) / 4.0
            y = py + (sy + 0.5) / 4.0
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                inside += 1
    return inside / 16.0


def draw():
    pixels = [[(0, 0, 0, 0) for _ in range(SIZE)] for _ in range(SIZE)]

    def put(x, y, rgb, alpha=1.0):
        if not (0 <= x < SIZE and 0 <= y < SIZE) or alpha <= 0:
            return
        r0, g0, b0, a0 = pixels[y][x]
        a = alpha + (a0 / 255.0) * (1 - alpha)
        if a <= 0:
            return
        mix = [(c * alpha + c0 * (a0 / 255.0) * (1 - alpha)) / a for c, c0 in zip(rgb, (r0, g0, b0))]
        pixels[y][x] = (round(mix[0]), round(mix[1]), round(mix[2]), round(a * 255))

    # Side posts of the shelf.
    for y in range(1, 31):
        for x in (1, 2, 29, 30):
            put(x, y, FRAME)
    for row, colour in enumerate(BALL_COLOURS):
        board_y = 9 + row * 10
        for x in range(1, 31):
            put(x, board_y, BOARD)
            put(x, board_y + 1, FRAME)
        # Two balls resting on the board, with a small highlight.
        for cx in (10.0, 21.0):
            cy, r = board_y - 3.5, 3.6
            for y in range(board_y - 8, board_y):
                for x in range(int(cx - 5), int(cx + 5)):
                    c = coverage(x, y, cx, cy, r)
                    if c:
                        light = coverage(x, y, cx - 1.2, cy - 1.2, 1.3)
                        shade = tuple(min(255, int(v + (255 - v) * 0.6 * light)) for v in colour)
                        put(x, y, shade, c)
    return pixels


def tiff_bytes(pixels):
    data = bytes(v for row in pixels for px in row for v in px)
    data_offset = 8
    ifd_offset = data_offset + len(data)
    entries = []  # (tag, type, count, value-or-offset)
    SHORT, LONG, RATIONAL = 3, 4, 5
    n_entries = 14
    extra_offset = ifd_offset + 2 + n_entries * 12 + 4
    bits_offset = extra_offset
    xres_offset = bits_offset + 8
    yres_offset = xres_offset + 8
    entries = [
        (256, SHORT, 1, SIZE),             # ImageWidth
        (257, SHORT, 1, SIZE),             # ImageLength
        (258, SHORT, 4, bits_offset),      # BitsPerSample 8,8,8,8
        (259, SHORT, 1, 1),                # Compression: none
        (262, SHORT, 1, 2),                # PhotometricInterpretation: RGB
        (273, LONG, 1, data_offset),       # StripOffsets
        (277, SHORT, 1, 4),                # SamplesPerPixel
        (278, SHORT, 1, SIZE),             # RowsPerStrip
        (279, LONG, 1, len(data)),         # StripByteCounts
        (282, RATIONAL, 1, xres_offset),   # XResolution
        (283, RATIONAL, 1, yres_offset),   # YResolution
        (284, SHORT, 1, 1),                # PlanarConfiguration: chunky
        (296, SHORT, 1, 2),                # ResolutionUnit: inch
        (338, SHORT, 1, 2),                # ExtraSamples: unassociated alpha
    ]
    assert len(entries) == n_entries
    out = bytearray(b"II" + struct.pack("<HI", 42, ifd_offset))
    out += data
    out += struct.pack("<H", n_entries)
    for tag, typ, count, value in entries:
        if typ == SHORT and count == 1:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)  # no further IFD
    out += struct.pack("<4H", 8, 8, 8, 8)
    out += struct.pack("<II", 72, 1)
    out += struct.pack("<II", 72, 1)
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icon.py OUTPUT.tif\n")
        return 2
    target = argv[1]
    folder = os.path.dirname(os.path.abspath(target))
    try:
        os.makedirs(folder, exist_ok=True)
        # Written under a temporary name and renamed, so the icon is never half-written.
        fd, tmp = tempfile.mkstemp(prefix=".icon-", suffix=".tif", dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(tiff_bytes(draw()))
            os.chmod(tmp, 0o644)
            os.replace(tmp, target)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError as e:
        sys.stderr.write("make_icon.py: cannot write %s: %s\n" % (target, e.strerror or e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
