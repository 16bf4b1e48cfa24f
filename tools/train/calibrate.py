"""Sets the objectness operating point on the calibration half of the validation split and folds it into
the head biases.

    /usr/bin/python3 tools/train/calibrate.py RUN/best.pt tools/train/checkpoint.pt [--max-fp 0.05] [--per-head]

The detector keeps rows whose objectness exceeds 0.55. Training leaves the objectness scale somewhat
arbitrary, so this step picks, on the calibration half only (tools/train/val_halves.txt), the effective
threshold T with the best recall among those giving at most --max-fp false detections per frame, and adds
logit(0.55) - logit(T) to the objectness bias of every anchor of the three heads: the network then
answers above 0.55 exactly where it answered above T before. With --per-head the three heads (strides
8, 16, 32) then get a threshold each, by coordinate ascent from T on the same split. Everything else
is unchanged.
"""
import argparse
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detscore  # noqa: E402
import evaluate  # noqa: E402
import facenet  # noqa: E402

THRESHOLD = 0.55
GRID = [round(0.30 + 0.01 * k, 2) for k in range(70)] + [round(0.991 + 0.001 * k, 3) for k in range(9)]


def logit(p):
    return math.log(p / (1 - p))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("target")
    ap.add_argument("--max-fp", type=float, default=0.05)
    ap.add_argument("--per-head", action="store_true",
                    help="then refine one threshold per head (stride 8, 16, 32) by coordinate ascent")
    ap.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "..", "..", "..", "shared", "faces")))
    args = ap.parse_args()
    torch.set_num_threads(4)
    net = evaluate.load(args.source)
    val = evaluate.Validation(args.root, "calibration")
    rows = evaluate.run_rows(net, val.pics)
    table = []
    for t in GRID:
        s = detscore.score(val.frames, val.detections(rows, float(t)))
        table.append((float(t), s["recall"], s["fp_per_frame"]))
        print(f"threshold {t:.3f}: recall {s['recall']:.4f}, false per frame {s['fp_per_frame']:.4f}")
    ok = [row for row in table if row[2] <= args.max_fp]
    best = max(ok, key=lambda r: (r[1], -r[2])) if ok else min(table, key=lambda r: r[2])
    thresholds = [best[0]] * 3
    print(f"chosen effective threshold {best[0]:.2f} (recall {best[1]:.4f}, false per frame {best[2]:.4f})")
    if args.per_head:
        thresholds = per_head(val, rows, thresholds, (best[1], best[2]), args.max_fp)
    shifts = [logit(THRESHOLD) - logit(t) for t in thresholds]
    print("objectness bias shifts per head (stride 8, 16, 32): " + ", ".join(f"{v:+.4f}" for v in shifts))
    with torch.no_grad():
        for i in range(3):
            net.m[f"head{i}"].conv.bias.view(facenet.NA, facenet.VALUES)[:, 4] += shifts[i]
    ck = torch.load(args.source)
    torch.save({"ema": net.state_dict(), "step": ck.get("step"), "objectness_shift": shifts,
                "effective_threshold": thresholds, "calibration": {"half": "calibration", "max_fp": args.max_fp},
                "args": ck.get("args"), "versions": {"torch": torch.__version__, "numpy": np.__version__}},
               args.target)


# Rows per head in the network's output order: 16x16, 8x8 and 4x4 cells, three anchors each.
HEAD_ROWS = (768, 192, 48)


def decode_per_head(rows, thresholds):
    """Decoding with one objectness threshold per head, as the shifted biases make the detector do."""
    limit = np.repeat(np.array(thresholds, np.float64), HEAD_ROWS)
    # Rows at or under their head's threshold drop out; the rest pass the common 0.
    keep = rows.copy()
    keep[rows[:, 4] <= limit, 4] = 0.0
    return evaluate.decode_rows(keep, 0.0)


def per_head(val, rows, start, start_figures, max_fp, grid=None):
    """Coordinate ascent over the three heads' thresholds: best recall with at most max_fp false
    detections per frame (ties: fewer false detections), from the common threshold."""
    grid = GRID if grid is None else grid

    def figures(th):
        dets = [evaluate.to_frame(decode_per_head(r, th), g) for r, g in zip(rows, val.geometry)]
        s = detscore.score(val.frames, dets)
        return s["recall"], s["fp_per_frame"]

    best, (rec, fp) = list(start), start_figures
    for _round in range(3):
        moved = False
        for h in range(3):
            for t in grid:
                th = list(best)
                th[h] = float(t)
                r, f = figures(th)
                if f <= max_fp and (r > rec + 1e-9 or (abs(r - rec) < 1e-9 and f < fp - 1e-9)):
                    best, rec, fp, moved = th, r, f, True
        print(f"per head: thresholds {', '.join(f'{t:.2f}' for t in best)} -> recall {rec:.4f}, "
              f"false per frame {fp:.4f}")
        if not moved:
            break
    return best


if __name__ == "__main__":
    main()
