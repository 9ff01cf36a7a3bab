#!/usr/bin/python3
"""Writes linear-light.png: an APNG of 100 x 50, three frames of (64,0,0), (0,64,0), (0,0,64)
for 300 ms each, for ever, with a gAMA chunk of 1.0. Its numbers are linear light: shown
right on an sRGB display, 64 becomes about 137."""
import io
import struct
import zlib

from PIL import Image

frames = [Image.new("RGB", (100, 50), c) for c in [(64, 0, 0), (0, 64, 0), (0, 0, 64)]]
out = io.BytesIO()
frames[0].save(out, format="PNG", save_all=True, append_images=frames[1:], duration=300, loop=0)
data = out.getvalue()
gama = b"gAMA" + struct.pack(">I", 100000)
chunk = struct.pack(">I", 4) + gama + struct.pack(">I", zlib.crc32(gama))
at = 8 + 8 + 13 + 4  # after the signature and IHDR
with open("linear-light.png", "wb") as f:
    f.write(data[:at] + chunk + data[at:])
