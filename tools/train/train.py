"""Trains the portrait-detection network on the train split.

    /usr/bin/python3 tools/train/train.py --out build/train/run --steps 20000
    /usr/bin/python3 tools/train/train.py --out build/train/ft --steps 6000 --init tools/train/checkpoint.pt --lr 1e-3

The schedule is in steps (linear warm-up over --warmup steps, cosine decay to 2 % at --steps), so one
command gives one recipe on any machine. Batch b is made from seed (--seed, b) alone, whatever the number
of data workers, so a run stopped anywhere and resumed (same --out) continues the same data stream.
Writes OUT/log.txt, OUT/last.pt (every --save-minutes), OUT/best.pt (best recall on the calibration half
at <= 0.1 false detections per frame, checked every --eval-every steps) and OUT/final.pt.
--cores (default: the cores this process may use) is split between the data workers and torch's threads
(OMP_WAIT_POLICY=PASSIVE unless set).
"""
import argparse
import math
import os
import random
import sys
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # idle OpenMP threads must not spin on a shared host

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402
import facenet  # noqa: E402
from evaluate import Validation, evaluate_net  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_ROOT = os.path.normpath(os.path.join(ROOT, "..", "shared", "faces"))


class Stream(torch.utils.data.IterableDataset):
    """Batches start, start + 1, ...; worker w of W makes batches start + w, start + w + W, ... and the loader
    takes them from the workers in turn, so the order does not depend on W."""

    def __init__(self, root, seed, start, batch, recipe):
        self.root, self.seed, self.start, self.batch, self.recipe = root, seed, start, batch, recipe

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid, nw = (info.id, info.num_workers) if info else (0, 1)
        for k, v in self.recipe.items():
            setattr(facedata, k, v)
        s = facedata.Sampler(self.root, "train", seed=0)
        b = self.start + wid
        while True:
            s.rng = random.Random(self.seed * 1_000_003 + b)
            yield collate([s.sample() for _ in range(self.batch)])
            b += nw


def collate(batch):
    pics = torch.from_numpy(np.stack([b[0] for b in batch])).permute(0, 3, 1, 2).float() / 255.0
    faces = [torch.cat([torch.full((len(b[1]), 1), float(i)), torch.from_numpy(b[1])], 1) for i, b in enumerate(batch)]
    ign = [torch.cat([torch.full((len(b[2]), 1), float(i)), torch.from_numpy(b[2])], 1) for i, b in enumerate(batch)]
    return pics, torch.cat(faces, 0), torch.cat(ign, 0)


def bbox_ciou(b1, b2, eps=1e-7):
    """CIoU of (cx, cy, w, h) boxes."""
    b1x1, b1x2 = b1[:, 0] - b1[:, 2] / 2, b1[:, 0] + b1[:, 2] / 2
    b1y1, b1y2 = b1[:, 1] - b1[:, 3] / 2, b1[:, 1] + b1[:, 3] / 2
    b2x1, b2x2 = b2[:, 0] - b2[:, 2] / 2, b2[:, 0] + b2[:, 2] / 2
    b2y1, b2y2 = b2[:, 1] - b2[:, 3] / 2, b2[:, 1] + b2[:, 3] / 2
    inter = (torch.min(b1x2, b2x2) - torch.max(b1x1, b2x1)).clamp(0) * \
            (torch.min(b1y2, b2y2) - torch.max(b1y1, b2y1)).clamp(0)
    w1, h1, w2, h2 = b1[:, 2], b1[:, 3] + eps, b2[:, 2], b2[:, 3] + eps
    union = w1 * h1 + w2 * h2 - inter + eps
    iou = inter / union
    cw = torch.max(b1x2, b2x2) - torch.min(b1x1, b2x1)
    ch = torch.max(b1y2, b2y2) - torch.min(b1y1, b2y1)
    c2 = cw ** 2 + ch ** 2 + eps
    rho2 = ((b2[:, 0] - b1[:, 0]) ** 2 + (b2[:, 1] - b1[:, 1]) ** 2)
    v = (4 / math.pi ** 2) * torch.pow(torch.atan(w2 / h2) - torch.atan(w1 / h1), 2)
    with torch.no_grad():
        alpha = v / (v - iou + (1 + eps))
    return iou - (rho2 / c2 + v * alpha)


OFFSETS = torch.tensor([[0, 0], [1, 0], [0, 1], [-1, 0], [0, -1]], dtype=torch.float32) * 0.5


def assign(targets, stride, anchors, n):
    """YOLO-style assignment of targets (rows: image, x0, y0, x1, y1, ...) to one head: returns
    (image, anchor, gy, gx), the matched target rows and the anchors. A target matches the anchors whose
    width/height ratios are within 4 and the cell holding its centre plus the two nearest neighbours."""
    anc = torch.tensor(anchors, dtype=torch.float32) / stride  # 3 x 2, grid units
    if len(targets) == 0:
        return None
    cxy = (targets[:, 1:3] + targets[:, 3:5]) / 2 / stride
    wh = (targets[:, 3:5] - targets[:, 1:3]) / stride
    r = wh[None, :, :] / anc[:, None, :]
    ok = torch.max(r, 1 / r).max(2)[0] < 4.0  # 3 x T
    ai, ti = ok.nonzero(as_tuple=True)
    if len(ti) == 0:
        return None
    gxy = cxy[ti]
    gxi = n - gxy
    j, k = ((gxy % 1 < 0.5) & (gxy > 1)).T
    l, m = ((gxi % 1 < 0.5) & (gxi > 1)).T
    sel = torch.stack((torch.ones_like(j), j, k, l, m))
    ti5 = ti.repeat(5, 1)[sel]
    ai5 = ai.repeat(5, 1)[sel]
    off = (torch.zeros_like(gxy)[None] + OFFSETS[:, None])[sel]
    gij = (gxy.repeat(5, 1, 1)[sel] - off).long()
    gij[:, 0].clamp_(0, n - 1)
    gij[:, 1].clamp_(0, n - 1)
    return ti5, ai5, gij, anc


def compute_loss(heads, faces, ign, hyp):
    dev = heads[0].device
    lbox = torch.zeros((), device=dev)
    lobj = torch.zeros((), device=dev)
    lcls = torch.zeros((), device=dev)
    llm = torch.zeros((), device=dev)
    npos = 0
    balance = (4.0, 1.0, 0.4)
    for i, p in enumerate(heads):
        stride = facenet.STRIDES[i]
        p = facenet.head_view(p)  # N, A, H, W, 16
        n = p.shape[2]
        tobj = torch.zeros(p.shape[:4], device=dev)
        weight = torch.ones(p.shape[:4], device=dev)
        g = assign(ign, stride, facenet.ANCHORS[i], n)
        if g is not None:
            ti, ai, gij, _ = g
            b = ign[ti, 0].long()
            weight[b, ai, gij[:, 1], gij[:, 0]] = 0.0
        a = assign(faces, stride, facenet.ANCHORS[i], n)
        if a is not None:
            ti, ai, gij, anc = a
            t = faces[ti]
            b = t[:, 0].long()
            gx, gy = gij[:, 0], gij[:, 1]
            ps = p[b, ai, gy, gx]
            pxy = ps[:, :2].sigmoid() * 2 - 0.5
            pwh = (ps[:, 2:4].sigmoid() * 2) ** 2 * anc[ai]
            txy = (t[:, 1:3] + t[:, 3:5]) / 2 / stride - gij.float()
            twh = (t[:, 3:5] - t[:, 1:3]) / stride
            ciou = bbox_ciou(torch.cat((pxy, pwh), 1), torch.cat((txy, twh), 1))
            lbox = lbox + (1.0 - ciou).mean()
            # IoU-aware objectness: a cell's target is how well its box fits the face, so offset boxes score low.
            q = ciou.detach().clamp(0)
            tobj[b, ai, gy, gx] = (1.0 - hyp["iou_obj"]) + hyp["iou_obj"] * q
            weight[b, ai, gy, gx] = 1.0
            lcls = lcls + F.binary_cross_entropy_with_logits(ps[:, 15], torch.ones_like(ps[:, 15]))
            # Landmarks: raw value = (landmark - cell corner) / anchor size, per coordinate.
            anc_px = anc[ai] * stride
            cell_px = gij.float() * stride
            lm = t[:, 5:15].view(-1, 5, 2)
            traw = (lm - cell_px[:, None, :]) / anc_px[:, None, :]
            praw = ps[:, 5:15].view(-1, 5, 2)
            llm = llm + F.smooth_l1_loss(praw, traw, beta=0.1)
            npos += len(ti)
        bce = F.binary_cross_entropy_with_logits(p[..., 4], tobj, reduction="none")
        lobj = lobj + (bce * weight).sum() / weight.sum().clamp(min=1) * balance[i]
    loss = hyp["box"] * lbox + hyp["obj"] * lobj + hyp["cls"] * lcls + hyp["lm"] * llm
    return loss, torch.stack([lbox, lobj, lcls, llm]).detach(), npos


class EMA:
    def __init__(self, model, decay=0.9995):
        import copy
        self.ema = copy.deepcopy(model).eval()
        self.decay = decay
        self.updates = 0
        for p in self.ema.parameters():
            p.requires_grad_(False)

    def update(self, model):
        self.updates += 1
        d = self.decay * (1 - math.exp(-self.updates / 2000))
        with torch.no_grad():
            msd = model.state_dict()
            for k, v in self.ema.state_dict().items():
                if v.dtype.is_floating_point:
                    v.mul_(d).add_(msd[k].detach(), alpha=1 - d)
                else:
                    v.copy_(msd[k])


def default_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def versions():
    return {"torch": torch.__version__, "numpy": np.__version__}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=DEFAULT_ROOT)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "train", "run"))
    ap.add_argument("--steps", type=int, default=20000)
    ap.add_argument("--warmup", type=int, default=500)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--cores", type=int, default=default_cores(), help="data workers + torch threads")
    ap.add_argument("--workers", type=int, default=None, help="default: a third of --cores")
    ap.add_argument("--threads", type=int, default=None,
                    help="default: the rest of --cores, at most 4 and at most the idle cores")
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--init", default=None, help="start from this checkpoint's weights (fine-tune)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--eval-every", type=int, default=1000, help="steps between validations")
    ap.add_argument("--save-minutes", type=float, default=3.0)
    ap.add_argument("--iou-obj", type=float, default=1.0, help="objectness target: 1 - g + g * IoU")
    ap.add_argument("--rotate", type=float, default=facedata.ROTATE)
    ap.add_argument("--zoom-out", type=float, default=facedata.ZOOM_OUT)
    ap.add_argument("--low-light", type=float, default=facedata.LOW_LIGHT)
    ap.add_argument("--motion-blur", type=float, default=facedata.MOTION_BLUR)
    ap.add_argument("--mined", default=None, help="false detections to revisit (tools/train/mine_negatives.py)")
    ap.add_argument("--mined-share", type=float, default=0.25, help="share of real frames cut around them")
    args = ap.parse_args()
    cores = max(1, args.cores)
    # A batch of 64 takes about one core-second to make; the step needs the rest. Torch threads only help
    # on idle cores: on a host with 30 runnable processes for 15 cores a step took 0.45 s with one thread
    # and 1.3 s with three (3 threads: 0.66 s at a load of 21, 5 threads: 1.8 s).
    workers = args.workers if args.workers is not None else (0 if cores < 2 else max(1, round(cores / 3)))
    idle = (os.cpu_count() or 1) - os.getloadavg()[0]
    threads = args.threads if args.threads is not None else max(1, min(4, cores - workers, int(idle)))
    recipe = {"ROTATE": args.rotate, "ZOOM_OUT": args.zoom_out, "LOW_LIGHT": args.low_light,
              "MOTION_BLUR": args.motion_blur}
    if args.mined:
        recipe.update({"MINED": args.mined_share, "MINED_FILE": os.path.abspath(args.mined)})
    os.makedirs(args.out, exist_ok=True)
    torch.manual_seed(args.seed)
    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.set_num_threads(threads)
    hyp = {"box": 0.05 * 3, "obj": 1.0, "cls": 0.2, "lm": 0.5, "iou_obj": args.iou_obj}

    model = facenet.FaceNet()
    if args.init:
        ck = torch.load(args.init)
        model.load_state_dict(ck["ema"] if "ema" in ck else ck)
        if "objectness_shift" in ck:  # undo the calibration's bias shift: training starts from the raw scale
            with torch.no_grad():
                for i, v in enumerate(ck["objectness_shift"]):
                    model.m[f"head{i}"].conv.bias.view(facenet.NA, facenet.VALUES)[:, 4] -= v
    decay, no_decay = [], []
    for n_, p in model.named_parameters():
        (decay if n_.endswith("conv.weight") and p.dim() == 4 else no_decay).append(p)
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 5e-4}, {"params": no_decay, "weight_decay": 0.0}],
                            lr=args.lr, betas=(0.9, 0.999))
    ema = EMA(model)
    if args.init:
        ema.updates = 20000  # the decay starts at its full value: the average begins at the given weights
    state = {"elapsed": 0.0, "step": 0, "best": -1.0}
    last = os.path.join(args.out, "last.pt")
    if os.path.exists(last):
        ck = torch.load(last)
        model.load_state_dict(ck["model"])
        ema.ema.load_state_dict(ck["ema"])
        ema.updates = ck["ema_updates"]
        opt.load_state_dict(ck["opt"])
        state = ck["state"]
        print(f"resumed at step {state['step']}, {state['elapsed'] / 60:.1f} min", flush=True)
    log = open(os.path.join(args.out, "log.txt"), "a")

    def say(msg):
        print(msg, flush=True)
        log.write(msg + "\n")
        log.flush()

    say(f"run {vars(args)} workers {workers} threads {threads} {versions()}")
    loader = torch.utils.data.DataLoader(Stream(args.root, args.seed, state["step"], args.batch, recipe),
                                         batch_size=None, num_workers=workers,
                                         prefetch_factor=2 if workers else None, persistent_workers=workers > 0)
    cal_items = Validation(args.root, "calibration")
    t_start = time.time() - state["elapsed"]
    last_save = time.time()
    agg = torch.zeros(4)
    seen = 0
    model.train()
    meta = {"args": vars(args), "versions": versions()}

    def save(path, extra):
        torch.save(dict(meta, **extra), path + ".tmp")
        os.replace(path + ".tmp", path)

    for pics, faces, ign in loader:
        if state["step"] >= args.steps:
            break
        step = state["step"]
        warm = min(1.0, (step + 1) / max(1, args.warmup))
        frac = min(step / max(1, args.steps), 1.0)
        lr = args.lr * warm * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * frac)))
        for gp in opt.param_groups:
            gp["lr"] = lr
        heads = model(pics)
        loss, parts, _ = compute_loss(heads, faces, ign, hyp)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        ema.update(model)
        state["step"] += 1
        agg += parts
        seen += 1
        elapsed = time.time() - t_start
        done = state["step"] >= args.steps
        if state["step"] % 100 == 0:
            a = agg / seen
            say(f"step {state['step']} min {elapsed / 60:.1f} lr {lr:.5f} box {a[0]:.4f} obj {a[1]:.4f} "
                f"cls {a[2]:.4f} lm {a[3]:.4f}")
            agg.zero_()
            seen = 0
        if time.time() - last_save > args.save_minutes * 60 or done or state["step"] % args.eval_every == 0:
            state["elapsed"] = elapsed
            save(last, {"model": model.state_dict(), "ema": ema.ema.state_dict(), "ema_updates": ema.updates,
                        "opt": opt.state_dict(), "state": state})
            last_save = time.time()
        if state["step"] % args.eval_every == 0 or done:
            r = evaluate_net(ema.ema, cal_items)
            at = r["at_fp"]
            say(f"eval step {state['step']} min {elapsed / 60:.1f} recall {r['recall']:.4f} "
                f"fp/img {r['fp_per_image']:.4f} at fp 0.1/0.05/0.02: {at[0.1][0]:.4f} {at[0.05][0]:.4f} "
                f"{at[0.02][0]:.4f} bands {r['bands']}")
            score = at[0.1][0] + at[0.05][0]
            if score >= state["best"]:  # ties: the later weights
                state["best"] = score
                save(os.path.join(args.out, "best.pt"), {"ema": ema.ema.state_dict(), "step": state["step"],
                                                         "eval": r})
                save(last, {"model": model.state_dict(), "ema": ema.ema.state_dict(),
                            "ema_updates": ema.updates, "opt": opt.state_dict(), "state": state})
            model.train()
    save(os.path.join(args.out, "final.pt"), {"ema": ema.ema.state_dict(), "step": state["step"]})
    say("finished")
    os._exit(0)


if __name__ == "__main__":
    main()
