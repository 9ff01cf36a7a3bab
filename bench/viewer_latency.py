#!/usr/bin/python3
"""Viewer latency, measured on a private Xvfb with the real `tessary`:

  start -> first frame   from just before the process is started to the first frame the
                         viewer draws with the picture in it
  Space  -> next picture from the Space key to the next 24-megapixel JPEG drawn, both as the
                         viewer sees it (its key handler to its frame) and end to end (from
                         just before xdotool sends the key)

The viewer reports with TESSARY_TRACE=1: "key <ns> space" when its key handler starts and
"frame <ns> WxH" when it has painted the picture area, both CLOCK_MONOTONIC, the clock of
Python's time.monotonic_ns().

usage: bench/viewer_latency.py [BUILD_DIR] [--runs N]      (BUILD_DIR default: build/release)
Needs Xvfb, xdotool and Pillow (python3-pil), all installed by scripts/setup.
"""
import argparse
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image, ImageFilter

JPEG_SIZE = (6000, 4000)  # 24 megapixels


def make_jpegs(folder, count):
    """Photo-like 24 MP JPEGs: smooth colour fields with grain, so that the entropy decoder
    has real work to do (a flat picture would decode unrealistically fast)."""
    paths = []
    for i in range(count):
        small = Image.new("RGB", (60, 40))
        small.putdata([((x * 4 + i * 40) % 256, (y * 6 + i * 25) % 256, (x * y + i * 60) % 256)
                       for y in range(40) for x in range(60)])
        base = small.resize(JPEG_SIZE, Image.BICUBIC).filter(ImageFilter.GaussianBlur(3))
        grain = Image.effect_noise(JPEG_SIZE, 24).convert("RGB")
        picture = Image.blend(base, grain, 0.18)
        path = os.path.join(folder, "photo%02d.jpg" % i)
        picture.save(path, quality=90)
        paths.append(path)
    return paths


class Viewer:
    def __init__(self, program, picture, env):
        self.started = time.monotonic_ns()
        self.process = subprocess.Popen([program, picture], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix, timeout=60):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no '%s' from the viewer" % prefix)
            line = self.lines.get(timeout=left)
            if line.startswith(prefix):
                return line

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()


def start_xvfb():
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    number = server.stdout.readline().strip()
    if not number:
        server.kill()
        sys.exit("viewer_latency: Xvfb did not start")
    return server, ":" + number


def ms(ns):
    return ns / 1e6


def report(name, samples):
    samples = sorted(ms(s) for s in samples)
    print("%-44s median %8.1f ms   min %8.1f   max %8.1f   (n=%d)"
          % (name, statistics.median(samples), samples[0], samples[-1], len(samples)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    program = os.path.join(args.build, "viewer", "tessary")
    if not os.access(program, os.X_OK):
        sys.exit("viewer_latency: %s not built" % program)
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "samples",
                          "tessary-sample.png")

    server, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory",
               TESSARY_TRACE="1")
    env.pop("WAYLAND_DISPLAY", None)
    try:
        with tempfile.TemporaryDirectory() as folder:
            print("making %d JPEGs of %d x %d ..." % (args.runs + 1, *JPEG_SIZE), flush=True)
            jpegs = make_jpegs(folder, args.runs + 1)
            print("on %s, %s" % (display, os.uname().machine))

            for name, picture in (("start -> first frame (400x300 PNG sample)", sample),
                                  ("start -> first frame (24 MP JPEG)", jpegs[0])):
                samples = []
                for _ in range(args.runs):
                    viewer = Viewer(program, picture, env)
                    frame = viewer.wait_for("frame ")
                    samples.append(int(frame.split()[1]) - viewer.started)
                    viewer.close()
                report(name, samples)

            # The folder list starts on its empty entry: each Space goes one name back, from the
            # last JPEG to the first, every one a 24 MP picture not shown before.
            viewer = Viewer(program, jpegs[0], env)
            window = viewer.wait_for("mapped ").split()[1]
            viewer.wait_for("frame ")
            in_viewer, end_to_end = [], []
            for _ in range(args.runs):
                subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
                sent = time.monotonic_ns()
                subprocess.run(["xdotool", "key", "space"], env=env, check=True)
                key = int(viewer.wait_for("key ").split()[1])
                loaded = viewer.wait_for("load ")
                if not loaded.startswith("load ok"):
                    sys.exit("viewer_latency: " + loaded)
                frame = int(viewer.wait_for("frame ").split()[1])
                in_viewer.append(frame - key)
                end_to_end.append(frame - sent)
            viewer.close()
            report("Space -> next 24 MP JPEG drawn (in viewer)", in_viewer)
            report("Space -> next 24 MP JPEG drawn (end to end)", end_to_end)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
