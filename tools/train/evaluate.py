"""Scores the network on the validation split the way the detector decodes it.

    /usr/bin/python3 tools/train/evaluate.py tools/train/checkpoint.pt [--half test|calibration|all]

Decoding as the detector does it: rows with objectness > threshold (0.55), score = objectness x class,
sorted, non-maximum suppression at 0.4 with +1 areas, boxes mapped to frame pixels and truncated to
integers (left/top clamped at 0). Scoring (bands, ignore rule, intervals, frames with <= 3 faces, recall at
fixed false-detection rates) is tools/train/detscore.py, shared with tools/score_detect.py.
"""
import argparse
import collections
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detscore  # noqa: E402
import facedata  # noqa: E402
import facenet  # noqa: E402

FLOOR = detscore.SWEEP[0]


def decode_rows(rows, threshold=0.55, nms=0.4, keep=None):
    """rows: 1008 x 16 (input pixels). Returns K x 5 (x0, y0, x1, y1, score), best first."""
    sel = rows[:, 4] > threshold
    r = rows[sel]
    if len(r) == 0:
        return np.zeros((0, 5), np.float32)
    boxes = np.stack([r[:, 0] - r[:, 2] * 0.5, r[:, 1] - r[:, 3] * 0.5, r[:, 0] + r[:, 2] * 0.5,
                      r[:, 1] + r[:, 3] * 0.5, r[:, 4] * r[:, 15]], 1).astype(np.float32)
    boxes = boxes[np.argsort(-boxes[:, 4], kind="stable")]
    out = []
    suppressed = np.zeros(len(boxes), bool)
    for i in range(len(boxes)):
        if suppressed[i]:
            continue
        out.append(boxes[i])
        if keep and len(out) == keep:
            break
        p = boxes[i]
        q = boxes[i + 1:]
        iw = np.clip(np.minimum(p[2], q[:, 2]) - np.maximum(p[0], q[:, 0]) + 1, 0, None)
        ih = np.clip(np.minimum(p[3], q[:, 3]) - np.maximum(p[1], q[:, 1]) + 1, 0, None)
        inter = iw * ih
        union = (p[2] - p[0] + 1) * (p[3] - p[1] + 1) + (q[:, 2] - q[:, 0] + 1) * (q[:, 3] - q[:, 1] + 1) - inter
        suppressed[i + 1:] |= inter / union > nms
    return np.array(out, np.float32).reshape(-1, 5)


def to_frame(dets, geometry):
    """Letterbox boxes to the detector's integer frame boxes (x0, y0, x1, y1, score)."""
    scale, pl, pt = geometry
    d = np.asarray(dets, np.float32).reshape(-1, 5).copy()
    if len(d) == 0:
        return np.zeros((0, 5))
    s = np.float32(scale)
    d[:, [0, 2]] = (d[:, [0, 2]] - np.float32(pl)) / s
    d[:, [1, 3]] = (d[:, [1, 3]] - np.float32(pt)) / s
    d[:, :4] = np.trunc(np.maximum(d[:, :4], 0))
    return d.astype(np.float64)


class Validation:
    """The letterboxed frames of one half of the validation split with their scoring records."""

    def __init__(self, root, half="calibration"):
        self.paths = detscore.half_paths(half)
        self.frames = detscore.frames_of(root, self.paths)
        self.pics, self.geometry = [], []
        for rel in self.paths:
            pic, geo = facedata.letterbox_rgb(facedata.imread_rgb(os.path.join(root, rel)))
            self.pics.append(pic)
            self.geometry.append(geo)

    def detections(self, rows, threshold):
        return [to_frame(decode_rows(r, threshold), g) for r, g in zip(rows, self.geometry)]


@torch.no_grad()
def run_rows(net, pics, batch=64):
    net.eval()
    out = []
    for i in range(0, len(pics), batch):
        x = torch.from_numpy(np.stack(pics[i:i + batch])).permute(0, 3, 1, 2).float() / 255.0
        out.append(net(x, deploy=True).numpy())
    return np.concatenate(out, 0)


def evaluate_net(net, val, threshold=0.55):
    """Short figures for training logs: recall and false detections at the threshold, per band, and the
    recall at the fixed false-detection rates ({rate: (recall, false per frame, threshold)})."""
    rows = run_rows(net, val.pics)
    s = detscore.score(val.frames, val.detections(rows, threshold))
    at = detscore.at_fp_rates(val.frames, val.detections(rows, FLOOR))
    bands = {b: round(s["hits"][b] / max(s["totals"][b], 1), 4) for b, _, _ in detscore.BANDS}
    return {"recall": s["recall"], "fp_per_image": s["fp_per_frame"], "bands": bands,
            "at_fp": {r: v[:3] for r, v in at.items()}}


def read_y4m(path):
    """Frames of an 8-bit 4:2:0 Y4M clip as (width, height, [I420 buffers])."""
    with open(path, "rb") as f:
        data = f.read()
    head_end = data.index(b"\n")
    fields = data[:head_end].split()
    w = int(next(x[1:] for x in fields if x.startswith(b"W")))
    h = int(next(x[1:] for x in fields if x.startswith(b"H")))
    size = w * h + 2 * (w // 2) * (h // 2)
    frames, pos = [], head_end + 1
    while pos < len(data):
        pos = data.index(b"\n", pos) + 1  # FRAME line
        frames.append(np.frombuffer(data, np.uint8, size, pos))
        pos += size
    return w, h, frames


def evaluate_clips(net, clips, threshold=0.55):
    """Share of frames of each clip in which at least one face is found."""
    out = {}
    for path in clips:
        w, h, frames = read_y4m(path)
        pics = [facedata.letterbox_i420(f, w, h)[0] for f in frames]
        rows = run_rows(net, pics)
        found = sum(len(decode_rows(r, threshold)) > 0 for r in rows)
        out[os.path.basename(path)] = (found, len(frames))
    return out


def load(path):
    net = facenet.FaceNet()
    ck = torch.load(path)
    net.load_state_dict(ck["ema"] if "ema" in ck else ck)
    return net.eval()


def key_figures(net, val, threshold):
    """{row name: (k, n) or float} of the README table."""
    rows = run_rows(net, val.pics)
    at_t, floor = val.detections(rows, threshold), val.detections(rows, FLOOR)
    few = detscore.few_faces(val.frames)
    ff = [val.frames[i] for i in few]
    out = collections.OrderedDict()

    def put(prefix, s):
        out[f"{prefix}: faces >= 10 px"] = (s["hits"]["all"], s["totals"]["all"])
        for b, _, _ in detscore.BANDS:
            out[f"{prefix}: {b} px"] = (s["hits"][b], s["totals"][b])
        out[f"{prefix}: false per frame"] = s["fp_per_frame"]

    put(f"all frames, threshold {threshold:g}", detscore.score(val.frames, at_t))
    put(f"<= 3 faces, 3 boxes, threshold {threshold:g}", detscore.score(ff, [at_t[i] for i in few], keep=3))
    for name, fr, d, keep in (("all frames", val.frames, floor, None), ("<= 3 faces", ff, [floor[i] for i in few], 3)):
        for r, (_, _, t, s) in detscore.at_fp_rates(fr, d, keep).items():
            put(f"{name}, <= {r:g} false per frame", s)
            out[f"{name}, <= {r:g} false per frame: score threshold"] = t
    return out


def markdown(columns):
    """columns: [(title, key_figures)] -> a markdown table with 95 % intervals."""
    names = list(columns[0][1])
    L = ["| | " + " | ".join(t for t, _ in columns) + " |", "|---" * (len(columns) + 1) + "|"]
    for name in names:
        cells = []
        for _, figs in columns:
            v = figs.get(name)
            if v is None:
                cells.append("-")
            elif isinstance(v, tuple):
                k, n = v
                lo, hi = detscore.wilson(k, n)
                cells.append(f"{100.0 * k / max(n, 1):.1f} % [{100 * lo:.1f}, {100 * hi:.1f}] ({k}/{n})")
            else:
                cells.append(f"{v:.3f}")
        L.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(L)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "..", "..", "..", "shared", "faces")))
    ap.add_argument("--threshold", type=float, default=0.55)
    ap.add_argument("--half", default="test", choices=["test", "calibration", "all"])
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--compare", default=None, help="print a markdown table of this checkpoint against the other")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    net = load(args.checkpoint)
    val = Validation(args.root, args.half)
    if args.compare:
        cols = [(os.path.basename(args.compare), key_figures(load(args.compare), val, args.threshold)),
                (os.path.basename(args.checkpoint), key_figures(net, val, args.threshold))]
        print(markdown(cols))
        return
    rows = run_rows(net, val.pics)
    lines, _, _ = detscore.report(val.frames, val.detections(rows, args.threshold), val.detections(rows, FLOOR),
                                  f"PyTorch {args.checkpoint} on the {args.half} half(s) of the validation split "
                                  f"({len(val.frames)} frames)", args.threshold)
    print("\n".join(lines))
    clips = sorted(os.path.join(args.root, "clips", c) for c in os.listdir(os.path.join(args.root, "clips"))
                   if c.endswith(".y4m"))
    for k, (found, n) in evaluate_clips(net, clips, args.threshold).items():
        print(f"clip {k}: face found in {found} of {n} frames ({found / n:.4f})")


if __name__ == "__main__":
    main()
