#!/usr/bin/python3
"""Writes a contact sheet (PNG) of evenly spaced frames of an 8-bit 4:2:0 Y4M clip.

usage: contact_sheet.py INPUT.y4m OUTPUT.png [--frames 8] [--columns 4] [--thumb 320]
"""
import argparse
import sys

import numpy as np
from PIL import Image, ImageDraw


def read_y4m(path):
    with open(path, "rb") as f:
        header = f.readline().decode("ascii", "replace").split()
        if not header or header[0] != "YUV4MPEG2":
            sys.exit(f"contact_sheet: {path} is not a Y4M clip")
        fields = {t[0]: t[1:] for t in header[1:]}
        w, h = int(fields["W"]), int(fields["H"])
        size = w * h * 3 // 2
        frames = []
        while f.readline():
            buf = f.read(size)
            if len(buf) < size:
                break
            frames.append(np.frombuffer(buf, np.uint8))
    return w, h, frames


def to_rgb(buf, w, h):
    y = buf[: w * h].reshape(h, w).astype(np.float64)
    u = buf[w * h: w * h * 5 // 4].reshape(h // 2, w // 2).astype(np.float64)
    v = buf[w * h * 5 // 4:].reshape(h // 2, w // 2).astype(np.float64)
    u = u.repeat(2, 0).repeat(2, 1) - 128
    v = v.repeat(2, 0).repeat(2, 1) - 128
    c = 1.164 * (y - 16)
    rgb = np.stack([c + 1.596 * v, c - 0.392 * u - 0.813 * v, c + 2.017 * u], axis=-1)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--frames", type=int, default=8)
    ap.add_argument("--columns", type=int, default=4)
    ap.add_argument("--thumb", type=int, default=320)
    ap.add_argument("--title", default="")
    a = ap.parse_args()
    w, h, frames = read_y4m(a.input)
    if not frames:
        sys.exit(f"contact_sheet: {a.input} has no frames")
    n = min(a.frames, len(frames))
    picks = [round(i * (len(frames) - 1) / max(n - 1, 1)) for i in range(n)]
    tw, th = a.thumb, round(a.thumb * h / w)
    cols = min(a.columns, n)
    rows = (n + cols - 1) // cols
    top = 24 if a.title else 0
    sheet = Image.new("RGB", (cols * tw, top + rows * (th + 16)), (24, 24, 24))
    draw = ImageDraw.Draw(sheet)
    if a.title:
        draw.text((6, 6), a.title, fill=(230, 230, 230))
    for i, k in enumerate(picks):
        img = Image.fromarray(to_rgb(frames[k], w, h)).resize((tw, th), Image.BILINEAR)
        x, y = (i % cols) * tw, top + (i // cols) * (th + 16)
        sheet.paste(img, (x, y))
        draw.text((x + 4, y + th + 2), f"frame {k}", fill=(200, 200, 200))
    sheet.save(a.output)
    print(a.output)


if __name__ == "__main__":
    main()
