# Small textured frames for the tests that run zp_host over a plate: a checkerboard that moves a little
# each frame, with noise from a fixed seed, written as frames/plate.0001.ppm and on.
# textured_frames.py COUNT
import random
import sys

random.seed(7)
w, h = 96, 72
for f in range(1, int(sys.argv[1]) + 1):
    pixels = bytearray()
    for y in range(h):
        for x in range(w):
            v = ((x + 2 * f) // 6 + (y + f) // 6) % 2 * 160 + random.randint(0, 60)
            pixels += bytes([v, v, v])
    with open('frames/plate.%04d.ppm' % f, 'wb') as out:
        out.write(b'P6\n%d %d\n255\n' % (w, h) + bytes(pixels))
