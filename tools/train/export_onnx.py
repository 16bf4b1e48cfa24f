"""ONNX export of the deployed network (with its box decoding) in a form other engines can load.

The network is the same `facenet.run` code; only the tensor plumbing differs from `facenet.TorchOps`:
every shape is a Python integer taken before tracing, so the exported graph carries constant shapes
instead of Shape/Gather/Div chains (which some importers cannot fold), and the decoding's grids are
constants of exactly the shape of the tensor they are added to or multiplied with.

    import export_onnx; export_onnx.export(net, "portrait_net.onnx")
"""
import warnings

import torch

import facenet


class _StaticOps(facenet.TorchOps):
    """TorchOps with shapes frozen to Python integers (the input is always 1 x 3 x 128 x 128)."""

    @staticmethod
    def _dims(x):
        return [int(d) for d in x.shape]

    def shuffle(self, x, g, **_):
        n, c, hh, ww = self._dims(x)
        return x.reshape(n, g, c // g, hh, ww).transpose(1, 2).reshape(n, c, hh, ww)

    def split2(self, x):
        c = self._dims(x)[1]
        return x[:, : c // 2], x[:, c // 2:]

    def grid(self, kind, i):
        return super().grid(kind, i).clone().contiguous()

    def flatten(self, x):
        n, c, hh, ww = self._dims(x)
        return x.permute(0, 2, 3, 1).reshape(n, hh * ww * c)

    def final(self, rows):
        total = sum(self._dims(r)[1] for r in rows)
        return torch.cat(rows, 1).reshape(1, total // facenet.VALUES, facenet.VALUES)


class Deployed(torch.nn.Module):
    """The deployed forward (1008 decoded rows) over the export-friendly plumbing."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return facenet.run(_StaticOps(self.net), x, True)


def export(net, path, check=True):
    """Writes the ONNX file; with check, first verifies that the export-only forward computes what
    the network's own deployed forward computes."""
    net.eval()
    module = Deployed(net).eval()
    if check:
        x = torch.rand(2, 3, 128, 128, generator=torch.Generator().manual_seed(3))
        with torch.no_grad():
            for k in range(x.shape[0]):
                want = net(x[k:k + 1], deploy=True)
                got = module(x[k:k + 1])
                err = float((want - got).abs().max()) / max(1.0, float(want.abs().max()))
                assert err < 1e-6, err
    with warnings.catch_warnings():
        # The shapes are meant to be frozen: the input size never changes.
        warnings.simplefilter("ignore", torch.jit.TracerWarning)
        torch.onnx.export(module, torch.zeros(1, 3, 128, 128), path, opset_version=11,
                          input_names=["input"], output_names=["output"], do_constant_folding=True)
