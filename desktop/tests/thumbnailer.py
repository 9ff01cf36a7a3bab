"""tessary-thumbnailer: metafile previews just reach the requested size, other pictures are
never enlarged (a small TGA comes out with convert's pixels), large ones are shrunk to fit, and
a file that is no picture leaves no preview and exit status 1.

thumbnailer.py THUMBNAILER TOOL TEST-DATA WORK-FOLDER; exit 77 without PIL."""
import os
import shutil
import subprocess
import sys

thumbnailer, tool, data, work = sys.argv[1:5]
try:
    from PIL import Image
except ImportError:
    print("no PIL")
    sys.exit(77)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
faults = []


def thumbnail(source, size, name):
    out = os.path.join(work, name)
    result = subprocess.run([thumbnailer, "-s", str(size), source, out], capture_output=True, text=True)
    return result, out


metafiles = os.path.join(data, "metafile")
cases = [(os.path.join(metafiles, "shapes.emf"), 256), (os.path.join(metafiles, "text.wmf"), 128),
         (os.path.join(metafiles, "gradient.emf"), 512)]
for source, size in cases:
    result, out = thumbnail(source, size, os.path.basename(source) + f".{size}.png")
    if result.returncode != 0:
        faults.append(f"{source}: exit {result.returncode}: {result.stderr.strip()}")
        continue
    with Image.open(out) as im:
        # The longer side reaches the size, give or take the whole-number resolution's rounding.
        if im.mode != "RGBA" and "transparency" not in im.info:
            faults.append(f"{source}: preview without transparency ({im.mode})")
        if not size - 2 <= max(im.size) <= size:
            faults.append(f"{source} at {size}: preview is {im.size}")
        print(f"{os.path.basename(source)} at {size}: {im.size}")

# A TGA smaller than the size: not enlarged, the same pixels as convert.
small = os.path.join(work, "small.tga")
subprocess.run([tool, "--dpi", "24", "convert", "--force", os.path.join(metafiles, "shapes.emf"), small], check=True)
result, out = thumbnail(small, 256, "small.png")
reference = os.path.join(work, "small.convert.png")
subprocess.run([tool, "convert", "--force", small, reference], check=True)
if result.returncode != 0:
    faults.append(f"{small}: exit {result.returncode}: {result.stderr.strip()}")
else:
    with Image.open(out) as a, Image.open(reference) as b:
        if a.size != b.size or a.convert("RGBA").tobytes() != b.convert("RGBA").tobytes():
            faults.append(f"{small}: preview {a.size} differs from convert {b.size}")

# A larger picture is shrunk to fit.
big_source = os.path.join(work, "big.tga")
subprocess.run([tool, "--dpi", "300", "convert", "--force", os.path.join(metafiles, "shapes.emf"), big_source], check=True)
result, out = thumbnail(big_source, 100, "big.png")
if result.returncode != 0:
    faults.append(f"big.tga: exit {result.returncode}: {result.stderr.strip()}")
else:
    with Image.open(out) as im, Image.open(big_source) as src:
        expected = (100, round(src.size[1] * 100 / src.size[0]))
        if abs(im.size[0] - expected[0]) > 1 or abs(im.size[1] - expected[1]) > 1:
            faults.append(f"big.tga {src.size} at 100: {im.size}, expected about {expected}")

# No picture, a missing file, a bad size: nothing written.
junk = os.path.join(work, "junk.emf")
with open(junk, "wb") as f:
    f.write(b"\x01\x00\x00\x00" + bytes(36) + b" EMF" + bytes(8))
for args, status in (([junk], 1), ([os.path.join(work, "missing.tga")], 1)):
    result, out = thumbnail(args[0], 256, "none.png")
    if result.returncode != status or os.path.exists(out) or not result.stderr:
        faults.append(f"{args[0]}: exit {result.returncode}, stderr {result.stderr!r}, output left: {os.path.exists(out)}")
for size in ("0", "x", "5000"):
    result = subprocess.run([thumbnailer, "-s", size, junk, os.path.join(work, "none.png")], capture_output=True)
    if result.returncode != 2:
        faults.append(f"-s {size}: exit {result.returncode}")

if faults:
    sys.exit("\n".join(faults))
