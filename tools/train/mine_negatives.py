"""Finds the network's false detections on the training frames, for training to revisit them.

    /usr/bin/python3 tools/train/mine_negatives.py CHECKPOINT OUT.txt [--threshold 0.3]

Each training image and background is seen whole and through four overlapping windows of 0.6 of its size
(the detector sees call frames at many scales). A detection counts when it lies less than a tenth inside
every labelled face or ignore region widened to 1.5 times its size (boxes offset from a face are left to the
objectness target) and the image holds at most 8 labelled faces and ignore regions (crowd photos are
labelled only in part, so what looks false there is often an unlabelled face). OUT.txt gets one line per false detection:
"path x0 y0 x1 y1 score" in pixels of the image, highest score first within an image. train.py --mined
reads it: real frames are then cut, with probability --mined-share, around one of these boxes.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detscore  # noqa: E402
import facedata  # noqa: E402
from evaluate import decode_rows, load, run_rows  # noqa: E402

WINDOWS = [(0.0, 0.0, 1.0, 1.0)] + [(x, y, 0.6, 0.6) for y in (0.0, 0.4) for x in (0.0, 0.4)]


CROWD = 8


def false_boxes(dets, faces, ignores):
    """Rows of dets (frame px, x0 y0 x1 y1 score) away from every face and ignore region."""
    regions = []
    for b in list(faces[:, :4]) + list(ignores[:, :4]):
        cx, cy = (b[0] + b[2]) / 2, (b[1] + b[3]) / 2
        rw, rh = (b[2] - b[0]) * 0.75, (b[3] - b[1]) * 0.75
        regions.append((cx - rw, cy - rh, cx + rw, cy + rh))
    return [d for d in dets if all(facedata.covered(d, g) < 0.1 for g in regions)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("out")
    ap.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "..", "..", "..", "shared", "faces")))
    ap.add_argument("--threshold", type=float, default=0.3)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    net = load(args.checkpoint)
    labels = facedata.read_labels(args.root)
    images = [p for p in facedata.read_split(args.root, "train.txt")
              if p.startswith(("images/", "backgrounds/")) and
              len(labels[p][2]) + len(labels[p][3]) <= CROWD]
    lines, frames_with = [], 0
    for rel in images:
        img = facedata.imread_rgb(os.path.join(args.root, rel))
        h, w = img.shape[:2]
        _, _, faces, ign = labels[rel]
        pics, geos, offs = [], [], []
        for fx, fy, fw, fh in WINDOWS:
            x0, y0 = int(fx * w), int(fy * h)
            x1, y1 = min(w, x0 + max(16, int(fw * w))), min(h, y0 + max(16, int(fh * h)))
            pic, geo = facedata.letterbox_rgb(np.ascontiguousarray(img[y0:y1, x0:x1]))
            pics.append(pic)
            geos.append(geo)
            offs.append((x0, y0))
        found = []
        for rows, (scale, pl, pt), (ox, oy) in zip(run_rows(net, pics), geos, offs):
            d = decode_rows(rows, args.threshold)
            if len(d) == 0:
                continue
            d = d.astype(np.float64)
            d[:, [0, 2]] = (d[:, [0, 2]] - pl) / scale + ox
            d[:, [1, 3]] = (d[:, [1, 3]] - pt) / scale + oy
            found.extend(false_boxes(d, faces, ign))
        # One line per place: boxes of the same place seen through several windows collapse to the best one.
        found.sort(key=lambda d: -d[4])
        kept = []
        for d in found:
            if all(detscore.iou_matrix(d[None, :4], k[None, :4])[0, 0] < 0.5 for k in kept):
                kept.append(d)
        frames_with += bool(kept)
        for d in kept:
            x0, y0 = max(0.0, d[0]), max(0.0, d[1])
            x1, y1 = min(float(w), d[2]), min(float(h), d[3])
            if x1 - x0 >= 2 and y1 - y0 >= 2:
                lines.append(f"{rel} {x0:.1f} {y0:.1f} {x1:.1f} {y1:.1f} {d[4]:.4f}")
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + ("\n" if lines else ""))
    print(f"{len(lines)} false detections at >= {args.threshold:g} in {frames_with} of {len(images)} training frames")


if __name__ == "__main__":
    main()
