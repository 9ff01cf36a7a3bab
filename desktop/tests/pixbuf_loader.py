"""GdkPixbuf opens the metafile fixtures through the built loader with the pixels that
`tessary-tool convert` gives, and refuses damaged ones where the tool does.

pixbuf_loader.py QUERY-LOADERS MODULE TOOL METAFILE-FOLDER WORK-FOLDER; exit 77 without
PyGObject's GdkPixbuf."""
import os
import shutil
import subprocess
import sys

query_loaders, module, tool, folder, work = sys.argv[1:6]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

# A cache naming only this module: whatever the desktop has installed cannot answer for it.
cache = os.path.join(work, "loaders.cache")
with open(cache, "w") as out:
    subprocess.run([query_loaders, module], stdout=out, check=True)
os.environ["GDK_PIXBUF_MODULE_FILE"] = cache
try:
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
except (ImportError, ValueError) as e:
    print(f"no GdkPixbuf for Python: {e}")
    sys.exit(77)


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    header, pixels = data.split(b"ENDHDR\n", 1)
    fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:] if b" " in line)
    return int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), pixels


faults = []
names = sorted(n for n in os.listdir(folder) if n.endswith((".emf", ".wmf")))
if len(names) < 2:
    sys.exit(f"no metafiles in {folder}")
for name in names:
    path = os.path.join(folder, name)
    expected = os.path.join(work, name + ".pam")
    subprocess.run([tool, "convert", "--force", path, expected], check=True)
    width, height, pixels = read_pam(expected)
    fmt, w, h = GdkPixbuf.Pixbuf.get_file_info(path)
    if fmt is None or fmt.get_name() != "tessary-metafile" or (w, h) != (width, height):
        faults.append(f"{name}: file info {fmt and fmt.get_name()} {w}x{h}, expected {width}x{height}")
        continue
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    if (pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_n_channels()) != (width, height, 4):
        faults.append(f"{name}: {pixbuf.get_width()}x{pixbuf.get_height()}, expected {width}x{height} RGBA")
        continue
    stride, data = pixbuf.get_rowstride(), pixbuf.get_pixels()
    got = b"".join(data[y * stride:y * stride + width * 4] for y in range(height))
    if got != pixels:
        diff = sum(1 for a, b in zip(got, pixels) if a != b)
        faults.append(f"{name}: {diff} bytes differ from tessary-tool convert")
    elif not any(got[3::4]) or all(a == 255 for a in got[3::4]):
        faults.append(f"{name}: no drawing over a transparent background")
    print(f"{name}: {width}x{height}, same pixels")

# Damaged files: refused with an error exactly where tessary-tool refuses them, else the same
# (partial) picture.
def damaged_cases():
    for name in ("shapes.emf", "shapes.wmf"):
        with open(os.path.join(folder, name), "rb") as f:
            whole = f.read()
        ext = name[-4:]
        yield "cut header" + ext, whole[:30]
        yield "half the records" + ext, whole[:len(whole) // 2]
        yield "no size" + ext, whole[:8] + bytes(32) + whole[40:]


def pixbuf_bytes(pixbuf):
    w, stride, data = pixbuf.get_width(), pixbuf.get_rowstride(), pixbuf.get_pixels()
    return b"".join(data[y * stride:y * stride + w * 4] for y in range(pixbuf.get_height()))


for label, data in damaged_cases():
    damaged = os.path.join(work, "damaged" + label[-4:])
    with open(damaged, "wb") as f:
        f.write(data)
    expected = os.path.join(work, "damaged.pam")
    if os.path.exists(expected):
        os.remove(expected)
    tool_ok = subprocess.run([tool, "convert", damaged, expected], capture_output=True).returncode == 0
    try:
        got = pixbuf_bytes(GdkPixbuf.Pixbuf.new_from_file(damaged))
        if not tool_ok:
            faults.append(f"{label}: loaded, but tessary-tool refuses it")
        elif got != read_pam(expected)[2]:
            faults.append(f"{label}: pixels differ from tessary-tool convert")
        else:
            print(f"{label}: the same partial picture")
    except GLib.Error as e:
        if tool_ok:
            faults.append(f"{label}: refused ({e.message}), but tessary-tool reads it")
        else:
            print(f"{label}: refused ({e.message})")

if faults:
    sys.exit("\n".join(faults))
