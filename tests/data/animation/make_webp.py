#!/usr/bin/python3
# Writes moving.webp: a lossless animated WebP of 16 x 8 pixels, four frames, played three times.
#   frame 0, 100 ms: red
#   frame 1, 200 ms: red with a green 8 x 8 square at the left (the encoder stores only the square)
#   frame 2,  50 ms: blue
#   frame 3, 300 ms: blue top half, transparent bottom half
from PIL import Image

W, H = 16, 8
RED, GREEN, BLUE, CLEAR = (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (0, 0, 0, 0)
frames = []
f = Image.new("RGBA", (W, H), RED); frames.append(f)
f = Image.new("RGBA", (W, H), RED); f.paste(GREEN, (0, 0, 8, 8)); frames.append(f)
f = Image.new("RGBA", (W, H), BLUE); frames.append(f)
f = Image.new("RGBA", (W, H), BLUE); f.paste(CLEAR, (0, 4, W, H)); frames.append(f)
frames[0].save("moving.webp", save_all=True, append_images=frames[1:], duration=[100, 200, 50, 300],
               loop=3, lossless=True, minimize_size=True)

# three-colours.webp: 100 x 50, the end-to-end tests' red, green and blue for 300 ms each, for ever.
colours = [(220, 30, 40), (30, 180, 60), (40, 70, 210)]
frames = [Image.new("RGB", (100, 50), c) for c in colours]
frames[0].save("three-colours.webp", save_all=True, append_images=frames[1:], duration=300, loop=0, lossless=True)
