"""Reading the runner's per-frame trace (--trace FILE.csv), shared by the picture tools."""
import csv


class ToolError(Exception):
    """A problem with the tool's input or output, reported as one line."""


def read_trace(path):
    """Rows of the trace as dicts of floats, None for empty fields (absent values)."""
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror}")
    if not rows or "size" not in rows[0]:
        raise ToolError(f"{path} is not a runner trace (or has no frames)")
    out = []
    for r in rows:
        try:
            out.append({k: (float(v) if v not in ("", None) else None) for k, v in r.items()})
        except ValueError:
            raise ToolError(f"{path}: bad value in frame {r.get('frame')}")
    return out
