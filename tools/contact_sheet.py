#!/usr/bin/python3
"""Writes a contact sheet (PNG) of an 8-bit 4:2:0 Y4M clip.

With --trace (the runner's per-frame trace of the clip) the sheet shows the frames where the effect
is at its extremes (strongest zoom, shift or pulse, and the calmest frame), then a strip of
consecutive frames around the strongest moment, each labelled with its template time, zoom and
pulse. Without a trace it shows evenly spaced frames.

usage: contact_sheet.py INPUT.y4m OUTPUT.png [--trace TRACE.csv] [--frames 8] [--strip 8]
                        [--columns 4] [--thumb 320] [--title TEXT] [--list]
"""
import argparse
import sys

import numpy as np
from PIL import Image, ImageDraw

from trace_io import ToolError, read_trace


def read_y4m(path):
    try:
        f = open(path, "rb")
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror}")
    with f:
        header = f.readline(4097).decode("ascii", "replace").split()
        if not header or header[0] != "YUV4MPEG2":
            raise ToolError(f"{path} is not a Y4M clip")
        fields = {t[0]: t[1:] for t in header[1:]}
        try:
            w, h = int(fields["W"]), int(fields["H"])
        except (KeyError, ValueError):
            raise ToolError(f"{path}: the Y4M header lacks a valid width or height")
        if w <= 0 or h <= 0 or w % 2 or h % 2 or fields.get("C", "420") not in ("420", "420jpeg", "420mpeg2", "420paldv"):
            raise ToolError(f"{path}: only even-sized 8-bit 4:2:0 clips are supported")
        size = w * h * 3 // 2
        frames = []
        while f.readline(1025):
            buf = f.read(size)
            if len(buf) < size:
                break
            frames.append(np.frombuffer(buf, np.uint8))
    return w, h, frames


def to_rgb(buf, w, h):
    y = buf[: w * h].reshape(h, w).astype(np.float64)
    u = buf[w * h: w * h * 5 // 4].reshape(h // 2, w // 2).astype(np.float64)
    v = buf[w * h * 5 // 4:].reshape(h // 2, w // 2).astype(np.float64)
    u = u.repeat(2, 0).repeat(2, 1) - 128
    v = v.repeat(2, 0).repeat(2, 1) - 128
    c = 1.164 * (y - 16)
    rgb = np.stack([c + 1.596 * v, c - 0.392 * u - 0.813 * v, c + 2.017 * u], axis=-1)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def effect_strength(row):
    """How far a frame is from the untouched picture: zoom beyond 1, shift of the window centre, pulse."""
    size = row.get("size") or 1.0
    x = row.get("x") or 0.0
    y = row.get("y") or 0.0
    zoom = 1.0 / size if size > 0 else 1.0
    shift = abs(x + size / 2 - 0.5) + abs(y + size / 2 - 0.5)
    return abs(zoom - 1.0) + shift + (row.get("pulse_strength") or 0.0)


def pick_extremes(trace, count, spacing=3):
    """Frames at the peaks of the effect (strongest first, kept apart) and its calmest frame, in order."""
    e = np.array([effect_strength(r) for r in trace])
    n = len(e)
    if n == 0 or float(e.max() - e.min()) < 1e-6:
        return None
    peaks = [k for k in range(n)
             if (k == 0 or e[k] >= e[k - 1]) and (k == n - 1 or e[k] >= e[k + 1]) and e[k] > e.min() + 1e-6]
    peaks.sort(key=lambda k: (-e[k], k))
    chosen = [int(np.argmin(e))]
    for k in peaks:
        if len(chosen) >= count:
            break
        if all(abs(k - c) >= spacing for c in chosen):
            chosen.append(k)
    return sorted(chosen), int(np.argmax(e))


def label(k, row):
    if row is None:
        return f"frame {k}"
    text = f"frame {k}"
    if row.get("template_ms") is not None:
        text += f"  t {row['template_ms']:.0f} ms"
    if row.get("size"):
        text += f"  zoom {1.0 / row['size']:.3f}"
    if row.get("pulse_strength"):
        text += f"  pulse {row['pulse_strength']:.2f}"
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--trace")
    ap.add_argument("--frames", type=int, default=8)
    ap.add_argument("--strip", type=int, default=8, help="consecutive frames around the strongest moment")
    ap.add_argument("--columns", type=int, default=4)
    ap.add_argument("--thumb", type=int, default=320)
    ap.add_argument("--title", default="")
    ap.add_argument("--list", action="store_true", help="print the chosen frames")
    a = ap.parse_args()
    if a.frames < 1 or a.columns < 1 or a.thumb < 16 or a.strip < 0:
        raise ToolError("--frames and --columns must be positive, --thumb at least 16, --strip not negative")
    w, h, frames = read_y4m(a.input)
    if not frames:
        raise ToolError(f"{a.input} has no frames")
    trace = read_trace(a.trace) if a.trace else None
    if trace is not None and len(trace) != len(frames):
        raise ToolError(f"{a.trace} has {len(trace)} rows for {len(frames)} frames of {a.input}")

    picked = pick_extremes(trace, a.frames) if trace else None
    strip = []
    if picked:
        picks, strongest = picked
        half = a.strip // 2
        first = max(0, min(strongest - half, len(frames) - a.strip))
        strip = list(range(first, min(first + a.strip, len(frames))))
    else:
        n = min(a.frames, len(frames))
        picks = [round(i * (len(frames) - 1) / max(n - 1, 1)) for i in range(n)]
    if a.list:
        print("extremes", *picks)
        if strip:
            print("strip", *strip)

    tw, th = a.thumb, max(1, round(a.thumb * h / w))
    cols = min(a.columns, max(len(picks), len(strip)))
    sections = [("extremes of the effect" if strip else "", picks)]
    if strip:
        sections.append((f"consecutive frames {strip[0]} to {strip[-1]} around the strongest moment", strip))
    head = 20
    height = (24 if a.title else 0) + sum(head * bool(t) + ((len(p) + cols - 1) // cols) * (th + 16)
                                          for t, p in sections)
    sheet = Image.new("RGB", (cols * tw, height), (24, 24, 24))
    draw = ImageDraw.Draw(sheet)
    top = 0
    if a.title:
        draw.text((6, 6), a.title, fill=(230, 230, 230))
        top = 24
    for title, ks in sections:
        if title:
            draw.text((6, top + 4), title, fill=(170, 200, 230))
            top += head
        for i, k in enumerate(ks):
            img = Image.fromarray(to_rgb(frames[k], w, h)).resize((tw, th), Image.BILINEAR)
            x, y = (i % cols) * tw, top + (i // cols) * (th + 16)
            sheet.paste(img, (x, y))
            draw.text((x + 4, y + th + 2), label(k, trace[k] if trace else None), fill=(200, 200, 200))
        top += ((len(ks) + cols - 1) // cols) * (th + 16)
    try:
        sheet.save(a.output)
    except (OSError, ValueError) as e:
        raise ToolError(f"cannot write {a.output}: {e}")
    if not a.list:
        print(a.output)


if __name__ == "__main__":
    try:
        main()
    except ToolError as e:
        sys.exit(f"contact_sheet: {e}")
