#!/usr/bin/python3
"""Scores portrait_detect on the validation images of the face data set.

    /usr/bin/python3 tools/score_detect.py [--tool build/native/host/portrait_detect] [--data ../shared/faces]
                                           [--threshold 0.55] [--max 50] [--ignore-rule iou|inside]
    /usr/bin/python3 tools/score_detect.py --clips [--data ../shared/faces]

Runs the tool on every image of val.txt that labels.txt describes (faces and backgrounds; the crops
have no full-frame labels) and prints:

- recall: labelled faces at least 10 px wide in the 128 x 128 letterbox (face width times
  min(128 / w, 128 / h)) that some detection overlaps with IoU >= 0.5, per size band (10-20, 20-40,
  >= 40 px) and per source folder;
- false detections per image: detections that overlap no labelled face of any size with IoU >= 0.5
  and no ignore box. A detection is excused by an ignore box when its IoU with it is >= 0.5
  (--ignore-rule iou, the default) or when more than half of the detection lies inside it
  (--ignore-rule inside).

With --clips it runs the tool on the webcam clips (clips/*.y4m, one detector per clip, the filter's
three-box cap) instead and prints, per clip, the frames in which a face was found and how often the
portrait centre the filter smooths from the first box (a fifth of the way per frame, clamped into
[0.2, 0.8], drifting to the anchor (0.5, 0.35) without a box) lies inside that box once settled (from
the tenth frame on). Target: a face in at least 99% of the frames, the centre always inside.

Exit status 0 when the tool ran on every image (with --clips: and the targets are met), 1 otherwise.
"""
import argparse
import collections
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BANDS = [("10-20", 10, 20), ("20-40", 20, 40), (">=40", 40, float("inf"))]


def read_boxes(path):
    """path -> (w, h, [box...]) from labels.txt / ignore.txt."""
    table = {}
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) < 4:
                continue
            w, h, n = float(p[1]), float(p[2]), int(p[3])
            boxes = []
            for k in range(n):
                v = p[4 + 15 * k: 4 + 15 * k + 4]
                boxes.append(tuple(float(x) for x in v))
            table[p[0]] = (w, h, boxes)
    return table


def iou(a, b):
    iw = min(a[2], b[2]) - max(a[0], b[0])
    ih = min(a[3], b[3]) - max(a[1], b[1])
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def inside_fraction(det, box):
    iw = min(det[2], box[2]) - max(det[0], box[0])
    ih = min(det[3], box[3]) - max(det[1], box[1])
    area = (det[2] - det[0]) * (det[3] - det[1])
    if iw <= 0 or ih <= 0 or area <= 0:
        return 0.0
    return iw * ih / area


def source_of(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def run_tool(tool, data, paths, threshold, max_boxes):
    """Detections per relative path, and the paths the tool could not read."""
    found, failed = {}, []
    chunk = 200
    for i in range(0, len(paths), chunk):
        part = paths[i:i + chunk]
        cmd = [tool, "--threshold", str(threshold), "--max", str(max_boxes)] + [os.path.join(data, p) for p in part]
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in res.stdout.splitlines():
            p = line.split()
            if len(p) < 2:
                continue
            rel = os.path.relpath(p[0], data)
            n = int(p[1])
            dets = []
            for k in range(n):
                x0, y0, x1, y1, s = p[2 + 5 * k: 7 + 5 * k]
                dets.append((float(x0), float(y0), float(x1), float(y1), float(s)))
            found[rel] = dets
        for line in res.stderr.splitlines():
            if line.startswith("portrait_detect: "):
                failed.append(line)
    return found, failed


def score_clips(args):
    clips = sorted(f for f in os.listdir(os.path.join(args.data, "clips")) if f.endswith(".y4m"))
    paths = [os.path.join(args.data, "clips", f) for f in clips]
    res = subprocess.run([args.tool, "--threshold", str(args.threshold)] + paths, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    ok = res.returncode == 0
    per_clip = collections.OrderedDict((p, []) for p in paths)
    for line in res.stdout.splitlines():
        p = line.split()
        path, _, frame = p[0].rpartition("#")
        n = int(p[1])
        per_clip.setdefault(path, []).append([int(v) for v in p[2:6]] if n else None)
    sizes = {}
    for path in paths:
        with open(path, "rb") as f:
            head = f.readline().split()
        sizes[path] = (int(next(t for t in head if t.startswith(b"W"))[1:]), int(next(t for t in head if t.startswith(b"H"))[1:]))
    print("portrait_detect on the webcam clips (threshold %g, at most 3 boxes)" % args.threshold)
    for path, boxes in per_clip.items():
        w, h = sizes[path]
        sx, sy = 0.5, 0.4
        found = sum(b is not None for b in boxes)
        settled = inside = 0
        for k, b in enumerate(boxes):
            vx, vy = 0.5, 0.35
            if b is not None:
                vx, vy = ((b[0] + b[2]) // 2) / w, ((b[1] + b[3]) // 2) / h
            sx = sx * 0.8 + min(max(vx, 0.2), 0.8) * 0.2
            sy = sy * 0.8 + min(max(vy, 0.2), 0.8) * 0.2
            if b is None or k < 10:
                continue
            settled += 1
            inside += b[0] <= sx * w <= b[2] and b[1] <= sy * h <= b[3]
        pct = 100.0 * found / max(len(boxes), 1)
        print("  %-16s face in %d of %d frames (%.1f%%), settled centre inside the box in %d of %d"
              % (os.path.basename(path), found, len(boxes), pct, inside, settled))
        ok = ok and pct >= 99.0 and inside == settled
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "native", "host", "portrait_detect"))
    ap.add_argument("--data", default=os.path.join(os.path.dirname(ROOT), "shared", "faces"))
    ap.add_argument("--threshold", type=float, default=0.55)
    ap.add_argument("--max", type=int, default=50)
    ap.add_argument("--ignore-rule", choices=["iou", "inside"], default="iou")
    ap.add_argument("--min-width", type=float, default=10.0, help="smallest counted face in letterbox pixels")
    ap.add_argument("--clips", action="store_true", help="score the webcam clips instead")
    args = ap.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit("score_detect: no tool at %s (build it first)" % args.tool)
    if args.clips:
        return score_clips(args)

    labels = read_boxes(os.path.join(args.data, "labels.txt"))
    ignores = read_boxes(os.path.join(args.data, "ignore.txt"))
    with open(os.path.join(args.data, "val.txt")) as f:
        val = [line.strip() for line in f if line.strip()]
    paths = [p for p in val if p in labels]
    found, failed = run_tool(args.tool, args.data, paths, args.threshold, args.max)

    hits = collections.Counter()
    totals = collections.Counter()
    false_by_source = collections.Counter()
    images_by_source = collections.Counter()
    false_total = 0
    for p in paths:
        w, h, faces = labels[p]
        ignore = ignores.get(p, (w, h, []))[2]
        dets = found.get(p, [])
        src = source_of(p)
        images_by_source[src] += 1
        scale = min(128.0 / w, 128.0 / h)
        for face in faces:
            width = (face[2] - face[0]) * scale
            if width < args.min_width:
                continue
            band = next(name for name, lo, hi in BANDS if lo <= width < hi)
            hit = any(iou(d, face) >= 0.5 for d in dets)
            for key in (("all", "all"), ("band", band), ("source", src)):
                totals[key] += 1
                hits[key] += hit
        for d in dets:
            if any(iou(d, face) >= 0.5 for face in faces):
                continue
            if args.ignore_rule == "iou":
                excused = any(iou(d, box) >= 0.5 for box in ignore)
            else:
                excused = any(inside_fraction(d, box) > 0.5 for box in ignore)
            if excused:
                continue
            false_total += 1
            false_by_source[src] += 1

    def recall(key):
        return "%6.1f%% (%d/%d)" % (100.0 * hits[key] / totals[key], hits[key], totals[key]) if totals[key] else "     -"

    print("portrait_detect on %d validation images (threshold %g, --max %d, ignore rule %s)"
          % (len(paths), args.threshold, args.max, args.ignore_rule))
    print("recall of faces >= %g px in the 128 px letterbox, IoU >= 0.5: %s" % (args.min_width, recall(("all", "all"))))
    for name, _, _ in BANDS:
        print("  band %-6s %s" % (name, recall(("band", name))))
    print("false detections per image: %.3f (%d in %d images)"
          % (false_total / max(len(paths), 1), false_total, len(paths)))
    print("per source: recall, false detections per image")
    for src in sorted(images_by_source):
        print("  %-28s %-22s %.3f" % (src, recall(("source", src)), false_by_source[src] / images_by_source[src]))
    for line in failed:
        print(line, file=sys.stderr)
    missing = [p for p in paths if p not in found]
    if missing:
        print("score_detect: %d images gave no result line" % len(missing), file=sys.stderr)
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main())
