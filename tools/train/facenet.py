"""The portrait-detection network: one definition for training (PyTorch) and for export (node tables).

The forward pass is written once against an `ops` object. `TorchOps` runs it on tensors (NCHW) for
training and for the reference rows; `facegraph.GraphOps` walks the same code and records the nodes
and constants that the engine's model tables hold (NHWC), so the two cannot drift apart.

Input: 1 x 3 x 128 x 128 RGB in [0, 1]. Heads on 16x16, 8x8 and 4x4 (strides 8, 16, 32), three anchors
each, 16 values per anchor: centre x, centre y, width, height, objectness, five landmark (x, y) pairs,
class score. `deploy=True` decodes inside the network to 1008 rows in input pixels, as the engine does.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

INPUT = 128
STRIDES = (8, 16, 32)
# Anchor (width, height) in input pixels per stride.
ANCHORS = (
    ((2.0, 2.5762), (3.1387, 3.8691), (5.0352, 6.3906)),
    ((8.5547, 11.375), (14.7031, 19.3438), (21.9375, 29.7344)),
    ((30.5156, 39.4688), (40.9062, 56.0938), (55.5, 76.8125)),
)
STAGE_WIDTHS = (16, 24, 24)      # backbone output channels at 16x16, 8x8, 4x4
STAGE_REPEATS = (3, 7, 3)        # stride-1 blocks after each stage's stride-2 block
NECK = 24                        # feature pyramid width
CSP_HIDDEN = 12
VALUES = 16
NA = 3


class ConvBN(nn.Module):
    """Convolution + batch norm (folded into the convolution at export), optional swish."""

    def __init__(self, cin, cout, k=1, s=1, groups=1, act=True, bn=True):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, k, s, k // 2, groups=groups, bias=not bn)
        self.bn = nn.BatchNorm2d(cout, eps=1e-3, momentum=0.03) if bn else None
        self.act = act
        self.k, self.s, self.groups, self.cin, self.cout = k, s, groups, cin, cout

    @torch.no_grad()
    def fused(self):
        """Weight and bias with the batch norm folded in (float32, channels-first)."""
        w = self.conv.weight.detach().float()
        if self.bn is None:
            return w.clone(), self.conv.bias.detach().float().clone()
        bn = self.bn
        std = torch.sqrt(bn.running_var.float() + bn.eps)
        scale = bn.weight.float() / std
        return w * scale.view(-1, 1, 1, 1), bn.bias.float() - bn.running_mean.float() * scale

    def forward(self, x):
        x = self.conv(x)
        if self.bn is not None:
            x = self.bn(x)
        return F.silu(x) if self.act else x


def _grids():
    """Per head: cell coordinates, anchor sizes and cell coordinates times the stride, each as
    (anchor, y, x, coordinate) float tensors."""
    out = []
    for i, s in enumerate(STRIDES):
        n = INPUT // s
        ys, xs = torch.meshgrid(torch.arange(n, dtype=torch.float32), torch.arange(n, dtype=torch.float32),
                                indexing="ij")
        cell = torch.stack((xs, ys), -1).unsqueeze(0).repeat(NA, 1, 1, 1)
        anchor = torch.tensor(ANCHORS[i], dtype=torch.float32).view(NA, 1, 1, 2).repeat(1, n, n, 1)
        out.append((cell, anchor, cell * s))
    return out


class FaceNet(nn.Module):
    def __init__(self):
        super().__init__()
        m = nn.ModuleDict()
        # Stem: 128 -> 64 -> 32.
        m["stem_1"] = ConvBN(3, 8, 3, 2)
        m["stem_2a"] = ConvBN(8, 4, 1)
        m["stem_2b"] = ConvBN(4, 8, 3, 2)
        m["stem_3"] = ConvBN(16, 8, 1)
        cin = 8
        self.blocks = []
        for st, (cout, reps) in enumerate(zip(STAGE_WIDTHS, STAGE_REPEATS)):
            half = cout // 2
            p = f"s{st}b0"
            m[p + "_b1dw"] = ConvBN(cin, cin, 3, 2, groups=cin, act=False)
            m[p + "_b1pw"] = ConvBN(cin, half, 1)
            m[p + "_b2pw1"] = ConvBN(cin, half, 1)
            m[p + "_b2dw"] = ConvBN(half, half, 3, 2, groups=half, act=False)
            m[p + "_b2pw2"] = ConvBN(half, half, 1)
            for r in range(1, reps + 1):
                p = f"s{st}b{r}"
                m[p + "_pw1"] = ConvBN(half, half, 1)
                m[p + "_dw"] = ConvBN(half, half, 3, 1, groups=half, act=False)
                m[p + "_pw2"] = ConvBN(half, half, 1)
            cin = cout
        c1, c2, c3 = STAGE_WIDTHS
        m["lat1"] = ConvBN(c3, NECK, 1)
        self._csp(m, "csp1", NECK + c2)
        m["lat2"] = ConvBN(NECK, NECK, 1)
        self._csp(m, "csp2", NECK + c1)
        m["down1"] = ConvBN(NECK, NECK, 3, 2)
        self._csp(m, "csp3", 2 * NECK)
        m["down2"] = ConvBN(NECK, NECK, 3, 2)
        self._csp(m, "csp4", 2 * NECK)
        for i in range(3):
            m[f"head{i}"] = ConvBN(NECK, NA * VALUES, 1, act=False, bn=False)
        self.m = m
        for i, (cell, anchor, cells) in enumerate(_grids()):
            self.register_buffer(f"grid_cell{i}", cell, persistent=False)
            self.register_buffer(f"grid_anchor{i}", anchor, persistent=False)
            self.register_buffer(f"grid_cells{i}", cells, persistent=False)
        self._init_heads()

    @staticmethod
    def _csp(m, p, cin):
        m[p + "_cv1"] = ConvBN(cin, CSP_HIDDEN, 1)
        m[p + "_cv2"] = ConvBN(cin, CSP_HIDDEN, 1)
        m[p + "_m1"] = ConvBN(CSP_HIDDEN, CSP_HIDDEN, 1)
        m[p + "_m2"] = ConvBN(CSP_HIDDEN, CSP_HIDDEN, 3)
        m[p + "_cv3"] = ConvBN(2 * CSP_HIDDEN, NECK, 1)

    def _init_heads(self):
        # Objectness and class biases start low (few cells hold a face), as usual for dense detectors.
        import math
        for i, s in enumerate(STRIDES):
            b = self.m[f"head{i}"].conv.bias.data.view(NA, VALUES)
            b[:, 4] = math.log(8 / (INPUT / s) ** 2)
            b[:, 15] = 0.0

    def forward(self, x, deploy=False):
        return run(TorchOps(self), x, deploy)


def run(ops, x, deploy):
    """The network, written once for every backend."""
    x = ops.conv("stem_1", x)
    a = ops.conv("stem_2b", ops.conv("stem_2a", x))
    b = ops.maxpool2(x)
    x = ops.conv("stem_3", ops.concat([a, b]))
    feats = []
    for st, reps in enumerate(STAGE_REPEATS):
        p = f"s{st}b0"
        b1 = ops.conv(p + "_b1pw", ops.conv(p + "_b1dw", x))
        b2 = ops.conv(p + "_b2pw2", ops.conv(p + "_b2dw", ops.conv(p + "_b2pw1", x)))
        x = ops.shuffle(ops.concat([b1, b2]), 2)
        for r in range(1, reps + 1):
            p = f"s{st}b{r}"
            x1, x2 = ops.split2(x)
            y = ops.conv(p + "_pw2", ops.conv(p + "_dw", ops.conv(p + "_pw1", x2)))
            x = ops.shuffle(ops.concat([x1, y]), 2)
        feats.append(x)
    s1, s2, s3 = feats
    l1 = ops.conv("lat1", s3)
    n8 = csp(ops, "csp1", ops.concat([ops.resize2(l1), s2]))
    l2 = ops.conv("lat2", n8)
    p3 = csp(ops, "csp2", ops.concat([ops.resize2(l2), s1]))
    p4 = csp(ops, "csp3", ops.concat([ops.conv("down1", p3), l2]))
    p5 = csp(ops, "csp4", ops.concat([ops.conv("down2", p4), l1]))
    heads = [ops.conv(f"head{i}", f) for i, f in enumerate((p3, p4, p5))]
    if not deploy:
        return heads
    rows = [decode_head(ops, i, h) for i, h in enumerate(heads)]
    return ops.final(rows)


def csp(ops, p, x):
    a = ops.conv(p + "_m2", ops.conv(p + "_m1", ops.conv(p + "_cv1", x)))
    b = ops.conv(p + "_cv2", x)
    return ops.conv(p + "_cv3", ops.concat([a, b]))


def decode_head(ops, i, h):
    """Box decoding of one head inside the network. The head's channels are anchor * 16 + value;
    the shuffle with 3 groups makes them value * 3 + anchor."""
    y = ops.shuffle(h, 3, head=i)
    s1 = ops.sigmoid(ops.slice(y, 0, 15))
    lm = ops.slice(y, 15, 45)
    s2 = ops.sigmoid(ops.slice(y, 45, 48))
    y = ops.concat([s1, lm, s2])
    xy = ops.slice(y, 0, 6)
    xy = ops.mul(ops.add(ops.sub(ops.mul(xy, ops.scalar("two")), ops.scalar("half")), ops.grid("cell", i)),
                 ops.scalar(f"stride{i}"))
    wh = ops.mul(ops.slice(y, 6, 12), ops.scalar("two_wh"))
    wh = ops.mul(ops.mul(wh, wh), ops.grid("anchor", i))
    obj = ops.slice(y, 12, 15)
    lms = []
    for k in range(5):
        t = ops.slice(y, 15 + 6 * k, 21 + 6 * k)
        lms.append(ops.add(ops.mul(t, ops.grid("anchor", i)), ops.grid("cells", i)))
    cls = ops.slice(y, 45, 48)
    mid = ops.concat([xy, wh, obj, lms[0], lms[1]], mid=i)
    y = ops.concat([mid] + lms[2:] + [cls], post=i)
    y = ops.shuffle(y, 16, final=i)
    return ops.flatten(y)


class TorchOps:
    """Runs the network on NCHW tensors."""

    def __init__(self, net):
        self.net = net

    def conv(self, name, x):
        return self.net.m[name](x)

    def maxpool2(self, x):
        return F.max_pool2d(x, 2, 2)

    def concat(self, xs, **_):
        return torch.cat(xs, 1)

    def shuffle(self, x, g, **_):
        n, c, hh, ww = x.shape
        return x.view(n, g, c // g, hh, ww).transpose(1, 2).reshape(n, c, hh, ww)

    def split2(self, x):
        return x.chunk(2, 1)

    def resize2(self, x):
        return F.interpolate(x, scale_factor=2.0, mode="nearest")

    def sigmoid(self, x):
        return torch.sigmoid(x)

    def slice(self, x, a, b):
        return x[:, a:b]

    def scalar(self, name):
        return {"two": 2.0, "two_wh": 2.0, "half": 0.5, "stride0": 8.0, "stride1": 16.0, "stride2": 32.0}[name]

    def grid(self, kind, i):
        g = getattr(self.net, f"grid_{kind}{i}")  # (anchor, y, x, coordinate)
        return g.permute(3, 0, 1, 2).reshape(1, 2 * NA, g.shape[1], g.shape[2])  # channel = coord * 3 + anchor

    def mul(self, a, b):
        return a * b

    def add(self, a, b):
        return a + b

    def sub(self, a, b):
        return a - b

    def flatten(self, x):
        return x.permute(0, 2, 3, 1).reshape(x.shape[0], -1)

    def final(self, rows):
        return torch.cat(rows, 1).reshape(rows[0].shape[0], -1, VALUES)


def head_view(p):
    """Training view of a head's raw output: N x 48 x H x W -> N x anchor x H x W x value."""
    n, _, hh, ww = p.shape
    return p.view(n, NA, VALUES, hh, ww).permute(0, 1, 3, 4, 2)
