"""The one scoring definition of the face detector, used by tools/score_detect.py (engine) and
tools/train/evaluate.py (PyTorch).

Everything is in frame pixels, on the detector's integer boxes (corners truncated, left/top clamped at 0).
- IoU: plain area ratio, no +1.
- A labelled face counts when it is at least 10 px wide in the 128 x 128 letterbox (width x scale), in
  bands 10-20, 20-40 and >= 40 px. It is found when some detection has IoU >= 0.5 with it.
- A detection is false when its IoU is below 0.5 with every labelled face (of any size) and every ignore
  region of the frame.
- "all frames": every box the decoder keeps; "<= 3 faces": frames with at most three labelled faces
  (any size), scored on the three best boxes as the filter keeps them.
- Recall at a false-detection rate R: the lowest score threshold of the sweep with at most R false
  detections per frame, and the recall there.
The validation split is cut into a calibration and a test half by whole group (a photo with its crops, a
clip, a capture session, a person), fixed in tools/train/val_halves.txt.
"""
import collections
import hashlib
import math
import os

import numpy as np

INPUT = 128
MIN_WIDTH = 10.0
BANDS = (("10-20", 10, 20), ("20-40", 20, 40), (">=40", 40, float("inf")))
FP_RATES = (0.1, 0.05, 0.02)
SWEEP = tuple(round(0.30 + 0.01 * k, 2) for k in range(70)) + tuple(round(0.991 + 0.001 * k, 3) for k in range(9))
HALVES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "val_halves.txt")


def letterbox_scale(w, h):
    return float(np.float32(min(np.float32(INPUT) / np.float32(h), np.float32(INPUT) / np.float32(w))))


def read_boxes(path):
    """{relative path: (W, H, N x 4 boxes)} from labels.txt / ignore.txt."""
    table = {}
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) < 4:
                continue
            n = int(p[3])
            v = np.array([float(x) for x in p[4:4 + 15 * n]], np.float64).reshape(n, 15)[:, :4]
            table[p[0]] = (int(p[1]), int(p[2]), v)
    return table


def read_halves(path=HALVES_FILE):
    """{relative path: "calibration" | "test"} of the validation frames."""
    out = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            half, rel = line.split()[:2]
            out[rel] = half
    return out


def make_halves(root):
    """The calibration/test cut (run once; its result is committed). Per source folder, groups in order of
    faces >= 10 px (most first, then name hash) go to the half with fewer such faces of that folder so far;
    ties go to the half with fewer faces over all folders, then calibration."""
    labels = read_boxes(os.path.join(root, "labels.txt"))
    with open(os.path.join(root, "val.txt")) as f:
        val = [l.split()[0] for l in f if l.strip()]
    val = [p for p in val if p in labels]
    group = {}
    with open(os.path.join(root, "sources.tsv")) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) >= 2:
                group[p[0]] = p[1]
    by_src = collections.OrderedDict()
    for rel in val:
        w, h, faces = labels[rel]
        n = int(((faces[:, 2] - faces[:, 0]) * letterbox_scale(w, h) >= MIN_WIDTH).sum())
        g = by_src.setdefault(source_of(rel), collections.OrderedDict()).setdefault(group.get(rel, rel), [0, []])
        g[0] += n
        g[1].append(rel)
    total = {"calibration": 0, "test": 0}
    halves = {}
    for src in sorted(by_src, key=lambda s: -sum(g[0] for g in by_src[s].values())):
        here = {"calibration": 0, "test": 0}
        groups = sorted(by_src[src].items(), key=lambda kv: (-kv[1][0], hashlib.md5(kv[0].encode()).hexdigest()))
        for name, (n, rels) in groups:
            half = min(("calibration", "test"), key=lambda h: (here[h], total[h], h != "calibration"))
            if n == 0:  # groups without counted faces go by the hash of their name
                half = "calibration" if int(hashlib.md5(name.encode()).hexdigest(), 16) % 2 else "test"
            here[half] += n
            total[half] += n
            for r in rels:
                halves[r] = (half, name)
    return [(halves[r][0], r, halves[r][1]) for r in val]


def source_of(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def iou_matrix(a, b):
    a = np.asarray(a, np.float64).reshape(-1, 4)
    b = np.asarray(b, np.float64).reshape(-1, 4)
    if len(a) == 0 or len(b) == 0:
        return np.zeros((len(a), len(b)))
    iw = np.clip(np.minimum(a[:, None, 2], b[None, :, 2]) - np.maximum(a[:, None, 0], b[None, :, 0]), 0, None)
    ih = np.clip(np.minimum(a[:, None, 3], b[None, :, 3]) - np.maximum(a[:, None, 1], b[None, :, 1]), 0, None)
    inter = iw * ih
    aa = (a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])
    ab = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    union = aa[:, None] + ab[None, :] - inter
    return np.where(union > 0, inter / np.maximum(union, 1e-12), 0.0)


def wilson(k, n, z=1.96):
    """95 % Wilson score interval of k successes in n."""
    if n == 0:
        return (0.0, 0.0)
    p = k / n
    d = 1 + z * z / n
    c = (p + z * z / (2 * n)) / d
    h = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    return (max(0.0, c - h), min(1.0, c + h))


class Frame:
    """A scored frame: path, frame size, labelled faces and ignore regions (frame pixels)."""

    def __init__(self, rel, w, h, faces, ignores):
        self.rel, self.w, self.h = rel, w, h
        self.faces = np.asarray(faces, np.float64).reshape(-1, 4)
        self.ignores = np.asarray(ignores, np.float64).reshape(-1, 4)
        self.source = source_of(rel)
        widths = (self.faces[:, 2] - self.faces[:, 0]) * letterbox_scale(w, h)
        self.counted = widths >= MIN_WIDTH
        self.bands = [next((name for name, lo, hi in BANDS if lo <= x < hi), None) for x in widths]


def frames_of(root, paths):
    labels = read_boxes(os.path.join(root, "labels.txt"))
    ignores = read_boxes(os.path.join(root, "ignore.txt"))
    out = []
    for rel in paths:
        w, h, faces = labels[rel]
        out.append(Frame(rel, w, h, faces, ignores.get(rel, (w, h, np.zeros((0, 4))))[2]))
    return out


def half_paths(half, root=None):
    """Validation frames of one half ("calibration", "test") or of both ("all"), in file order."""
    halves = read_halves()
    return [r for r, h in halves.items() if half == "all" or h == half]


def match(frame, dets):
    """(found per face, false per detection) for detections K x >=4 (frame pixels)."""
    dets = np.asarray(dets, np.float64).reshape(-1, 5)[:, :4] if len(dets) else np.zeros((0, 4))
    iou = iou_matrix(frame.faces, dets)
    found = iou.max(1) >= 0.5 if dets.shape[0] else np.zeros(len(frame.faces), bool)
    good = np.zeros(len(dets), bool)
    if len(frame.faces) and len(dets):
        good |= iou.max(0) >= 0.5
    if len(frame.ignores) and len(dets):
        good |= iou_matrix(frame.ignores, dets).max(0) >= 0.5
    return found, ~good


def score(frames, dets, keep=None):
    """Figures of one operating point. dets[i]: detections of frames[i] (x0, y0, x1, y1, score), best first.
    keep caps the boxes per frame."""
    hits, totals = collections.Counter(), collections.Counter()
    false, nframes = collections.Counter(), collections.Counter()
    for fr, d in zip(frames, dets):
        d = np.asarray(d, np.float64).reshape(-1, 5)
        if keep:
            d = d[:keep]
        found, bad = match(fr, d)
        nframes["all"] += 1
        nframes[fr.source] += 1
        false["all"] += int(bad.sum())
        false[fr.source] += int(bad.sum())
        for k in np.nonzero(fr.counted)[0]:
            for key in ("all", fr.bands[k], fr.source):
                totals[key] += 1
                hits[key] += bool(found[k])
    return {"hits": hits, "totals": totals, "false": false, "frames": nframes,
            "recall": hits["all"] / max(totals["all"], 1), "fp_per_frame": false["all"] / max(nframes["all"], 1)}


def above(d, t):
    d = np.asarray(d, np.float64).reshape(-1, 5)
    return d[d[:, 4] > t]


def at_fp_rates(frames, dets, keep=None, rates=FP_RATES, sweep=SWEEP):
    """{rate: (recall, false per frame, threshold, figures)} from detections made at the sweep's floor."""
    table = [(t, score(frames, [above(d, t) for d in dets], keep)) for t in sweep]
    out = {}
    for r in rates:
        ok = [(t, s) for t, s in table if s["fp_per_frame"] <= r + 1e-12]
        t, s = ok[0] if ok else table[-1]
        out[r] = (s["recall"], s["fp_per_frame"], t, s)
    return out


def few_faces(frames, limit=3):
    return [i for i, f in enumerate(frames) if len(f.faces) <= limit]


def report(frames, dets_at_threshold, dets_floor, title, threshold):
    """Lines of the full report: operating point, bands, sources (with 95 % intervals), frames with <= 3 faces,
    recall at fixed false-detection rates."""
    L = [title]

    def pct(k, n):
        if n == 0:
            return "      -"
        lo, hi = wilson(k, n)
        return f"{100.0 * k / n:5.1f}% [{100 * lo:4.1f}, {100 * hi:4.1f}] ({k}/{n})"

    def block(s, name):
        L.append(f"{name}: recall of faces >= 10 px {pct(s['hits']['all'], s['totals']['all'])}, "
                 f"false per frame {s['fp_per_frame']:.3f} ({s['false']['all']} in {s['frames']['all']})")
        for band, _, _ in BANDS:
            L.append(f"  band {band:6s} {pct(s['hits'][band], s['totals'][band])}")

    s_all = score(frames, dets_at_threshold)
    few = few_faces(frames)
    ff = [frames[i] for i in few]
    s_few = score(ff, [dets_at_threshold[i] for i in few], keep=3)
    block(s_all, f"all frames at threshold {threshold:g}")
    block(s_few, f"frames with <= 3 faces (3 boxes kept) at threshold {threshold:g}")
    L.append("per source (all frames): recall, false per frame")
    for src in sorted(s_all["frames"]):
        if src == "all":
            continue
        L.append(f"  {src:28s} {pct(s_all['hits'][src], s_all['totals'][src]):34s} "
                 f"{s_all['false'][src] / max(s_all['frames'][src], 1):.3f}")
    if dets_floor is not None:
        for name, fr, d, keep in (("all frames", frames, dets_floor, None),
                                  ("<= 3 faces", ff, [dets_floor[i] for i in few], 3)):
            for r, (rec, fp, t, s) in at_fp_rates(fr, d, keep).items():
                bands = ", ".join(f"{b} {100.0 * s['hits'][b] / max(s['totals'][b], 1):.1f}%" for b, _, _ in BANDS)
                L.append(f"{name} at <= {r:g} false per frame: threshold {t:.3f}, recall "
                         f"{pct(s['hits']['all'], s['totals']['all'])}, false {fp:.3f}; {bands}")
    return L, s_all, s_few


def write_halves(root, path=HALVES_FILE):
    rows = make_halves(root)
    with open(path, "w") as f:
        f.write("# Calibration and test halves of the validation frames (faces/val.txt), cut by whole group\n"
                "# (tools/train/detscore.py make_halves). half, frame, group.\n")
        for half, rel, g in rows:
            f.write(f"{half}\t{rel}\t{g}\n")
