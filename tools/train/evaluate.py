"""Scores the network on the validation split the way the detector decodes it.

    /usr/bin/python3 tools/train/evaluate.py tools/train/checkpoint.pt

Decoding: rows with objectness > threshold (0.55), score = objectness x class, sorted, non-maximum
suppression at 0.4 with +1 areas, no cap on the number of boxes (the detector keeps three).
Recall: labelled faces at least 10 px wide in the 128 x 128 letterbox found by a box with IoU >= 0.5,
overall, per face width band (10-20, 20-40, >= 40 px) and per source folder.
False detections: boxes with IoU < 0.5 against every labelled face (any size) and every ignore region,
per validation frame (images and backgrounds).
"""
import argparse
import collections
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402
import facenet  # noqa: E402

BANDS = ((10, 20), (20, 40), (40, 1e9))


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


def iou_matrix(a, b):
    if len(a) == 0 or len(b) == 0:
        return np.zeros((len(a), len(b)), np.float32)
    iw = np.clip(np.minimum(a[:, None, 2], b[None, :, 2]) - np.maximum(a[:, None, 0], b[None, :, 0]), 0, None)
    ih = np.clip(np.minimum(a[:, None, 3], b[None, :, 3]) - np.maximum(a[:, None, 1], b[None, :, 1]), 0, None)
    inter = iw * ih
    aa = (a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])
    ab = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    return inter / np.maximum(aa[:, None] + ab[None, :] - inter, 1e-9)


def score(results):
    """results: [(path, detections K x 5 letterbox px, faces N x >=4, ignores M x 4)] -> figures."""
    found = collections.Counter()
    total = collections.Counter()
    fp = 0
    frames = 0
    for path, det, faces, ign in results:
        frames += 1
        src = "/".join(path.split("/")[:2])
        iou = iou_matrix(faces[:, :4], det[:, :4])
        for k, f in enumerate(faces):
            w = f[2] - f[0]
            if w < 10:
                continue
            band = next(f"{lo}-{hi}" if hi < 1e9 else f">={lo}" for lo, hi in BANDS if lo <= w < hi)
            hit = bool(len(det)) and iou[k].max() >= 0.5
            for key in ("all", band, src):
                total[key] += 1
                found[key] += hit
        good = np.zeros(len(det), bool)
        if len(faces):
            good |= iou.max(0) >= 0.5
        if len(ign):
            good |= iou_matrix(ign, det[:, :4]).max(0) >= 0.5
        fp += int((~good).sum())
    rec = {k: found[k] / total[k] for k in total}
    return {"recall": rec.get("all", 0.0), "faces": total["all"], "fp_per_image": fp / max(frames, 1),
            "false": fp, "frames": frames,
            "bands": {k: (round(rec[k], 4), total[k]) for k in total if k[0].isdigit() or k.startswith(">")},
            "sources": {k: (round(rec[k], 4), total[k]) for k in total if "/" in k}}


@torch.no_grad()
def run_rows(net, pics, batch=64):
    net.eval()
    out = []
    for i in range(0, len(pics), batch):
        x = torch.from_numpy(np.stack(pics[i:i + batch])).permute(0, 3, 1, 2).float() / 255.0
        out.append(net(x, deploy=True).numpy())
    return np.concatenate(out, 0)


def evaluate_net(net, items, threshold=0.55):
    rows = run_rows(net, [it[1] for it in items])
    results = [(it[0], decode_rows(r, threshold), it[2], it[3]) for it, r in zip(items, rows)]
    return score(results)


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "..", "..", "..", "shared", "faces")))
    ap.add_argument("--threshold", type=float, default=0.55)
    args = ap.parse_args()
    torch.set_num_threads(4)
    net = load(args.checkpoint)
    r = evaluate_net(net, facedata.validation_items(args.root), args.threshold)
    print(f"recall {r['recall']:.4f} over {r['faces']} faces >= 10 px; false {r['false']} over {r['frames']} frames "
          f"({r['fp_per_image']:.4f} per frame)")
    for k, v in sorted(r["bands"].items()):
        print(f"  band {k}: {v[0]:.4f} of {v[1]}")
    for k, v in sorted(r["sources"].items()):
        print(f"  {k}: {v[0]:.4f} of {v[1]}")
    clips = sorted(os.path.join(args.root, "clips", c) for c in os.listdir(os.path.join(args.root, "clips"))
                   if c.endswith(".y4m"))
    for k, (found, n) in evaluate_clips(net, clips, args.threshold).items():
        print(f"  clip {k}: face found in {found} of {n} frames ({found / n:.4f})")


if __name__ == "__main__":
    main()
