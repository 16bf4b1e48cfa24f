"""Scores portrait_detect on the validation images of the face data set.

    /usr/bin/python3 tools/score_detect.py [--tool build/native/host/portrait_detect] [--data ../shared/faces]
                                           [--half test|calibration|all] [--threshold 0.55] [--max 50]
    /usr/bin/python3 tools/score_detect.py --clips [--data ../shared/faces]

Runs the tool on the frames of one half of the validation split (tools/train/val_halves.txt; faces and
backgrounds, the crops have no full-frame labels) once at the threshold and once at the sweep's floor, and
prints the figures of tools/train/detscore.py, the scoring that tools/train/evaluate.py uses for PyTorch:
recall of faces >= 10 px in the 128 x 128 letterbox per size band and per source with 95 % Wilson
intervals, false detections per frame, the same for frames with at most 3 faces on the 3 best boxes, and
the recall at 0.1, 0.05 and 0.02 false detections per frame.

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
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))
import detscore  # noqa: E402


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
    ap.add_argument("--half", default="test", choices=["test", "calibration", "all"])
    ap.add_argument("--threshold", type=float, default=0.55)
    ap.add_argument("--max", type=int, default=50)
    ap.add_argument("--clips", action="store_true", help="score the webcam clips instead")
    args = ap.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit("score_detect: no tool at %s (build it first)" % args.tool)
    if args.clips:
        return score_clips(args)

    paths = detscore.half_paths(args.half)
    frames = detscore.frames_of(args.data, paths)
    found, failed = run_tool(args.tool, args.data, paths, args.threshold, args.max)
    floor, failed2 = run_tool(args.tool, args.data, paths, detscore.SWEEP[0], args.max)
    lines, _, _ = detscore.report(frames, [found.get(p, []) for p in paths], [floor.get(p, []) for p in paths],
                                  "portrait_detect on the %s half(s) of the validation split (%d frames, --max %d)"
                                  % (args.half, len(paths), args.max), args.threshold)
    print("\n".join(lines))
    for line in failed + failed2:
        print(line, file=sys.stderr)
    missing = [p for p in paths if p not in found or p not in floor]
    if missing:
        print("score_detect: %d images gave no result line" % len(missing), file=sys.stderr)
    return 1 if failed or failed2 or missing else 0


if __name__ == "__main__":
    sys.exit(main())
