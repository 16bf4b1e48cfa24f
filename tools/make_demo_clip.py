#!/usr/bin/python3
"""Writes the demo clip: the astronaut portrait shipped with scikit-image (public domain, NASA),
filmed as by a hand-held camera (slow drift, small shake, slight zoom), as 8-bit 4:2:0 Y4M. The
framing keeps the whole head in the picture with some headroom above it while the camera moves, so the
face-following modes have a face to follow in every frame.

usage: make_demo_clip.py OUTPUT.y4m [--width 640] [--height 360] [--frames 150] [--fps 30]
"""
import argparse
import sys

import numpy as np
from skimage import data
from skimage.transform import resize


def rgb_to_i420(rgb):
    """BT.601 limited-range I420 planes of an even-sized RGB picture (uint8)."""
    f = rgb.astype(np.float64)
    r, g, b = f[..., 0], f[..., 1], f[..., 2]
    y = 16 + 0.257 * r + 0.504 * g + 0.098 * b
    u = 128 - 0.148 * r - 0.291 * g + 0.439 * b
    v = 128 + 0.439 * r - 0.368 * g - 0.071 * b
    sub = lambda p: p.reshape(p.shape[0] // 2, 2, p.shape[1] // 2, 2).mean(axis=(1, 3))
    planes = [y, sub(u), sub(v)]
    return [np.clip(np.rint(p), 0, 255).astype(np.uint8) for p in planes]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=360)
    ap.add_argument("--frames", type=int, default=150)
    ap.add_argument("--fps", type=int, default=30)
    a = ap.parse_args()
    if a.width % 2 or a.height % 2 or a.width <= 0 or a.height <= 0:
        sys.exit("make_demo_clip: width and height must be positive and even")

    photo = data.astronaut()  # 512 x 512 RGB, the hair starts about 15 rows from the top
    # Headroom: extend the plain backdrop above the picture (its top rows repeated, then softened).
    pad = 48
    top = np.repeat(photo[:1].astype(np.float64), pad, axis=0)
    top = (top + np.roll(top, 3, axis=1) + np.roll(top, -3, axis=1)) / 3
    photo = np.concatenate([top.astype(np.uint8), photo], axis=0)
    ph, pw = photo.shape[:2]
    aspect = a.width / a.height
    rng = np.random.default_rng(7)
    shake = rng.normal(0.0, 1.0, size=(a.frames + 8, 2))
    kernel = np.ones(8) / 8.0
    shake = np.stack([np.convolve(shake[:, i], kernel, mode="valid")[: a.frames] for i in range(2)], axis=1)

    with open(a.output, "wb") as out:
        out.write(f"YUV4MPEG2 W{a.width} H{a.height} F{a.fps}:1 Ip A1:1 C420jpeg\n".encode())
        for k in range(a.frames):
            s = k / max(a.frames - 1, 1)
            zoom = 1.0 + 0.06 * np.sin(np.pi * s)             # slow push towards the face and back
            cw = pw * 0.92 / zoom
            ch = cw / aspect
            cx = pw * 0.5 + 18 * np.sin(2 * np.pi * s) + 4 * shake[k, 0]
            cy = ph * 0.28 + 6 * np.sin(2 * np.pi * s * 0.7) + 3 * shake[k, 1]
            x0 = int(np.clip(cx - cw / 2, 0, pw - cw))
            y0 = int(np.clip(cy - ch / 2, 0, ph - ch))
            crop = photo[y0:y0 + int(ch), x0:x0 + int(cw)]
            frame = resize(crop, (a.height, a.width), order=1, anti_aliasing=True, preserve_range=True)
            out.write(b"FRAME\n")
            for plane in rgb_to_i420(frame):
                out.write(plane.tobytes())
    print(a.output)


if __name__ == "__main__":
    main()
