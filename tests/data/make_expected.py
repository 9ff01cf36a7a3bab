#!/usr/bin/python3
"""Expected decodes of the icon and TGA fixtures that come without a reference of their own.

Made once with Pillow (Debian's python3-pil 9.4) so that the C++ tests need no Python:
    /usr/bin/python3 tests/data/make_expected.py [TESTDATA]
Each output is an 8-bit RGBA PNG with straight alpha, named after its fixture; a photo too large
to keep whole is kept as a 64 x 64 window (the tests hold the same window).

Icons: the entry the viewer's request (256 x 256 at 32 bits) picks, cut out of its file as a
one-entry icon so that Pillow decodes exactly that entry. PNG entries are not listed: the tests
decode their bytes with libpng directly.
"""
import io
import struct
import sys
from pathlib import Path

from PIL import Image

import os

# The suites under tests/data/suites, or TESSARY_TESTDATA, or the first argument.
TESTDATA = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TESSARY_TESTDATA") or
                Path(__file__).resolve().parent / "suites")
OUT = Path(__file__).resolve().parent

# (fixture under ico/, 0-based directory entry chosen at 256 x 256 x 32[, kept window])
ICON_ENTRIES = [
    ("faint/graphics/cursor-bucket.cur", 0),
    ("faint/graphics/cursor-level-define.cur", 0),
    ("faint/graphics/cursor-pen.cur", 0),
    ("faint/graphics/cursor-picker-pattern.cur", 0),
    ("faint/graphics/cursor-rotate.cur", 0),
    ("faint/graphics/cursor-text-cross.cur", 0),
    ("faint/test-data/24bipp-6x6.cur", 0),
    ("image-rs/images/bmp-32bpp-conflicting-and-mask.ico", 0),
    ("image-rs/images/bmp_v5_with_icc.ico", 0),
    ("image-rs/images/truncated_mask_32bpp.ico", 0),
    ("image-rs/images/two-entry-order-test.ico", 1),
    ("pillow/black_and_white.ico", 0),
    ("pillow/deerstalker.cur", 0),
    ("pillow/hopper.ico", 0),
    ("pillow/hopper_256x256.ico", 0, (96, 96, 160, 160)),
    ("pillow/python.ico", 2),
]

# Fixtures under tga/ that Pillow reads as intended.
TGA_FILES = [
    "pillow/misc/la.tga",
    "pillow/misc/tga_id_field.tga",
    # Its _bottom_right and _top_right twins hold the same bytes in other pixel orders.
    "pillow/misc/rgb32rle.tga",
]


def one_entry_icon(data: bytes, index: int) -> bytes:
    width, height, colours, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
    bits = struct.unpack_from("<H", data, offset + 14)[0]
    entry = struct.pack("<BBBBHHII", width, height, colours, 0, 1, bits, size, 22)
    return struct.pack("<HHH", 0, 1, 1) + entry + data[offset:offset + size]


def output_name(fixture: str) -> str:
    return fixture.replace("/", "__") + ".png"


def main() -> None:
    for fixture, index, *window in ICON_ENTRIES:
        icon = one_entry_icon((TESTDATA / "ico" / fixture).read_bytes(), index)
        image = Image.open(io.BytesIO(icon)).convert("RGBA")
        if window:
            image = image.crop(window[0])
        image.save(OUT / "ico" / output_name(fixture), optimize=True)
    for fixture in TGA_FILES:
        Image.open(TESTDATA / "tga" / fixture).convert("RGBA").save(OUT / "tga" / output_name(fixture), optimize=True)


if __name__ == "__main__":
    main()
