"""The network as the engine's node and constant tables (NHWC), and a plain interpreter of those tables.

`build_graph(net)` walks facenet.run with `GraphOps` and returns a `Graph`: node records (name, type,
24 integer parameters, tensor names, weight names) in execution order and constant records (name,
dims n h w c, format, type, values), in table order. `interpret(graph, picture)` runs the tables with
numpy, independently of PyTorch, so the export can be checked before the engine sees it.
"""
import struct

import numpy as np

import facenet

FLOAT, INT32 = 0, 5
NCHW, NHWC = 1, 0  # TensorFormat values of the records: 1 channels-first constants, 0 channels-last grids


def fbits(v):
    return struct.unpack("<i", struct.pack("<f", float(v)))[0]


class Node:
    def __init__(self, name, type_, params, tensors, weights=()):
        self.name, self.type, self.tensors, self.weights = name, type_, list(tensors), list(weights)
        self.params = [0] * 24
        for k, v in params.items():
            self.params[k] = v
        assert len(self.tensors) <= 8 and len(self.weights) <= 8


class Const:
    def __init__(self, name, dims, fmt, type_, values):
        self.name, self.dims, self.format, self.type = name, tuple(int(d) for d in dims), fmt, type_
        self.values = np.ascontiguousarray(values, np.int32 if type_ == INT32 else np.float32).reshape(-1)
        assert self.values.size == int(np.prod(self.dims)), name


class Graph:
    def __init__(self):
        self.nodes, self.consts = [], []
        self.grid_names = []


# Module keys of facenet.FaceNet -> weight name stems in the exporter's module-path style.
def weight_stem(key):
    if key.startswith("stem_"):
        return f"model.0.{key}.conv"
    if key.startswith("head"):
        return f"model.21.m.{key[4:]}"
    if key[0] == "s" and "b" in key:
        st, rest = key[1:].split("b", 1)
        blk, part = rest.split("_", 1)
        st, blk = int(st), int(blk)
        if blk == 0:
            idx = 1 + 2 * st
            return {"b1pw": f"model.{idx}.branch1.2", "b2pw1": f"model.{idx}.branch2.0",
                    "b2pw2": f"model.{idx}.branch2.5"}[part] + ".conv"
        idx = 2 + 2 * st
        return {"pw1": f"model.{idx}.{blk - 1}.branch2.0", "pw2": f"model.{idx}.{blk - 1}.branch2.5"}[part] + ".conv"
    if key in ("lat1", "lat2", "down1", "down2"):
        return {"lat1": "model.7", "lat2": "model.11", "down1": "model.15", "down2": "model.18"}[key] + ".conv"
    if key.startswith("csp"):
        idx = {"csp1": 10, "csp2": 14, "csp3": 17, "csp4": 20}[key[:4]]
        part = key[5:]
        return f"model.{idx}." + {"cv1": "cv1", "cv2": "cv2", "cv3": "cv3", "m1": "m.0.cv1", "m2": "m.0.cv2"}[part] \
            + ".conv"
    raise KeyError(key)


# Names the tables must carry (constants of the box decoding, grids, the head-2 output).
SCALARS = {"two": ("839", 2.0), "half": ("841", 0.5), "stride0": ("845", 8.0), "stride1": ("974", 16.0),
           "stride2": ("1103", 32.0), "two_wh": ("847", 2.0)}
GRIDS = {("cell", 0): "843", ("anchor", 0): "856", ("cells", 0): "865",
         ("cell", 1): "972", ("anchor", 1): "985", ("cells", 1): "994",
         ("cell", 2): "1101", ("anchor", 2): "1114", ("cells", 2): "1123"}
HEAD_TENSOR_START = (820, 950, 1080)     # numbering of each head's tensors, as the exporter left it
FIRST_DEPTHWISE_CONST = 1181
RESIZE_NODE = 251
HEAD2_POST = (690, "1171")


class GraphOps:
    def __init__(self, net):
        self.net = net
        self.g = Graph()
        self.node_no = 0
        self.tensor_no = 388
        self.reserved = {v[0] for v in SCALARS.values()} | set(GRIDS.values()) | {"815", HEAD2_POST[1]}
        self.shape = {"input": (128, 128, 3)}
        self.weights = []   # (name, dims, values) in first-use order, module-path names
        self.dw_consts = []
        self.dw_no = FIRST_DEPTHWISE_CONST
        self.shuffle_no = 0
        self.resizes = 0

    # -- naming
    def tname(self):
        while str(self.tensor_no) in self.reserved:
            self.tensor_no += 1
        n = str(self.tensor_no)
        self.tensor_no += 1
        return n

    def nname(self, type_, span=1):
        n = f"{type_}_{self.node_no}"
        self.node_no += span
        return n

    def emit(self, name, type_, params, ins, out_shape, weights=(), out=None):
        out = out or self.tname()
        self.g.nodes.append(Node(name, type_, params, list(ins) + [out], weights))
        self.shape[out] = out_shape
        return out

    # -- operations (NHWC)
    def conv(self, key, x):
        mod = self.net.m[key]
        w, b = mod.fused()
        h, wd, c = self.shape[x]
        k, s, p = mod.k, mod.s, mod.k // 2
        oh, ow = (h + 2 * p - k) // s + 1, (wd + 2 * p - k) // s + 1
        params = {0: k, 1: k, 2: p, 3: p, 4: p, 5: p, 6: s, 7: s, 8: 1, 9: 1}
        if mod.groups > 1:
            assert mod.groups == c == mod.cout
            wn, bn = str(self.dw_no), str(self.dw_no + 1)
            self.dw_no += 2
            self.dw_consts += [Const(wn, (mod.cout, k, k, 1), NCHW, FLOAT, w.numpy()),
                               Const(bn, (1, 1, 1, mod.cout), NCHW, FLOAT, b.numpy())]
            params[10] = mod.groups
            type_ = "DepthwiseConv"
        else:
            stem = weight_stem(key)
            wn, bn = stem + ".weight", stem + ".bias"
            self.weights += [Const(wn, (mod.cout, k, k, mod.cin), NCHW, FLOAT, w.numpy()),
                             Const(bn, (1, 1, 1, mod.cout), NCHW, FLOAT, b.numpy())]
            params[10] = 1
            type_ = "Conv"
        y = self.emit(self.nname("Conv"), type_, params, [x], (oh, ow, mod.cout), [wn, bn])
        if not mod.act:
            return y
        sg = self.emit(self.nname("Sigmoid"), "Sigmoid", {0: 5}, [y], (oh, ow, mod.cout))
        return self.emit(self.nname("Mul"), "Mul", {0: 2}, [y, sg], (oh, ow, mod.cout))

    def maxpool2(self, x):
        h, w, c = self.shape[x]
        return self.emit(self.nname("MaxPool"), "MaxPool", {0: 2, 1: 2, 6: 2, 7: 2, 8: 1, 9: 1}, [x],
                         (h // 2, w // 2, c))

    def concat(self, xs, mid=None, post=None):
        h, w = self.shape[xs[0]][:2]
        c = sum(self.shape[x][2] for x in xs)
        assert all(self.shape[x][:2] == (h, w) for x in xs)
        if mid is not None:
            n = self.node_no if mid < 2 else HEAD2_POST[0]
            self.node_no = max(self.node_no, n)
            self.post_no = self.node_no
            self.node_no += 1
            out = (HEAD2_POST[1] if mid == 2 else self.tname())
            self.post_out = out
            return self.emit(f"Concat_{self.post_no}_mid", "Concat", {0: 1}, xs, (h, w, c), out=out + "_mid")
        if post is not None:
            return self.emit(f"Concat_{self.post_no}_post", "Concat", {0: 1}, xs, (h, w, c), out=self.post_out)
        return self.emit(self.nname("Concat"), "Concat", {0: 1}, xs, (h, w, c))

    def shuffle(self, x, g, head=None, final=None):
        if head is not None:
            name = f"shuffle_head{head}"
            out = self.tname()
        elif final is not None:
            name = f"shuffle_final{final}"
            out = self.tname()
        else:
            name = out = f"ChannelShuffle_{self.shuffle_no}"
            self.shuffle_no += 1
            self.node_no += 5  # reshape, transpose, reshape and their shape constants in the source graph
        return self.emit(name, "Shuffle", {0: g}, [x], self.shape[x], out=out)

    def split2(self, x):
        h, w, c = self.shape[x]
        a, b = self.tname(), self.tname()
        self.g.nodes.append(Node(self.nname("Split"), "Split", {}, [x, a, b]))
        self.shape[a] = self.shape[b] = (h, w, c // 2)
        return a, b

    def resize2(self, x):
        h, w, c = self.shape[x]
        if self.resizes == 0:
            assert self.node_no <= RESIZE_NODE
            self.node_no = RESIZE_NODE
        self.resizes += 1
        return self.emit(self.nname("Resize"), "Resize", {16: fbits(2.0), 17: fbits(2.0)}, [x], (2 * h, 2 * w, c))

    def sigmoid(self, x):
        return self.emit(self.nname("Sigmoid"), "Sigmoid", {0: 5}, [x], self.shape[x])

    def slice(self, x, a, b):
        h, w, _ = self.shape[x]
        return self.emit(self.nname("Slice"), "Slice", {0: a, 1: b, 2: 3, 3: 1}, [x], (h, w, b - a))

    def scalar(self, key):
        return SCALARS[key][0]

    def grid(self, kind, i):
        return GRIDS[(kind, i)]

    def _binary(self, type_, kind, a, b):
        sa = self.shape.get(a)
        shape = sa if sa is not None else self.shape[b]
        return self.emit(self.nname(type_), type_, {0: kind}, [a, b], shape)

    def mul(self, a, b):
        return self._binary("Mul", 2, a, b)

    def add(self, a, b):
        return self._binary("Add", 0, a, b)

    def sub(self, a, b):
        return self._binary("Sub", 1, a, b)

    def flatten(self, x):
        h, w, c = self.shape[x]
        return self.emit(self.nname("Reshape"), "Reshape", {0: 1, 1: 1, 2: 1, 3: -1}, [x], (1, 1, h * w * c))

    def final(self, rows):
        c = sum(self.shape[r][2] for r in rows)
        t = self.emit(self.nname("Concat"), "Concat", {0: 1}, rows, (1, 1, c))
        return self.emit(self.nname("Reshape"), "Reshape", {0: 1, 1: 1, 2: -1, 3: 16}, [t], (1, c // 16, 16),
                         out="output")


def _head_hook(ops):
    """Starts each head's tensor numbering where the source graph had it."""
    orig = facenet.decode_head

    def decode(o, i, h):
        o.tensor_no = max(o.tensor_no, HEAD_TENSOR_START[i])
        return orig(o, i, h)
    return decode


def int32_constants():
    """Integer constants the source graph carried (shape vectors and indices of its reshapes and
    slices). The engine's layers take these values from their node parameters; the records keep them."""
    vecs = [(1, 3, 16, 16, 16), (1, 3, 16, 8, 8), (1, 3, 16, 4, 4), (1, 2, 8, 16, 16), (1, 2, 12, 8, 8),
            (1, 1, 1, -1), (1, 1, 1, -1), (1, 1, 1, -1), (1, 1, -1, 16), (1, 16, 16, 48)]
    singles = [1, 2, 3, 6, 12, 15, 45, 48, 4, 5]
    out = [Const("815", (1, 1, 1, 1), NCHW, INT32, np.zeros(1, np.int32))]
    no = 1219
    for v in vecs:
        out.append(Const(str(no), (1, 1, 1, len(v)), NCHW, INT32, np.array(v, np.int32)))
        no += 1
    for v in singles:
        out.append(Const(str(no), (1, 1, 1, 1), NCHW, INT32, np.array([v], np.int32)))
        no += 1
    return out


def grid_constants(net):
    out = []
    for i in range(3):
        for kind in ("cell", "anchor", "cells"):
            g = getattr(net, f"grid_{kind}{i}").numpy()  # (anchor, y, x, coordinate)
            out.append(Const(GRIDS[(kind, i)], g.shape, NHWC, FLOAT, g))
    return out


def build_graph(net):
    net = net.eval()
    ops = GraphOps(net)
    saved = facenet.decode_head
    facenet.decode_head = _head_hook(ops)
    try:
        facenet.run(ops, "input", True)
    finally:
        facenet.decode_head = saved
    g = ops.g
    scalars = [Const(n, (1, 1, 1, 1), NCHW, FLOAT, np.array([v], np.float32)) for n, v in SCALARS.values()]
    g.consts = ops.dw_consts + ops.weights + scalars + grid_constants(net) + int32_constants()
    g.grid_names = [GRIDS[(k, i)] for i in range(3) for k in ("cell", "anchor", "cells")]
    names = [c.name for c in g.consts]
    assert len(set(names)) == len(names) == 206, len(names)
    outs = [t for n in g.nodes for t in n.tensors[(2 if n.type == "Split" else len(n.tensors) - 1):]]
    assert len(set(outs)) == len(outs)
    assert not set(outs) & set(names)
    return g


# ------------------------------------------------------------------------------------------ interpreter
def _conv(x, w, b, k, s, p, groups):
    """x: H x W x C, w: O x (C/groups) x k x k."""
    h, wd, c = x.shape
    xp = np.pad(x, ((p, p), (p, p), (0, 0)))
    oh, ow = (h + 2 * p - k) // s + 1, (wd + 2 * p - k) // s + 1
    o = w.shape[0]
    out = np.zeros((oh, ow, o), np.float64)
    cg, og = c // groups, o // groups
    for ky in range(k):
        for kx in range(k):
            patch = xp[ky:ky + s * oh:s, kx:kx + s * ow:s, :]
            for gi in range(groups):
                out[:, :, gi * og:(gi + 1) * og] += patch[:, :, gi * cg:(gi + 1) * cg] @ \
                    w[gi * og:(gi + 1) * og, :, ky, kx].T.astype(np.float64)
    return (out + b).astype(np.float32)


def interpret(g, picture):
    consts = {c.name: c for c in g.consts}
    t = {"input": picture.astype(np.float32) / 255.0}

    def val(n):
        if n in t:
            return t[n]
        c = consts[n]
        v = c.values.astype(np.float32)
        if c.format == NHWC and c.dims[0] == 3:  # grid: (anchor, y, x, coord) -> y x (coord * 3 + anchor)
            a = v.reshape(c.dims)
            return a.transpose(1, 2, 3, 0).reshape(c.dims[1], c.dims[2], 6)
        return v.reshape(-1)

    for n in g.nodes:
        ins, out = n.tensors[:-1], n.tensors[-1]
        p = n.params
        if n.type in ("Conv", "DepthwiseConv"):
            wc, bc = consts[n.weights[0]], consts[n.weights[1]]
            o, k, _, ci = wc.dims
            w = wc.values.reshape(o, ci, k, k)
            t[out] = _conv(val(ins[0]), w, bc.values, k, p[6], p[2], p[10] if n.type == "DepthwiseConv" else 1)
        elif n.type == "Sigmoid":
            t[out] = (1 / (1 + np.exp(-val(ins[0])))).astype(np.float32)
        elif n.type in ("Mul", "Add", "Sub"):
            a, b = val(ins[0]), val(ins[1])
            t[out] = {"Mul": np.multiply, "Add": np.add, "Sub": np.subtract}[n.type](a, b).astype(np.float32)
        elif n.type == "MaxPool":
            x = val(ins[0])
            h, w, c = x.shape
            t[out] = x.reshape(h // 2, 2, w // 2, 2, c).max((1, 3))
        elif n.type == "Concat":
            t[out] = np.concatenate([val(i) for i in ins], -1)
        elif n.type == "Shuffle":
            x = val(ins[0])
            gr = p[0]
            c = x.shape[-1]
            t[out] = x.reshape(x.shape[:-1] + (gr, c // gr)).swapaxes(-1, -2).reshape(x.shape)
        elif n.type == "Split":
            x = val(ins[0])
            c = x.shape[-1] // 2
            t[n.tensors[1]], t[n.tensors[2]] = x[..., :c], x[..., c:]
        elif n.type == "Resize":
            t[out] = val(ins[0]).repeat(2, 0).repeat(2, 1)
        elif n.type == "Slice":
            t[out] = val(ins[0])[..., p[0]:p[1]]
        elif n.type == "Reshape":
            x = val(ins[0])
            t[out] = x.reshape(1, 1, -1) if p[2] == 1 else x.reshape(1, -1, 16)
        else:
            raise ValueError(n.type)
    return t["output"].reshape(-1, 16)
