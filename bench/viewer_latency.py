#!/usr/bin/python3
"""Viewer latency, measured on a private Xvfb with the real `tessary`, against two references
measured by this script on the same machine:

  decoder   a direct TurboJPEG decode of the 24 MP file into a buffer that exists already
            (libturbojpeg through ctypes): what any viewer must at least spend
  minimal   a minimal GTK 3 program (a window with one image widget showing the sample),
            compiled here with cc, from its start to its first drawing of the image

and reports:

  start -> first frame        small PNG (ratio to minimal) and 24 MP JPEG (first look, whole)
  stepping in order           Space -> new frame through 24 MP JPEGs, neighbours decoded ahead
  step back                   Left -> the picture just left
  cold step                   nothing decoded ahead (TESSARY_PRELOAD=0): first look and whole
                              picture, as ratios to the decoder
  ten Spaces in 0.4 s         last press -> last picture whole on screen, ratio to the decoder
  resident memory             one 24 MP picture shown and two decoded ahead; growth over many steps;
                              one shown with nothing decoded ahead
  zoom and pan                in full screen on a 24 MP JPEG: key or wheel or drag -> frame drawn,
                              for the first 1:1 view, zoom steps, pans by keys and by dragging

The viewer reports with TESSARY_TRACE=1: "key <ns> space" (or view, pan, wheel, drag) when its
handler starts, "frame
<ns> WxH" when it has painted the picture area, "preview PATH" / "load ok PATH" when a first look
or the whole picture went into it, "preload ok PATH" when a neighbour is decoded; the times are
CLOCK_MONOTONIC, the clock of Python's time.monotonic_ns().

  start-up with the sandbox  the sample and a 24 MP JPEG from start to first frame, with the
                              decoding helper (the default) and with TESSARY_SANDBOX=off, alternating
  animation                  a 500 x 500 GIF at 10 frames a second: each interval between frames
                              drawn against the file's 100 ms, over 100 frames and more, and the
                              viewer's processor time meanwhile as a share of one core
  colour management          Display P3 JPEGs and the same untagged, on an sRGB and an Adobe RGB
                              display (TESSARY_DISPLAY_PROFILE): steps, and fitting the drawn copy
                              with its conversion ("fit <ns> <ns> <ns>" from the viewer)

usage: bench/viewer_latency.py [BUILD_DIR] [--runs N] [--steps N] [--leak-steps N] [--screen WxH] [--full]
                               [--zoom-only | --colour-only | --cold-only | --animation-only |
                                --startup-only]
--screen sets the Xvfb screen (default 1280x1024); --full steps in full screen (the viewer is
switched with Enter after it has started; the start-up figures stay those of the compact window).
Needs Xvfb, xdotool, cc and the GTK 3 development files. The machine it runs on may be shared:
read the figures with the load it was under in mind.
"""
import argparse
import ctypes
import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

JPEG_SIZE = (6000, 4000)  # 24 megapixels
DISTINCT_JPEGS = 4

TJ = ctypes.CDLL("libturbojpeg.so.0")
TJ.tjInitCompress.restype = ctypes.c_void_p
TJ.tjInitDecompress.restype = ctypes.c_void_p
TJ.tjCompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                           ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_ulong), ctypes.c_int,
                           ctypes.c_int, ctypes.c_int]
TJ.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                             ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
TJ.tjFree.argtypes = [ctypes.c_void_p]
TJ.tjDestroy.argtypes = [ctypes.c_void_p]
TJPF_RGB, TJPF_BGRA, TJSAMP_420, TJFLAG_BOTTOMUP = 0, 8, 2, 2

MINIMAL_GTK = r"""
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
static gboolean drawn(GtkWidget *w, cairo_t *cr, gpointer data) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    printf("frame %lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
    fflush(stdout);
    gtk_main_quit();
    return FALSE;
}
int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *image = gtk_image_new_from_file(argv[1]);
    gtk_container_add(GTK_CONTAINER(window), image);
    g_signal_connect_after(image, "draw", G_CALLBACK(drawn), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
"""


def photo_like(seed):
    """6000 x 4000 RGB bytes: colour fields in 10-pixel cells with grain, so that the entropy
    decoder has real work to do (a flat picture decodes unrealistically fast)."""
    w, h = JPEG_SIZE
    cw, ch = w // 10, h // 10
    rnd = random.Random(seed)
    grain_table = bytes((b & 15) for b in range(256))
    rows = []
    for cy in range(ch):
        cells = bytearray()
        for cx in range(cw):
            cells += bytes(((cx * 3 + seed * 40) % 256, (cy * 5 + seed * 25) % 256, (cx * cy // 50 + seed * 60) % 256)) * 10
        base = int.from_bytes(cells, "little")
        for _ in range(10):
            grain = int.from_bytes(rnd.randbytes(w * 3).translate(grain_table), "little")
            rows.append((base ^ grain).to_bytes(w * 3, "little"))
    return b"".join(rows)


def compress(rgb, path):
    w, h = JPEG_SIZE
    tj = TJ.tjInitCompress()
    out, size = ctypes.c_void_p(), ctypes.c_ulong()
    if TJ.tjCompress2(tj, rgb, w, 0, h, TJPF_RGB, ctypes.byref(out), ctypes.byref(size), TJSAMP_420, 90, 0) != 0:
        sys.exit("viewer_latency: cannot make the JPEGs")
    with open(path, "wb") as f:
        f.write(ctypes.string_at(out, size.value))
    TJ.tjFree(out)
    TJ.tjDestroy(tj)


def make_jpegs(folder, count):
    """`count` JPEGs named photo00.jpg ... of DISTINCT_JPEGS different pictures."""
    distinct = []
    for i in range(min(count, DISTINCT_JPEGS)):
        path = os.path.join(folder, "photo%02d.jpg" % i)
        compress(photo_like(i), path)
        distinct.append(path)
    paths = list(distinct)
    for i in range(len(distinct), count):
        path = os.path.join(folder, "photo%02d.jpg" % i)
        shutil.copyfile(distinct[i % len(distinct)], path)
        paths.append(path)
    return paths


def direct_decode_ns(path, runs):
    """The decoder's own cost: TurboJPEG straight into a buffer allocated and touched before."""
    w, h = JPEG_SIZE
    data = open(path, "rb").read()
    target = ctypes.create_string_buffer(w * h * 4)
    ctypes.memset(target, 0, w * h * 4)
    tj = TJ.tjInitDecompress()
    samples = []
    for _ in range(runs):
        start = time.monotonic_ns()
        TJ.tjDecompress2(tj, data, len(data), target, w, w * 4, h, TJPF_BGRA, TJFLAG_BOTTOMUP)
        samples.append(time.monotonic_ns() - start)
    TJ.tjDestroy(tj)
    return samples


class Viewer:
    def __init__(self, argv, env):
        self.started = time.monotonic_ns()
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.preloaded = set()
        self.preloaded_lock = threading.Lock()
        self.fits = []
        # The picture on show was given back (preloading off) and not decoded again since.
        self.released = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("preload ok "):
                with self.preloaded_lock:
                    self.preloaded.add(line[len("preload ok "):])
            elif line.startswith("release shown "):
                self.released.set()
            elif line.startswith("whole "):
                self.released.clear()
            elif line.startswith("fit "):
                self.fits.append(tuple(int(v) for v in line.split()[1:4]))
            self.lines.put(line)

    def forget_preloads(self):
        with self.preloaded_lock:
            self.preloaded.clear()

    def wait_preloaded(self, path, timeout=30):
        """Until the neighbour `path` has been decoded ahead since forget_preloads()."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.preloaded_lock:
                if path in self.preloaded:
                    return
            time.sleep(0.005)
        raise TimeoutError("%s was not decoded ahead" % path)

    def wait_for(self, match, timeout=60):
        """The first line from here on that starts with `match` (a text) or satisfies it."""
        test = match if callable(match) else (lambda line: line.startswith(match))
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no '%s' from the viewer" % match)
            line = self.lines.get(timeout=left)
            if test(line):
                return line

    def frame_after(self, prefix, timeout=60):
        """The time of the first frame after the line starting with `prefix`."""
        self.wait_for(prefix, timeout)
        return int(self.wait_for("frame ", timeout).split()[1])

    def first_and_whole(self, path, timeout=60):
        """The times of the first frame showing anything of `path` and of the frame showing it
        whole. A first look that loses the race to the whole picture is not drawn: then the
        whole picture is the first look too."""
        came = self.wait_for(lambda l: l in ("preview " + path, "load ok " + path), timeout)
        whole_came = came.startswith("load ok")
        line = self.wait_for(lambda l: l.startswith("frame ") or l == "load ok " + path, timeout)
        if line.startswith("load ok"):
            whole_came = True  # before the first look was drawn: the frame shows the whole picture
            line = self.wait_for("frame ", timeout)
        first = int(line.split()[1])
        if whole_came:
            return first, first
        return first, self.frame_after("load ok " + path, timeout)

    def resident_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()


def start_xvfb(screen):
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", screen + "x24", "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    number = server.stdout.readline().strip()
    if not number:
        server.kill()
        sys.exit("viewer_latency: Xvfb did not start")
    return server, ":" + number


def ms(ns):
    return ns / 1e6


def report(name, samples, reference=None, goal=None):
    samples = sorted(ms(s) for s in samples)
    median = statistics.median(samples)
    line = "%-48s median %8.1f ms   min %8.1f   max %8.1f   (n=%d)" % (name, median, samples[0], samples[-1],
                                                                     len(samples))
    if reference:
        line += "   = %.2f x %s" % (median / ms(reference[1]), reference[0])
        if goal is not None:
            line += " (goal <= %.2f)" % goal
    elif goal is not None:
        line += "   (goal <= %.0f ms)" % goal
    print(line, flush=True)
    return median


def key(env, window, *keys, delay=None, viewer=None):
    if viewer:
        viewer.forget_preloads()
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
    sent = time.monotonic_ns()
    args = ["xdotool", "key"] + (["--delay", str(delay)] if delay is not None else []) + list(keys)
    subprocess.run(args, env=env, check=True)
    return sent


def stepping_viewer(program, path, env, full):
    """A viewer started on `path`, its picture loaded, in full screen when `full`; and its window."""
    viewer = Viewer([program, path], env)
    window = viewer.wait_for("mapped ").split()[1]
    viewer.wait_for("load ok")
    if full:
        key(env, window, "Return")
        viewer.wait_for("done toggle")
        viewer.wait_for("frame ")
        time.sleep(1.5)  # whatever the viewer prepares anew for the new size
    return viewer, window


def zoom_and_pan(program, path, env, runs):
    """In full screen, nothing decoded ahead: input -> frame for the view changes on a 24 MP picture."""
    viewer, window = stepping_viewer(program, path, env, True)

    def settle(pressed):
        """After a zoom of a picture given back (preloading off): key -> the frame showing it whole."""
        viewer.wait_for("whole ")
        return int(viewer.wait_for("frame ").split()[1]) - pressed

    def timed(*keys):
        given_back = viewer.released.is_set()
        key(env, window, *keys)
        pressed = int(viewer.wait_for("key ").split()[1])
        frame = int(viewer.wait_for("frame ").split()[1]) - pressed
        if given_back:
            first_whole.append(settle(pressed))
        return frame

    first, first_whole, steps, pans, wheel, drag = [], [], [], [], [], []
    for _ in range(runs):
        first.append(timed("1"))
        for _ in range(3):  # 150, 200, 300 %
            steps.append(timed("plus"))
        for k in ("Left", "Up", "Right", "Down") * 2:
            pans.append(timed(k))
        for _ in range(5):  # down to 67 %, 50 %, 33 %, 25 %
            steps.append(timed("minus"))
        for k in ("Left", "Up", "Right", "Down"):
            pans.append(timed(k))
        timed("0")
        time.sleep(0.3)  # the whole picture given back, when preloading is off
        # The wheel around the pointer, in and out again.
        subprocess.run(["xdotool", "mousemove", "400", "300"], env=env, check=True)
        for button in ("4", "4", "4", "5", "5"):
            given_back = viewer.released.is_set()
            subprocess.run(["xdotool", "click", button], env=env, check=True)
            pressed = int(viewer.wait_for("key ").split()[1])
            wheel.append(int(viewer.wait_for("frame ").split()[1]) - pressed)
            if given_back:
                settle(pressed)
        # Dragging at 100 %: each move the viewer sees is a pan.
        timed("1")
        subprocess.run(["xdotool", "mousemove", "640", "500", "mousedown", "1"], env=env, check=True)
        for i in range(1, 11):
            subprocess.run(["xdotool", "mousemove", str(640 - 15 * i), str(500 - 10 * i)], env=env, check=True)
            pressed = int(viewer.wait_for("key ").split()[1])
            drag.append(int(viewer.wait_for("frame ").split()[1]) - pressed)
        subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)
        viewer.wait_for("done drag")
        timed("0")
        time.sleep(0.3)
    report("fit -> first 1:1 view (24 MP, full screen)", first, goal=20)
    if first_whole:
        report("  the same, whole picture decoded again", first_whole)
    report("zoom step +/- -> frame", steps, goal=8)
    report("wheel zoom -> frame", wheel, goal=8)
    report("pan by arrow key -> frame", pans, goal=8)
    report("pan by drag, each move -> frame", drag, goal=8)
    viewer.close()


LCMS = None


def lcms():
    """liblcms2 through ctypes, for the profiles of the colour figures."""
    global LCMS
    if LCMS is None:
        LCMS = ctypes.CDLL("liblcms2.so.2")
        for name in ("cmsCreate_sRGBProfile", "cmsCreateRGBProfile", "cmsBuildParametricToneCurve", "cmsMLUalloc"):
            getattr(LCMS, name).restype = ctypes.c_void_p
        LCMS.cmsCreateRGBProfile.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        LCMS.cmsBuildParametricToneCurve.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
        LCMS.cmsMLUalloc.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        LCMS.cmsMLUsetASCII.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
        LCMS.cmsWriteTag.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
        LCMS.cmsSaveProfileToMem.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint)]
        LCMS.cmsCloseProfile.argtypes = [ctypes.c_void_p]
        LCMS.cmsFreeToneCurve.argtypes = [ctypes.c_void_p]
        LCMS.cmsMLUfree.argtypes = [ctypes.c_void_p]
    return LCMS


def icc_profile(name, white=None, primaries=None, curve=None):
    """ICC bytes: sRGB when no primaries are given, else a matrix-and-curve profile named `name`
    with white (x, y), primaries ((x, y) * 3) and a parametric curve (type, params)."""
    lib = lcms()
    if primaries is None:
        profile = lib.cmsCreate_sRGBProfile()
    else:
        xyy = (ctypes.c_double * 3)(white[0], white[1], 1.0)
        triple = (ctypes.c_double * 9)(*[v for xy in primaries for v in (xy[0], xy[1], 1.0)])
        params = (ctypes.c_double * len(curve[1]))(*curve[1])
        tone = lib.cmsBuildParametricToneCurve(None, curve[0], params)
        curves = (ctypes.c_void_p * 3)(tone, tone, tone)
        profile = lib.cmsCreateRGBProfile(xyy, triple, curves)
        lib.cmsFreeToneCurve(tone)
        mlu = lib.cmsMLUalloc(None, 1)
        lib.cmsMLUsetASCII(mlu, b"en", b"US", name.encode())
        lib.cmsWriteTag(profile, 0x64657363, mlu)  # 'desc'
        lib.cmsMLUfree(mlu)
    size = ctypes.c_uint(0)
    lib.cmsSaveProfileToMem(profile, None, ctypes.byref(size))
    out = ctypes.create_string_buffer(size.value)
    lib.cmsSaveProfileToMem(profile, out, ctypes.byref(size))
    lib.cmsCloseProfile(profile)
    return out.raw[:size.value]


SRGB_CURVE = (4, (2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045))
D65 = (0.3127, 0.3290)


def with_profile(jpeg, icc):
    """The JPEG with `icc` in one APP2 ICC_PROFILE segment after its SOI."""
    body = b"ICC_PROFILE\0\x01\x01" + icc
    return jpeg[:2] + b"\xff\xe2" + (len(body) + 2).to_bytes(2, "big") + body + jpeg[2:]


def colour_management(program, folder, jpegs, env, runs, steps, full):
    """What colour management costs the viewer: Display P3 JPEGs beside the same untagged, on an
    sRGB display and on an Adobe RGB one (TESSARY_DISPLAY_PROFILE), in interleaved rounds. The
    step (Space -> frame, neighbours decoded ahead) and the fitting of the drawn copy to the area,
    with its conversion, as the viewer reports it ("fit <fit ns> <convert ns> <convert CPU ns>")."""
    p3 = icc_profile("Display P3", D65, ((0.680, 0.320), (0.265, 0.690), (0.150, 0.060)), SRGB_CURVE)
    adobe = icc_profile("Adobe RGB (1998)", D65, ((0.64, 0.33), (0.21, 0.71), (0.15, 0.06)), (1, (563 / 256,)))
    displays = {}
    for name, icc in (("sRGB", icc_profile("sRGB")), ("Adobe RGB", adobe)):
        path = os.path.join(folder, name.replace(" ", "-") + ".icc")
        with open(path, "wb") as f:
            f.write(icc)
        displays[name] = path
    sets = {"untagged": [], "Display P3": []}
    for kind in sets:
        sub = os.path.join(folder, kind.replace(" ", "-"))
        os.makedirs(sub, exist_ok=True)
        for i, source in enumerate(jpegs[:steps + 2]):
            path = os.path.join(sub, "photo%02d.jpg" % i)
            data = open(source, "rb").read()
            with open(path, "wb") as f:
                f.write(data if kind == "untagged" else with_profile(data, p3))
            sets[kind].append(path)
    step, fit, convert, convert_cpu = {}, {}, {}, {}
    combos = [(k, d) for d in displays for k in sets]
    print("colour management: %d rounds of %d steps per pair, interleaved" % (runs, steps), flush=True)
    for _ in range(runs):
        for kind, display in combos:
            pictures = sets[kind]
            viewer, window = stepping_viewer(program, pictures[-1], dict(env, TESSARY_DISPLAY_PROFILE=displays[display]),
                                             full)
            position = len(pictures) - 1
            for _ in range(steps):
                position -= 1
                viewer.wait_preloaded(pictures[position])
                key(env, window, "space", viewer=viewer)
                pressed = int(viewer.wait_for("key ").split()[1])
                step.setdefault((kind, display), []).append(viewer.frame_after("load ok " + pictures[position]) - pressed)
            viewer.close()
            # Every fitting the viewer did: the neighbours' on the workers, refits on the window's.
            for line in viewer.fits:
                fit.setdefault((kind, display), []).append(line[0])
                convert.setdefault((kind, display), []).append(line[1])
                convert_cpu.setdefault((kind, display), []).append(line[2])
    for kind, display in combos:
        report("Space -> next (%s, %s display)" % (kind, display), step[(kind, display)], goal=50)
    for kind, display in combos:
        report("fit 24 MP to the area (%s, %s display)" % (kind, display), fit[(kind, display)])
        report("  its conversion", convert[(kind, display)], goal=1)
        report("  its conversion, the thread's CPU time", convert_cpu[(kind, display)], goal=1)


def cold_steps(program, jpegs, env, runs, full, decoder):
    """Nothing decoded ahead: resident memory with one picture shown, and steps from cold."""
    viewer, window = stepping_viewer(program, jpegs[-1], env, full)
    time.sleep(0.5)
    print("resident, one 24 MP picture shown, nothing decoded ahead: %.0f MB"
          % (viewer.resident_kib() / 1024), flush=True)
    position = len(jpegs) - 1
    first, whole = [], []
    for _ in range(runs):
        position -= 1
        key(env, window, "space", viewer=viewer)
        pressed = int(viewer.wait_for("key ").split()[1])
        first_frame, whole_frame = viewer.first_and_whole(jpegs[position])
        first.append(first_frame - pressed)
        whole.append(whole_frame - pressed)
    report("cold Space -> first look (in viewer)", first, decoder, 0.4)
    report("cold Space -> whole picture (in viewer)", whole, decoder, 1.3)
    viewer.close()


def animated_gif(path, frames=10, side=500):
    """A looping GIF of `frames` whole frames of `side` x `side`, 100 ms each, every frame a
    different noise so that each really is decoded and drawn."""
    from PIL import Image
    random.seed(7)
    images = []
    for i in range(frames):
        noise = Image.effect_noise((side, side), 60 + 10 * i).convert("L")
        images.append(Image.merge("RGB", [noise, noise.rotate(90), noise.rotate(180)]).quantize(64))
    images[0].save(path, save_all=True, append_images=images[1:], duration=100, loop=0)


def animation(program, folder, env, seconds=12):
    path = os.path.join(folder, "moving.gif")
    animated_gif(path)
    viewer = Viewer([program, path], env)
    viewer.wait_for("load ok " + path)
    viewer.wait_for("animation-frame ")
    time.sleep(1.0)  # past the start
    ticks = os.sysconf("SC_CLK_TCK")

    def cpu():
        with open("/proc/%d/stat" % viewer.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime

    times = []
    cpu_start, wall_start = cpu(), time.monotonic()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        line = viewer.wait_for("animation-frame ", 5)
        times.append(int(line.split()[2]))
    cpu_used, wall = cpu() - cpu_start, time.monotonic() - wall_start
    viewer.close()
    intervals = [(b - a) / 1e6 for a, b in zip(times, times[1:])]
    off = [abs(i - 100.0) for i in intervals]
    print("animation, 500 x 500 GIF at 10 frames a second: %d intervals, mean %.2f ms, median %.2f ms, "
          "%d more than 2 ms off, largest deviation %.2f ms" % (len(intervals), statistics.mean(intervals),
                                                              statistics.median(intervals),
                                                              sum(1 for o in off if o > 2.0), max(off)), flush=True)
    print("animation, viewer processor time while playing: %.1f %% of one core" % (100.0 * cpu_used / wall),
          flush=True)


def sandbox_startup(program, sample, jpeg, env, runs):
    samples = {}
    for _ in range(runs):
        for mode in ("off", "on"):
            mode_env = dict(env, TESSARY_SANDBOX=mode)
            viewer = Viewer([program, sample], mode_env)
            samples.setdefault(("sample", mode), []).append(viewer.frame_after("load ok") - viewer.started)
            viewer.close()
            viewer = Viewer([program, jpeg], mode_env)
            first, whole = viewer.first_and_whole(jpeg)
            samples.setdefault(("first", mode), []).append(first - viewer.started)
            samples.setdefault(("whole", mode), []).append(whole - viewer.started)
            viewer.close()
    for what, name in (("sample", "start -> first frame (400x300 PNG sample)"),
                       ("first", "start -> first look (24 MP JPEG)"), ("whole", "start -> whole picture (24 MP JPEG)")):
        report(name + ", sandbox off", samples[(what, "off")])
        report(name + ", sandbox on", samples[(what, "on")], ("sandbox off", statistics.median(samples[(what, "off")])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--leak-steps", type=int, default=200)
    parser.add_argument("--screen", default="1280x1024")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--zoom-only", action="store_true", help="only the zoom and pan figures")
    parser.add_argument("--colour-only", action="store_true", help="only the colour management figures")
    parser.add_argument("--animation-only", action="store_true", help="only the animation figures")
    parser.add_argument("--startup-only", action="store_true",
                        help="only start-up, with the decoding helper and without, alternating")
    parser.add_argument("--cold-only", action="store_true",
                        help="only the figures with nothing decoded ahead: resident memory, cold steps, zoom")
    args = parser.parse_args()
    program = os.path.join(args.build, "viewer", "tessary")
    if not os.access(program, os.X_OK):
        sys.exit("viewer_latency: %s not built" % program)
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "samples",
                          "tessary-sample.png")

    server, display = start_xvfb(args.screen)
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory",
               TESSARY_TRACE="1")
    env.pop("WAYLAND_DISPLAY", None)
    cold_env = dict(env, TESSARY_PRELOAD="0")
    try:
        with tempfile.TemporaryDirectory() as folder:
            if args.animation_only:
                print("load average %s" % " ".join("%.2f" % l for l in os.getloadavg()), flush=True)
                animation(program, folder, env)
                return
            count = 2 if args.startup_only else args.runs + 3 if args.cold_only else max(args.steps + args.runs + 5, 12)
            print("making %d JPEGs of %d x %d (%d distinct) ..." % (count, *JPEG_SIZE, DISTINCT_JPEGS), flush=True)
            jpegs = make_jpegs(folder, count)
            if args.zoom_only:
                zoom_and_pan(program, jpegs[0], cold_env, args.runs)
                return
            if args.startup_only:
                sandbox_startup(program, sample, jpegs[0], env, args.runs)
                return
            if args.colour_only:
                colour_management(program, folder, jpegs, env, args.runs, args.steps, args.full)
                return
            if args.cold_only:
                decoder = ("decoder", statistics.median(direct_decode_ns(jpegs[0], args.runs)))
                cold_steps(program, jpegs, cold_env, args.runs, args.full, decoder)
                zoom_and_pan(program, jpegs[0], cold_env, args.runs)
                return
            print("on %s, %s, load average %s" % (display, os.uname().machine,
                                                  " ".join("%.2f" % l for l in os.getloadavg())))

            samples = direct_decode_ns(jpegs[0], args.runs)
            decoder = ("decoder", statistics.median(samples))
            report("TurboJPEG decode into an existing buffer", samples)

            minimal_program = os.path.join(folder, "minimal-gtk")
            cflags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0"], capture_output=True,
                                    text=True, check=True).stdout.split()
            source = os.path.join(folder, "minimal.c")
            with open(source, "w") as f:
                f.write(MINIMAL_GTK)
            subprocess.run(["cc", "-O2", "-o", minimal_program, source] + cflags, check=True)
            samples = []
            for _ in range(args.runs):
                peer = Viewer([minimal_program, sample], env)
                samples.append(int(peer.wait_for("frame ").split()[1]) - peer.started)
                peer.close()
            minimal = ("minimal", statistics.median(samples))
            report("minimal GTK 3 program: start -> image drawn", samples)

            # --- Start-up ------------------------------------------------------------------
            samples = []
            for _ in range(args.runs):
                viewer = Viewer([program, sample], env)
                samples.append(viewer.frame_after("load ok") - viewer.started)
                viewer.close()
            report("start -> first frame (400x300 PNG sample)", samples, minimal, 1.5)
            first, whole = [], []
            for _ in range(args.runs):
                viewer = Viewer([program, jpegs[0]], cold_env)
                first_frame, whole_frame = viewer.first_and_whole(jpegs[0])
                first.append(first_frame - viewer.started)
                whole.append(whole_frame - viewer.started)
                viewer.close()
            report("start -> first look (24 MP JPEG)", first)
            report("start -> whole picture (24 MP JPEG)", whole)

            # --- Stepping in order, neighbours decoded ahead --------------------------------
            # Opened on the last JPEG: each Space goes one name back, towards the first.
            print("stepping %s on a %s screen" % ("in full screen" if args.full else "in the compact window",
                                                  args.screen), flush=True)
            viewer, window = stepping_viewer(program, jpegs[-1], env, args.full)
            position = len(jpegs) - 1  # the index the next step shows, plus one
            in_viewer, end_to_end = [], []
            for _ in range(args.steps):
                position -= 1
                target = jpegs[position]
                viewer.wait_preloaded(target)
                sent = key(env, window, "space", viewer=viewer)
                pressed = int(viewer.wait_for("key ").split()[1])
                frame = viewer.frame_after("load ok " + target)
                in_viewer.append(frame - pressed)
                end_to_end.append(frame - sent)
            report("Space -> next 24 MP JPEG (in viewer)", in_viewer, goal=50)
            report("Space -> next 24 MP JPEG (end to end)", end_to_end)

            back_in_viewer, back = [], []
            for _ in range(args.runs):
                # Next, then straight back to the picture just left (its neighbour still being
                # decoded ahead meanwhile).
                position -= 1
                viewer.wait_preloaded(jpegs[position])
                key(env, window, "space", viewer=viewer)
                viewer.frame_after("load ok " + jpegs[position])
                sent = key(env, window, "Left", viewer=viewer)
                pressed = int(viewer.wait_for("key ").split()[1])
                frame = viewer.frame_after("load ok " + jpegs[position + 1])
                back_in_viewer.append(frame - pressed)
                back.append(frame - sent)
                key(env, window, "space", viewer=viewer)
                viewer.wait_for("load ok " + jpegs[position])
            report("Left -> the picture just left (in viewer)", back_in_viewer, goal=50)
            report("Left -> the picture just left (end to end)", back)

            # Resident memory: one picture shown, both neighbours decoded.
            position -= 1
            viewer.wait_preloaded(jpegs[position])
            key(env, window, "space", viewer=viewer)
            viewer.wait_for("load ok " + jpegs[position])
            viewer.wait_preloaded(jpegs[position - 1])
            # The picture stepped onto is decoded whole after its neighbours.
            viewer.wait_for("whole " + jpegs[position], 30)
            time.sleep(0.5)
            before = viewer.resident_kib()
            print("resident, one 24 MP picture shown, two decoded ahead: %.0f MB" % (before / 1024), flush=True)
            # Many steps back and forth, each waited for; then the same position as before.
            forward = True
            low, high = 2, len(jpegs) - 2
            for _ in range(args.leak_steps):
                if position <= low:
                    forward = False
                elif position >= high:
                    forward = True
                position += -1 if forward else 1
                key(env, window, "space" if forward else "Left", viewer=viewer)
                viewer.wait_for(lambda l: l.startswith("done next") or l.startswith("done previous"), 30)
            time.sleep(1.5)
            after = viewer.resident_kib()
            print("resident after %d more steps: %.0f MB (growth %+.0f MB)"
                  % (args.leak_steps, after / 1024, (after - before) / 1024), flush=True)
            viewer.close()

            cold_steps(program, jpegs, cold_env, args.runs, args.full, decoder)

            # --- Ten Spaces within 0.4 s ------------------------------------------------------
            samples = []
            for _ in range(args.runs):
                viewer, window = stepping_viewer(program, jpegs[-1], env, args.full)
                viewer.wait_preloaded(jpegs[-2])
                key(env, window, *(["space"] * 10), delay=40)
                presses = [int(viewer.wait_for("key ").split()[1]) for _ in range(10)]
                samples.append(viewer.frame_after("load ok " + jpegs[-11]) - presses[-1])
                viewer.close()
            report("ten Spaces: last press -> last picture whole", samples, decoder, 1.2)

            zoom_and_pan(program, jpegs[0], cold_env, args.runs)
            colour_management(program, folder, jpegs, env, args.runs, args.steps, args.full)
            animation(program, folder, env)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
