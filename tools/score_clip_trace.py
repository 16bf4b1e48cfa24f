#!/usr/bin/python3
"""Scores the runner's trace of a tracking mode against a clip's true face boxes (make_small_face_clips.py).

usage: score_clip_trace.py TRACE BOXES.csv [--skip-ms 1000] [--fps 30]

TRACE is a runner trace (--trace FILE.csv) or the output of portrait_detect on the clip (its first box
per frame is the detector's). Over the frames from --skip-ms after the first on: the share with a
detector box (the face is tracked), the share whose box overlaps the true box (IoU >= 0.3), and, for a
runner trace, the share whose smoothed centre lies inside the true box. One line:
NAME frames tracked% overlapping% centre_inside% (- without a centre), then, when the clip has frames
without the face (make_small_face_clips.py --tail), how many of them have a detector box: boxed/empty.
"""
import argparse
import csv
import os
import sys


def iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("trace")
    ap.add_argument("boxes")
    ap.add_argument("--skip-ms", type=float, default=1000)
    ap.add_argument("--fps", type=float, default=30, help="frame rate of a portrait_detect output")
    a = ap.parse_args()
    with open(a.trace, newline="") as f:
        first = f.readline()
        f.seek(0)
        if first.startswith("frame,"):
            rows = list(csv.DictReader(f))
        else:  # portrait_detect lines: PATH#k N x0 y0 x1 y1 score ...
            rows = []
            for line in f:
                p = line.split()
                k = int(p[0].rsplit("#", 1)[1])
                r = {"frame": str(k), "host_ms": str(k * 1000.0 / a.fps), "width": "-", "smooth_x": ""}
                for i, c in enumerate(("box_x0", "box_y0", "box_x1", "box_y1")):
                    r[c] = p[2 + i] if int(p[1]) > 0 else ""
                rows.append(r)
    with open(a.boxes, newline="") as f:
        truth = {int(r["frame"]): [float(r[k]) for k in ("x0", "y0", "x1", "y1")] if r["x0"] != "" else None
                 for r in csv.DictReader(f)}
    if not rows:
        sys.exit("score_clip_trace: empty trace")
    start = float(rows[0]["host_ms"]) + a.skip_ms
    n = tracked = overlapping = inside = centred = 0
    empty = boxed = 0
    for r in rows:
        k = int(r["frame"])
        if float(r["host_ms"]) < start or k not in truth or r["width"] == "":
            continue
        t = truth[k]
        if t is None:
            empty += 1
            boxed += r["box_x0"] != ""
            continue
        n += 1
        if r["box_x0"] != "":
            tracked += 1
            box = [float(r[c]) for c in ("box_x0", "box_y0", "box_x1", "box_y1")]
            overlapping += iou(box, t) >= 0.3
        if r["smooth_x"] != "":
            centred += 1
            x = float(r["smooth_x"]) * float(r["width"])
            y = float(r["smooth_y"]) * float(r["height"])
            inside += t[0] <= x <= t[2] and t[1] <= y <= t[3]
    if n == 0:
        sys.exit("score_clip_trace: no frame after the skipped time")
    name = os.path.basename(a.boxes).replace(".boxes.csv", "")
    centre = f"{100 * inside / n:.1f}" if centred else "-"
    faceless = f" {boxed}/{empty}" if empty else ""
    print(f"{name} {n} {100 * tracked / n:.1f} {100 * overlapping / n:.1f} {centre}{faceless}")


if __name__ == "__main__":
    main()
