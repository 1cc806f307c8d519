#!/usr/bin/python3
"""Packs the launcher's PNG icons into one .ico file whose images stay complete PNG files.

windres refuses a bare PNG in an ICON statement but copies the images of a .ico as they are, so the
executable ends up with PNG-compressed icon resources. The directory lists the images largest first;
windres keeps that order in the icon group and numbers the images from 1.

    make_ico.py OUTPUT.ico icon-256.png icon-64.png icon-48.png icon-32.png icon-16.png

Every input must be a square, 8-bit RGBA, non-interlaced PNG whose size is the one in its file name.
"""

import os
import re
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png(path):
    """Returns the file's bytes after checking that it is one whole PNG of the kind the icon needs."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError(f"{path}: not a PNG file")
    pos = len(PNG_SIGNATURE)
    header = None
    while True:
        if pos + 12 > len(data):
            raise ValueError(f"{path}: truncated PNG (no IEND chunk)")
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise ValueError(f"{path}: truncated {kind!r} chunk")
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"{path}: bad CRC in {kind!r} chunk")
        if header is None:
            if kind != b"IHDR" or length != 13:
                raise ValueError(f"{path}: the first chunk is not IHDR")
            header = struct.unpack(">IIBBBBB", body)
        pos += 12 + length
        if kind == b"IEND":
            break
    if pos != len(data):
        raise ValueError(f"{path}: {len(data) - pos} bytes after IEND")
    width, height, depth, colour, _compression, _filter, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError(
            f"{path}: needs 8-bit RGBA without interlacing, has bit depth {depth}, "
            f"colour type {colour}, interlace {interlace}"
        )
    return width, height, data


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    output, inputs = argv[1], argv[2:]
    images = []
    for path in inputs:
        try:
            width, height, data = read_png(path)
        except (OSError, ValueError) as err:
            print(f"make_ico: {err}", file=sys.stderr)
            return 1
        named = re.search(r"(\d+)\.png$", path)
        if width != height or width > 256 or (named and int(named.group(1)) != width):
            print(f"make_ico: {path}: is {width}x{height}", file=sys.stderr)
            return 1
        images.append((width, data))
    sizes = [w for w, _ in images]
    if sizes != sorted(sizes, reverse=True) or len(set(sizes)) != len(sizes):
        print(f"make_ico: sizes must be distinct and largest first, got {sizes}", file=sys.stderr)
        return 1

    # ICONDIR, then one 16-byte ICONDIRENTRY per image, then the images. A width or height of 256 is
    # written as 0; 32 bits per pixel and one plane describe an RGBA PNG.
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for width, data in images:
        side = 0 if width == 256 else width
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(output + ".tmp", "wb") as f:
        f.write(out)
    os.replace(output + ".tmp", output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
