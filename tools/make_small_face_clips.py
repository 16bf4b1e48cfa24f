#!/usr/bin/python3
"""Writes test clips with small faces: each webcam clip of ../shared/faces/clips, scaled and cut to a
window around its signer, pasted into a larger frame over a face-free picture of
../shared/faces/backgrounds, the window drifting a few pixels a frame. The clip plays forward and back
(ping-pong) to the length asked. Beside each clip, NAME.boxes.csv gives the true face box of every
frame in frame pixels (frame,x0,y0,x1,y1): the labelled boxes of the clip's frames (every third frame
is labelled in labels.txt), interpolated between labels, mapped through the scale and the paste.

usage: make_small_face_clips.py OUTDIR [--frames 90] [--tail 0] [--shared DIR] [--only NAME] [--png]

--tail N adds N frames of the background alone after the clip (their rows in NAME.boxes.csv have no
box), to see that a track ends when the face has gone.
--png writes the first frame as NAME.png (RGB, BT.601 limited range undone) instead of the clip.

Clips (face width in the 128 px letterbox of the whole frame, as the detector sees it):
  asl_hungry_1280x720   8 px     asl_thanks_960x540   10 px     asl_want_1280x720   12 px
"""
import argparse
import csv
import os
import sys

import numpy as np
from PIL import Image

# name, source clip, frame size, face width in the letterbox, background, drift (px per frame)
CLIPS = [
    ("asl_hungry_1280x720", "asl_hungry", (1280, 720), 8.0, "csun_hays80/balcony_interior_sun_bammhtthmkjntkqh.jpg", (3, 1)),
    ("asl_thanks_960x540", "asl_thanks", (960, 540), 10.0, "csun_hays80/barn_sun_btulbiaoilnxcseh.jpg", (-2, 1)),
    ("asl_want_1280x720", "asl_want", (1280, 720), 12.0, "curban100/img_001.jpg", (2, -1)),
]


def read_y4m(path):
    """Frames of an 8-bit 4:2:0 Y4M clip as (Y, U, V) uint8 arrays."""
    with open(path, "rb") as f:
        header = f.readline().split()
        w = int(next(t[1:] for t in header if t.startswith(b"W")))
        h = int(next(t[1:] for t in header if t.startswith(b"H")))
        cw, ch = (w + 1) // 2, (h + 1) // 2
        frames = []
        while f.readline():
            y = np.frombuffer(f.read(w * h), np.uint8).reshape(h, w)
            u = np.frombuffer(f.read(cw * ch), np.uint8).reshape(ch, cw)
            v = np.frombuffer(f.read(cw * ch), np.uint8).reshape(ch, cw)
            frames.append((y, u, v))
    return w, h, frames


def labelled_boxes(shared, clip, count):
    """The face box of every frame 0..count-1: labels of every third frame, interpolated (held at the ends)."""
    known = {}
    prefix = f"images/asl_gestures/{clip.split('_', 1)[1]}_"
    with open(os.path.join(shared, "faces", "labels.txt")) as f:
        for line in f:
            parts = line.split()
            if not parts[0].startswith(prefix) or int(parts[3]) < 1:
                continue
            known[int(parts[0][len(prefix):-4])] = [float(v) for v in parts[4:8]]
    if not known:
        sys.exit(f"make_small_face_clips: no labels for {clip}")
    keys = sorted(known)
    boxes = []
    for k in range(count):
        lo = max([j for j in keys if j <= k], default=keys[0])
        hi = min([j for j in keys if j >= k], default=keys[-1])
        t = 0.0 if hi == lo else (k - lo) / (hi - lo)
        boxes.append([(1 - t) * a + t * b for a, b in zip(known[lo], known[hi])])
    return boxes


def background_yuv(path, w, h):
    """The picture scaled to cover w x h (centre cut), as full-resolution limited-range Y, U, V floats."""
    img = Image.open(path).convert("RGB")
    s = max(w / img.width, h / img.height)
    img = img.resize((max(w, round(img.width * s)), max(h, round(img.height * s))), Image.BILINEAR)
    x0, y0 = (img.width - w) // 2, (img.height - h) // 2
    rgb = np.asarray(img.crop((x0, y0, x0 + w, y0 + h)), np.float64)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    return (16 + 0.257 * r + 0.504 * g + 0.098 * b, 128 - 0.148 * r - 0.291 * g + 0.439 * b,
            128 + 0.439 * r - 0.368 * g - 0.071 * b)


def scaled(plane, size):
    return np.asarray(Image.fromarray(plane).resize(size, Image.BILINEAR), np.float64)


def make_clip(a, name, clip, size, face_px, background, drift):
    fw, fh = size
    sw, sh, frames = read_y4m(os.path.join(a.shared, "faces", "clips", clip + ".y4m"))
    truth = labelled_boxes(a.shared, clip, len(frames))
    letterbox = min(128 / fw, 128 / fh)
    face_w = float(np.median([b[2] - b[0] for b in truth]))
    s = face_px / (face_w * letterbox)
    # The window of the scaled clip that is pasted: at most 55 % x 75 % of the frame, around the signer.
    cx = np.median([(b[0] + b[2]) / 2 for b in truth]) * s
    ww, wh = min(round(sw * s), int(fw * 0.55)), min(round(sh * s), int(fh * 0.75))
    wx = int(np.clip(cx - ww / 2, 0, round(sw * s) - ww))
    wy = 0
    back = background_yuv(os.path.join(a.shared, "faces", "backgrounds", background), fw, fh)
    order = list(range(len(frames))) + list(range(len(frames) - 2, 0, -1))  # ping-pong
    px, py = (fw - ww) // 2, (fh - wh) // 2
    vx, vy = drift
    out_path = os.devnull if a.png else os.path.join(a.outdir, name + ".y4m")
    with open(out_path, "wb") as out, open(os.path.join(a.outdir, name + ".boxes.csv"), "w", newline="") as gt:
        rows = csv.writer(gt)
        rows.writerow(["frame", "x0", "y0", "x1", "y1"])
        out.write(f"YUV4MPEG2 W{fw} H{fh} F30:1 Ip A1:1 C420jpeg\n".encode())
        if a.tail and not a.png:
            bg = [np.clip(np.rint(back[0]), 0, 255).astype(np.uint8)] + [
                np.clip(np.rint(c.reshape(fh // 2, 2, fw // 2, 2).mean(axis=(1, 3))), 0, 255).astype(np.uint8)
                for c in back[1:]]
            empty = b"FRAME\n" + b"".join(p.tobytes() for p in bg)
        for k in range(a.frames):
            j = order[k % len(order)]
            y, u, v = frames[j]
            full = (round(sw * s), round(sh * s))
            planes = [scaled(y, full), scaled(np.repeat(np.repeat(u, 2, 0), 2, 1)[:sh, :sw], full),
                      scaled(np.repeat(np.repeat(v, 2, 0), 2, 1)[:sh, :sw], full)]
            composite = []
            for p, bg in zip(planes, back):
                c = bg.copy()
                c[py:py + wh, px:px + ww] = p[wy:wy + wh, wx:wx + ww]
                composite.append(c)
            yy = np.clip(np.rint(composite[0]), 0, 255).astype(np.uint8)
            sub = [np.clip(np.rint(c.reshape(fh // 2, 2, fw // 2, 2).mean(axis=(1, 3))), 0, 255).astype(np.uint8)
                   for c in composite[1:]]
            out.write(b"FRAME\n" + yy.tobytes() + sub[0].tobytes() + sub[1].tobytes())
            if a.png and k == 0:
                y_ = (composite[0] - 16) * 255 / 219
                u_, v_ = ((c - 128) * 255 / 224 for c in composite[1:])
                rgb = np.stack([y_ + 1.402 * v_, y_ - 0.344136 * u_ - 0.714136 * v_, y_ + 1.772 * u_], axis=-1)
                Image.fromarray(np.clip(np.rint(rgb), 0, 255).astype(np.uint8)).save(
                    os.path.join(a.outdir, name + ".png"))
            b = truth[j]
            rows.writerow([k] + [round(v_, 1) for v_ in (b[0] * s - wx + px, b[1] * s - wy + py,
                                                         b[2] * s - wx + px, b[3] * s - wy + py)])
            # Drift, turning back at the frame's edges.
            if not 0 <= px + vx <= fw - ww:
                vx = -vx
            if not 0 <= py + vy <= fh - wh:
                vy = -vy
            px, py = px + vx, py + vy
        for k in range(a.frames, a.frames + (0 if a.png else a.tail)):
            out.write(empty)
            rows.writerow([k, "", "", "", ""])
    if a.png:
        out_path = os.path.join(a.outdir, name + ".png")
    tail = f" + {a.tail} without the face" if a.tail and not a.png else ""
    print(f"{out_path}: {a.frames} frames{tail} {fw}x{fh}, clip scaled {s:.3f}, face {face_w * s:.0f} px "
          f"({face_w * s * letterbox:.1f} px in the letterbox)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("--frames", type=int, default=90)
    ap.add_argument("--tail", type=int, default=0, help="frames of the background alone after the clip")
    ap.add_argument("--shared", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared"))
    ap.add_argument("--only", help="make only the clip of this name")
    ap.add_argument("--png", action="store_true", help="write the first frame as NAME.png instead of the clip")
    a = ap.parse_args()
    if a.frames < 1:
        sys.exit("make_small_face_clips: --frames must be at least 1")
    if a.tail < 0:
        sys.exit("make_small_face_clips: --tail must be at least 0")
    if not os.path.isdir(os.path.join(a.shared, "faces", "clips")):
        sys.exit(f"make_small_face_clips: no faces/clips under {a.shared}")
    os.makedirs(a.outdir, exist_ok=True)
    chosen = [c for c in CLIPS if a.only in (None, c[0])]
    if not chosen:
        sys.exit(f"make_small_face_clips: no clip named {a.only}")
    for c in chosen:
        make_clip(a, *c)


if __name__ == "__main__":
    main()
