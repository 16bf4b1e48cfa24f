#!/usr/bin/python3
"""Plots the runner's per-frame trace (--trace FILE.csv) over time as a PNG.

Panels, sharing the time axis (seconds of host clock from the first frame):
  zoom       1 / crop size: 1 is the whole frame, 1.08 a crop 8% smaller scaled back up
  position   centre of the crop window (x across, y down, fractions of the frame); for the
             face-following modes also the detector's box centre and the smoothed centre
  pulse      strength (0 to 0.6) and zoom of the face pulse of mode 2
  cost       time per frame around processFrame, the filter's 30 ms budget, and where the filter
             lowered its quality

usage: plot_trace.py TRACE.csv OUTPUT.png [--title TEXT]
"""
import argparse
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from trace_io import ToolError, read_trace  # noqa: E402


def column(rows, name, fn=None):
    out = []
    for r in rows:
        v = r.get(name)
        out.append(float("nan") if v is None else (fn(v, r) if fn else v))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("trace")
    ap.add_argument("output")
    ap.add_argument("--title", default="")
    a = ap.parse_args()
    rows = read_trace(a.trace)
    t0 = rows[0]["host_ms"] or 0.0
    t = [((r["host_ms"] or 0.0) - t0) / 1000.0 for r in rows]

    fig, ax = plt.subplots(4, 1, figsize=(10, 9), sharex=True,
                           gridspec_kw={"height_ratios": [3, 3, 2, 2]})
    if a.title:
        fig.suptitle(a.title)

    ax[0].plot(t, column(rows, "size", lambda s, r: 1.0 / s if s > 0 else float("nan")), color="tab:blue")
    ax[0].axhline(1.0, color="0.7", lw=0.8)
    ax[0].set_ylabel("zoom (1/size)")

    ax[1].plot(t, column(rows, "x", lambda x, r: x + (r["size"] or 0) / 2), label="window centre x", color="tab:blue")
    ax[1].plot(t, column(rows, "y", lambda y, r: y + (r["size"] or 0) / 2), label="window centre y", color="tab:orange")
    if any(r.get("smooth_x") is not None for r in rows):
        ax[1].plot(t, column(rows, "smooth_x"), "--", label="smoothed face x", color="tab:green")
        ax[1].plot(t, column(rows, "smooth_y"), "--", label="smoothed face y", color="tab:red")
    if any(r.get("box_x0") is not None for r in rows):
        ax[1].plot(t, [float("nan") if r["box_x0"] is None or r["x"] is None else
                       (r["box_x0"] + r["box_x1"]) / 2 / r["width"] for r in rows],
                   ".", ms=3, label="box centre x", color="tab:green")
        ax[1].plot(t, [float("nan") if r["box_y0"] is None or r["x"] is None else
                       (r["box_y0"] + r["box_y1"]) / 2 / r["height"] for r in rows],
                   ".", ms=3, label="box centre y", color="tab:red")
    ax[1].set_ylim(0.0, 1.0)
    ax[1].set_ylabel("position (frame fraction)")
    ax[1].legend(loc="upper right", fontsize="small", ncol=2)

    ax[2].plot(t, [r.get("pulse_strength") or 0.0 for r in rows], label="strength", color="tab:purple")
    ax[2].plot(t, column(rows, "pulse_zoom", lambda z, r: z / 5.0), label="zoom / 5", color="tab:brown")
    ax[2].set_ylim(-0.02, 0.65)
    ax[2].set_ylabel("pulse")
    ax[2].legend(loc="upper right", fontsize="small")

    ax[3].plot(t, [(r.get("cost_us") or 0.0) / 1000.0 for r in rows], color="tab:gray", lw=0.8)
    ax[3].axhline(30.0, color="tab:red", lw=0.8, ls=":", label="30 ms budget")
    prev = (1.0, 1.0)
    for ti, r in zip(t, rows):
        q = (r.get("ellipse_quality"), r.get("bilinear_quality"))
        if None not in q and q != prev:
            ax[3].axvline(ti, color="tab:red", lw=1.2)
            prev = q
    ax[3].set_ylim(0.0, max([35.0] + [(r.get("cost_us") or 0.0) / 900.0 for r in rows]))
    ax[3].set_ylabel("cost (ms)")
    ax[3].set_xlabel("time (s)")
    ax[3].legend(loc="upper right", fontsize="small")
    fig.tight_layout()
    try:
        fig.savefig(a.output, dpi=90)
    except (OSError, ValueError) as e:
        raise ToolError(f"cannot write {a.output}: {e}")
    print(a.output)


if __name__ == "__main__":
    try:
        main()
    except ToolError as e:
        sys.exit(f"plot_trace: {e}")
