"""Sets the objectness operating point on the validation split and folds it into the head biases.

    /usr/bin/python3 tools/train/calibrate.py RUN/best.pt tools/train/checkpoint.pt [--max-fp 0.1]

The detector keeps rows whose objectness exceeds 0.55. Training leaves the objectness scale somewhat
arbitrary, so this step picks, on the validation split only, the effective threshold T with the best
recall among those giving at most --max-fp false detections per frame, and adds
logit(0.55) - logit(T) to the objectness bias of every anchor of the three heads: the network then
answers above 0.55 exactly where it answered above T before. Everything else is unchanged.
"""
import argparse
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import facedata  # noqa: E402
import facenet  # noqa: E402

THRESHOLD = 0.55


def logit(p):
    return math.log(p / (1 - p))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("target")
    ap.add_argument("--max-fp", type=float, default=0.1)
    ap.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "..", "..", "..", "shared", "faces")))
    args = ap.parse_args()
    torch.set_num_threads(4)
    net = evaluate.load(args.source)
    items = facedata.validation_items(args.root)
    rows = evaluate.run_rows(net, [it[1] for it in items])
    table = []
    for t in np.arange(0.40, 0.951, 0.01):
        results = [(it[0], evaluate.decode_rows(r, float(t)), it[2], it[3]) for it, r in zip(items, rows)]
        s = evaluate.score(results)
        table.append((float(t), s["recall"], s["fp_per_image"]))
        print(f"threshold {t:.2f}: recall {s['recall']:.4f}, false per frame {s['fp_per_image']:.4f}")
    ok = [row for row in table if row[2] <= args.max_fp]
    best = max(ok, key=lambda r: (r[1], -r[2])) if ok else min(table, key=lambda r: r[2])
    shift = logit(THRESHOLD) - logit(best[0])
    print(f"chosen effective threshold {best[0]:.2f} (recall {best[1]:.4f}, false per frame {best[2]:.4f}); "
          f"objectness bias shift {shift:+.4f}")
    with torch.no_grad():
        for i in range(3):
            net.m[f"head{i}"].conv.bias.view(facenet.NA, facenet.VALUES)[:, 4] += shift
    ck = torch.load(args.source)
    torch.save({"ema": net.state_dict(), "step": ck.get("step"), "objectness_shift": shift,
                "effective_threshold": best[0]}, args.target)


if __name__ == "__main__":
    main()
