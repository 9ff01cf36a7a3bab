#!/usr/bin/python3
"""Reference decodes of the GIF fixtures that come without one of their own.

Made once with Pillow (Debian's python3-pil 9.4) so that the C++ tests need no Python:
    /usr/bin/python3 tests/data/gif/make_references.py [TESTDATA]
Each output is the first frame as Pillow composes it on the logical screen, an 8-bit RGBA PNG
with straight alpha, named after its fixture (gif/a/b.gif -> a__b.gif.png). The tests cut the
first image's rectangle out of it, as they do with the references shipped beside the fixtures.
"""
import sys
from pathlib import Path

from PIL import Image

import os

# The suites under tests/data/suites, or TESSARY_TESTDATA, or the first argument.
TESTDATA = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TESSARY_TESTDATA") or
                Path(__file__).resolve().parents[1] / "suites")
OUT = Path(__file__).resolve().parent

FIXTURES = [
    "gdk-pixbuf/randomly-modified/valid.1.gif",
    # The suite composes these differently from one first image (see the conformance test).
    "gif-test-suite/dispose-restore-previous.gif",
    "gif-test-suite/image-outside-bg.gif",
    "gif-test-suite/images-overlap.gif",
    "gif-test-suite/plain-text.gif",
    "image-rs/anim/large-gif-anim-combine.gif",
    "image-rs/anim/large-gif-anim-full-frame-replace.gif",
    "pillow/background_outside_palette.gif",
    "pillow/comment_after_only_frame.gif",
    "pillow/different_transparency.gif",
    "pillow/dispose_bgnd.gif",
    "pillow/dispose_prev.gif",
    "pillow/first_frame_transparency.gif",
    "pillow/hopper.gif",
    "pillow/hopper_resized.gif",
    "pillow/missing_background.gif",
    "pillow/no_palette_after_rgb.gif",
    "pillow/no_palette_with_background.gif",
    "pillow/test_extents_transparency.gif",
    "pillow/text_mono.gif",
    "pillow/transparent.gif",
    "pillow/transparent_dispose.gif",
]


def main() -> None:
    for fixture in FIXTURES:
        with Image.open(TESTDATA / "gif" / fixture) as im:
            im.seek(0)
            rgba = im.convert("RGBA")
        name = fixture.replace("/", "__") + ".png"
        rgba.save(OUT / name, optimize=True)
        print(name, rgba.size)


if __name__ == "__main__":
    main()
