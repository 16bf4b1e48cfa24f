#!/usr/bin/python3
"""Checks of the runner program, its trace and the picture tools, driving the built binaries.

usage: runner_checks.py --runner PATH [--emulator CMD] --work DIR --source DIR CASE
"""
import argparse
import csv
import glob
import os
import signal
import stat
import subprocess
import sys
import threading
import time

W, H = 64, 36  # small clip, even size


def pattern_clip(path, frames=12, header_extra="F25:1 Ip", w=W, h=H):
    """A clip with structure in every plane (a zoom or shift changes it); chroma ((w + 1) / 2) x ((h + 1) / 2)."""
    cw, ch = (w + 1) // 2, (h + 1) // 2
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} {header_extra} C420jpeg\n".encode())
        for k in range(frames):
            y = bytes((3 * x + 5 * r + k) % 220 + 16 for r in range(h) for x in range(w))
            u = bytes((7 * x + r) % 200 + 28 for r in range(ch) for x in range(cw))
            v = bytes((x + 9 * r) % 200 + 28 for r in range(ch) for x in range(cw))
            f.write(b"FRAME\n" + y + u + v)


def frames_of(path, w=W, h=H):
    with open(path, "rb") as f:
        f.readline()
        size = w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
        out = []
        while f.readline():
            out.append(f.read(size))
    return out


def read_trace(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class Checks:
    def __init__(self, a):
        self.a = a
        self.work = os.path.join(a.work, a.case)
        os.makedirs(self.work, exist_ok=True)
        self.clip = self.path("in.y4m")
        pattern_clip(self.clip)

    def path(self, name):
        return os.path.join(self.work, name)

    def run(self, *args, expect=0):
        cmd = self.a.emulator + [self.a.runner, "--quiet"] + [str(x) for x in args]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        if p.returncode != expect:
            sys.exit(f"{' '.join(cmd)}: exit {p.returncode}, expected {expect}\n{p.stderr}")
        return p.stderr

    def run_steady(self, *args):
        """A run whose output can be compared with another: on a loaded machine (qemu, parallel tests) a
        frame may go over the filter's budget and lower its quality; such runs are repeated."""
        for _ in range(8):
            err = self.run(*args)
            if "quality lowered" not in err:
                return err
        # Where every frame path is slower than the budget (sanitizers, an emulated processor running the
        # face network), the filter's quality drop makes outputs depend on timing: nothing can be compared.
        print("skipped: every run went over the filter's budget on this machine", file=sys.stderr)
        sys.exit(77)

    # Item: "configs" reaches the templates (set before "mode"), also from a file and in any order.
    def configs_change(self):
        a, b, c, d, e = (self.path(n) for n in ("a.y4m", "b.y4m", "c.y4m", "d.y4m", "e.y4m"))
        self.run_steady("--mode", 1, self.clip, a)
        self.run_steady("--mode", 1, "--configs", '{"heart_scale1": 1.5}', self.clip, b)
        with open(self.path("configs.json"), "w") as f:  # larger than one command-line argument may be
            f.write('{\n  "heart_scale1": 1.5' + " " * 300000 + '\n}\n')
        self.run_steady("--mode", 1, "--configs", "@" + self.path("configs.json"), self.clip, c)
        self.run_steady("--configs", '{"heart_scale1": 1.5}', "--mode", 1, self.clip, d)
        self.run_steady("--mode", 1, "--configs", '{"heart_scale1": 1.15}', self.clip, e)  # the README's example
        fa, fb, fc, fd, fe = (frames_of(p) for p in (a, b, c, d, e))
        assert fa[0] == fb[0], "frame 0 (whole frame at t = 0) should not depend on the scale"
        assert fa[3] != fb[3] and fa[3] != fe[3], "configs did not change the output"
        assert fb == fc == fd, "configs from a file or before --mode gave another output"
        # A scale beyond 2 is usable (and takes the double-precision window path).
        self.run_steady("--mode", 2, "--configs", '{"front_back_scale1": 2.5, "front_back_scale2": 4}', self.clip,
                 self.path("f.y4m"))
        # The ends of the filter's ranges are accepted (0.1 to 10 for scales, 0 to 1 for rates).
        self.run_steady("--mode", 2, "--configs", '{"front_back_scale1": 0.1, "front_back_scale2": 10, "lock_x_rate": 0,'
                        ' "lock_y_rate": 1}', self.clip, self.path("h.y4m"))
        self.run("--mode", 1, "--configs", "", self.clip, self.path("g.y4m"), expect=2)

    # Trace rows for every frame and mode; costs in fractional milliseconds for every mode.
    def trace(self):
        t0, t1 = self.path("t0.csv"), self.path("t1.csv")
        err0 = self.run("--mode", 0, "--trace", t0, self.clip, self.path("o0.y4m"))
        err1 = self.run("--mode", 1, "--trace", t1, self.clip, self.path("o1.y4m"))
        for err in (err0, err1):
            assert " cost ms per frame (around processFrame): median " in err, err
        r0, r1 = read_trace(t0), read_trace(t1)
        assert len(r0) == len(r1) == 12
        assert list(r1[0])[:9] == ["frame", "host_ms", "template_ms", "mode", "width", "height", "x", "y", "size"]
        assert [r["host_ms"] for r in r1[:3]] == ["1000", "1040", "1080"]
        assert all(r["mode"] == "0" and r["size"] == "" and float(r["cost_us"]) >= 0 for r in r0)
        assert r1[0]["size"] == "1" and float(r1[3]["size"]) < 1.0, r1[3]
        # Mode 1 at t = 120 ms: scale (1.08 - 1) * ease(240/350) + 1, the window centred.
        import math
        scale = 0.08 * (0.5 - 0.5 * math.cos(math.pi * 240 / 350)) + 1
        assert abs(float(r1[3]["size"]) - 1 / scale) < 1e-6 and r1[3]["template_ms"] == "120"
        assert abs(float(r1[3]["x"]) - (1 - 1 / scale) / 2) < 1e-6
        assert all(r["smooth_x"] == "" and r["box_x0"] == "" for r in r1), "mode 1 does not track"
        # Quality stays high unless a frame went over the budget (possible on a loaded machine), and
        # the summary says so exactly when it did not.
        lowered = any(r["ellipse_quality"] == "0" for r in r1)
        assert all(r["ellipse_quality"] in "01" and r["bilinear_quality"] in "01" for r in r1)
        assert lowered == ("quality lowered" in err1), err1
        assert lowered or all(r["bilinear_quality"] == "1" for r in r1)
        t6 = self.path("t6.csv")
        self.run("--mode", 6, "--trace", t6, self.clip, self.path("o6.y4m"))
        r6 = read_trace(t6)
        assert all(r["smooth_x"] != "" for r in r6), "tracking frames carry the smoothed centre"
        # The clip has no face: the centre drifts from (0.5, 0.4) towards the anchor (0.5, 0.35).
        assert abs(float(r6[0]["smooth_y"]) - 0.39) < 1e-6, r6[0]
        self.run("--mode", 1, "--trace", self.clip, self.clip, expect=2)  # never overwrites the input

    # A frame over the 30 ms budget lowers the quality; the summary says when.
    def slow_frames(self):
        t, u = self.path("t.csv"), self.path("u.csv")
        err = self.run("--mode", 1, "--slow-frames", "2,4", "--trace", t, self.clip, self.path("o.y4m"))
        lines = [l for l in err.splitlines() if "quality lowered" in l]
        rows = read_trace(t)
        assert len(lines) == 2 and "depends on the machine's speed" in lines[0], err
        assert float(rows[2]["cost_us"]) >= 40000 and float(rows[4]["cost_us"]) >= 40000
        # The runner's time covers the filter's own: frames it saw under 30 ms were not slow for the
        # filter either, so on a machine that kept the others fast the drops are exactly at 2 and 4.
        if all(float(r["cost_us"]) < 30000 for k, r in enumerate(rows) if k not in (2, 4)):
            assert "at frame 2 (host 1080 ms)" in lines[0] and "full-plane" in lines[0], lines[0]
            assert "at frame 4 (host 1160 ms)" in lines[1] and "nearest-neighbour" in lines[1], lines[1]
            assert [r["ellipse_quality"] for r in rows] == ["1", "1"] + ["0"] * 10
            assert [r["bilinear_quality"] for r in rows] == ["1"] * 4 + ["0"] * 8
        err = self.run("--mode", 1, "--trace", u, self.clip, self.path("p.y4m"))
        if all(float(r["cost_us"]) < 30000 for r in read_trace(u)):
            assert "quality lowered" not in err, err

    # The contact sheet shows the heartbeat: it picks the frames where the zoom peaks; the plot is written.
    def pictures(self):
        t, out = self.path("t.csv"), self.path("o.y4m")
        pattern_clip(self.clip, frames=60)
        self.run("--mode", 1, "--trace", t, self.clip, out)
        rows = read_trace(t)
        tools = os.path.join(self.a.source, "tools")
        p = subprocess.run([sys.executable, os.path.join(tools, "contact_sheet.py"), out, self.path("s.png"),
                            "--trace", t, "--list"], capture_output=True, text=True, check=True)
        picks = {line.split()[0]: [int(v) for v in line.split()[1:]] for line in p.stdout.splitlines()}
        zooms = [1 / float(r["size"]) for r in rows]
        top = max(range(len(zooms)), key=lambda k: zooms[k])
        assert top in picks["extremes"] and top in picks["strip"], (top, picks)
        assert zooms.index(1.0) in picks["extremes"] or min(zooms) in [zooms[k] for k in picks["extremes"]]
        assert sum(zooms[k] > 1.03 for k in picks["extremes"]) >= 3, "the sheet should show several beats"
        assert picks["strip"] == list(range(picks["strip"][0], picks["strip"][0] + 8))
        subprocess.run([sys.executable, os.path.join(tools, "plot_trace.py"), t, self.path("p.png")],
                       capture_output=True, check=True)
        for png in ("s.png", "p.png"):
            with open(self.path(png), "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n", png
        bad = subprocess.run([sys.executable, os.path.join(tools, "contact_sheet.py"), self.path("none.y4m"),
                              self.path("x.png")], capture_output=True, text=True)
        assert bad.returncode != 0 and len(bad.stderr.strip().splitlines()) == 1, bad.stderr

    # SIGINT and SIGTERM remove the partial output and trace.
    def signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            fifo = self.path("feed")
            if os.path.exists(fifo):
                os.remove(fifo)
            os.mkfifo(fifo)
            out, trace = self.path("o.y4m"), self.path("t.csv")
            for p in (out, trace):
                if os.path.exists(p):
                    os.remove(p)
            cmd = self.a.emulator + [self.a.runner, "--quiet", "--mode", "1", "--trace", trace, fifo, out]
            proc = subprocess.Popen(cmd, stderr=subprocess.PIPE)
            with open(fifo, "wb") as feed:
                with open(self.clip, "rb") as f:
                    head = f.readline()
                    feed.write(head + f.readline() + f.read(W * H * 3 // 2))
                    feed.flush()
                deadline = time.time() + 120
                while not (glob.glob(out + ".partial*") and glob.glob(trace + ".partial*")):
                    assert time.time() < deadline and proc.poll() is None, "the runner did not start"
                    time.sleep(0.05)
                time.sleep(0.2)
                proc.send_signal(sig)
                code = proc.wait(timeout=60)
            assert code == -sig, f"exit {code} after signal {sig}"
            left = [out, trace] + glob.glob(out + ".partial*") + glob.glob(trace + ".partial*")
            for p in left:
                assert not os.path.exists(p), f"{p} left behind after signal {sig}"

    # --draw-boxes marks the smoothed centre (and the box once a face is found) on the output.
    def draw_boxes(self):
        t, plain, marked = self.path("t.csv"), self.path("a.y4m"), self.path("b.y4m")
        self.run_steady("--mode", 6, "--trace", t, self.clip, plain)
        self.run_steady("--mode", 6, "--draw-boxes", self.clip, marked)
        self.run_steady("--mode", 1, "--draw-boxes", self.clip, self.path("c.y4m"))
        self.run_steady("--mode", 1, self.clip, self.path("d.y4m"))
        assert frames_of(self.path("c.y4m")) == frames_of(self.path("d.y4m")), "mode 1 tracks nothing to mark"
        rows = read_trace(t)
        for k, (a, b) in enumerate(zip(frames_of(plain), frames_of(marked))):
            r = rows[k]
            size, x0, y0 = float(r["size"]), float(r["x"]), float(r["y"])
            cx = (float(r["smooth_x"]) - x0) / size * W
            cy = (float(r["smooth_y"]) - y0) / size * H
            px, py = int(cx), int(cy)
            assert b[py * W + px] == 82 and a != b, f"frame {k}: no red cross at ({px}, {py})"
            changed = [i for i in range(W * H) if a[i] != b[i]]
            assert all(abs(i % W - px) <= 5 and abs(i // W - py) <= 5 for i in changed), "marks away from the centre"

    # Outputs that are not regular files are written in place; a regular file is never reached through a
    # planted link; a full device fails the run.
    def output_paths(self):
        with open(self.clip, "rb") as f:
            clip = f.read()
        # A device node stays a device node (private nodes: the machine's /dev is never written to).
        root = os.geteuid() == 0
        null, full = self.path("null"), self.path("full")
        if root:
            for node, minor in ((null, 3), (full, 7)):
                if os.path.lexists(node):
                    os.remove(node)
                os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
            self.run("--mode", 0, "--trace", self.path("t0.csv"), self.clip, null)
            assert stat.S_ISCHR(os.stat(null).st_mode), "the device node was replaced"
        # A FIFO's reader gets the clip.
        fifo = self.path("fifo")
        if os.path.lexists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
        reader.start()
        self.run("--mode", 0, self.clip, fifo)
        reader.join(timeout=120)
        assert got and got[0] == clip, "the FIFO's reader did not get the clip"
        assert stat.S_ISFIFO(os.stat(fifo).st_mode), "the FIFO was replaced"
        # A planted link where a temporary might be: the victim stays as it was, the output is written.
        out, victim = self.path("o.y4m"), self.path("victim")
        for p in (out, out + ".partial", victim):
            if os.path.lexists(p):
                os.remove(p)
        with open(victim, "w") as f:
            f.write("keep me")
        os.symlink(victim, out + ".partial")
        self.run("--mode", 0, self.clip, out)
        with open(victim) as f:
            assert f.read() == "keep me", "the run wrote through a planted link"
        with open(out, "rb") as f:
            assert f.read() == clip
        # An existing regular file is replaced whole; nothing is left beside it.
        self.run("--mode", 0, self.clip, out)
        assert glob.glob(out + ".partial?*") == [] and os.path.islink(out + ".partial")
        # A full device: one-line error, non-zero exit, for the clip and for the trace.
        if root:
            for args in (["--trace", self.path("t.csv"), self.clip, full], ["--trace", full, self.clip, self.path("f.y4m")]):
                err = self.run("--mode", 1, *args, expect=1)
                lines = err.strip().splitlines()
                assert len(lines) == 1 and f"cannot write '{full}': No space left on device" in lines[0], err
                assert not glob.glob(self.path("t.csv*")) and not glob.glob(self.path("f.y4m*")), "left behind"
                assert stat.S_ISCHR(os.stat(full).st_mode), "the device node was replaced"

    # A clip on standard output carries nothing but the clip, whatever the library prints.
    def stdout_clip(self):
        cmd = self.a.emulator + [self.a.runner, "--quiet", "--mode", "0", self.clip, "-"]
        p = subprocess.run(cmd, capture_output=True, timeout=600)
        with open(self.clip, "rb") as f:
            assert p.returncode == 0 and p.stdout == f.read(), p.stdout[:80]
        # Piped into a second runner, as the README shows.
        first = subprocess.Popen(self.a.emulator + [self.a.runner, "--quiet", "--mode", "4", self.clip, "-"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        second = subprocess.run(self.a.emulator + [self.a.runner, "--quiet", "--mode", "0", "-",
                                                   self.path("piped.y4m")], stdin=first.stdout, capture_output=True,
                                timeout=600)
        first.stdout.close()
        assert first.wait(timeout=600) == 0 and second.returncode == 0, second.stderr
        self.run("--mode", 4, self.clip, self.path("direct.y4m"))
        assert frames_of(self.path("piped.y4m")) == frames_of(self.path("direct.y4m"))

    # Odd widths and heights: the clip's chroma ((w + 1) / 2 columns) reaches the filter as (w / 2) columns
    # and comes back with its last column and row repeated; a frame passed through comes back as it was.
    def odd_sizes(self):
        for w, h in ((33, 17), (51, 35), (1, 1), (3, 1)):  # small enough that the pattern does not wrap
            clip, out = self.path(f"in{w}x{h}.y4m"), self.path(f"out{w}x{h}.y4m")
            pattern_clip(clip, frames=4, w=w, h=h)
            self.run("--mode", 0, clip, out)
            assert frames_of(out, w, h) == frames_of(clip, w, h), (w, h)
            for mode in (1, 4, 6):
                self.run("--mode", mode, "--draw-boxes", clip, out)
                got = frames_of(out, w, h)
                assert len(got) == 4 and all(len(f) == len(frames_of(clip, w, h)[0]) for f in got), (w, h, mode)
            # Mode 1 at t = 0 redraws the whole frame: the chroma the filter has comes back in place (within the
            # resampling of its half-pixel-wider chroma window, at most 3 levels here; a sample read from the wrong
            # row or column is 7 or more away), and the column and row it has no sample of repeat their neighbours.
            self.run_steady("--mode", 1, clip, out)
            a, b = frames_of(clip, w, h)[0], frames_of(out, w, h)[0]
            cw, ch = (w + 1) // 2, (h + 1) // 2
            fw, fh = w // 2, h // 2
            assert a[:w * h] == b[:w * h], (w, h)
            for plane in range(2):
                src = a[w * h + plane * cw * ch:]
                dst = b[w * h + plane * cw * ch:]
                for r in range(ch):
                    for c in range(cw):
                        if fw == 0 or fh == 0:
                            want = src[r * cw + c]
                        else:
                            want = src[min(r, fh - 1) * cw + min(c, fw - 1)]
                        assert abs(dst[r * cw + c] - want) <= 3, (w, h, plane, r, c, dst[r * cw + c], want)
                        if fw and fh and (c >= fw or r >= fh):
                            assert dst[r * cw + c] == dst[min(r, fh - 1) * cw + min(c, fw - 1)], (w, h, r, c)

    # "small_faces": on a clip whose face is 8 px wide in the letterbox, mode 6 follows the face it misses
    # without; off, the output is the same as without the member.
    def small_faces(self):
        shared = os.path.join(self.a.source, "..", "shared")
        if not os.path.exists(os.path.join(shared, "faces", "clips", "asl_hungry.y4m")):
            print("skipped: no shared data", file=sys.stderr)
            sys.exit(77)
        frames = 12 if self.a.emulator else 40
        subprocess.run(["/usr/bin/python3", os.path.join(self.a.source, "tools", "make_small_face_clips.py"), self.work,
                        "--shared", shared, "--only", "asl_hungry_1280x720", "--frames", str(frames)],
                       check=True, capture_output=True)
        clip, truth = self.path("asl_hungry_1280x720.y4m"), self.path("asl_hungry_1280x720.boxes.csv")
        plain, off, on = self.path("plain.y4m"), self.path("off.y4m"), self.path("on.y4m")
        t_off, t_on = self.path("off.csv"), self.path("on.csv")
        self.run_steady("--mode", 6, clip, plain)
        self.run_steady("--mode", 6, "--configs", '{"small_faces": false}', "--trace", t_off, clip, off)
        self.run_steady("--mode", 6, "--configs", '{"small_faces": true}', "--trace", t_on, clip, on)
        with open(plain, "rb") as a, open(off, "rb") as b:
            assert a.read() == b.read(), "small_faces false changed the output"
        boxes = {int(r["frame"]): [float(r[k]) for k in ("x0", "y0", "x1", "y1")] for r in read_trace(truth)}

        def on_face(r):
            if r["box_x0"] == "":
                return False
            b, t = [float(r[k]) for k in ("box_x0", "box_y0", "box_x1", "box_y1")], boxes[int(r["frame"])]
            iw = max(0.0, min(b[2], t[2]) - max(b[0], t[0]))
            ih = max(0.0, min(b[3], t[3]) - max(b[1], t[1]))
            union = (b[2] - b[0]) * (b[3] - b[1]) + (t[2] - t[0]) * (t[3] - t[1]) - iw * ih
            return iw * ih >= 0.5 * union

        # The first frame is the whole frame's alone; the first tile finds the face on the second.
        found = [on_face(r) for r in read_trace(t_on)]
        missed = [k for k, f in enumerate(found) if not f and k > 0]
        assert not missed, f"frames without the face with small_faces on: {missed}"
        with open(on, "rb") as a, open(plain, "rb") as b:
            assert a.read() != b.read(), "small_faces true changed nothing"

    # Header without a frame rate: 25 fps, said on standard error.
    def no_rate(self):
        pattern_clip(self.clip, frames=3, header_extra="Ip")
        t = self.path("t.csv")
        err = self.run("--mode", 1, "--trace", t, self.clip, self.path("o.y4m"))
        assert "gives no frame rate (F); taking 25 fps" in err, err
        assert [r["host_ms"] for r in read_trace(t)] == ["1000", "1040", "1080"]

    def help(self):
        p = subprocess.run(self.a.emulator + [self.a.runner, "--help"], capture_output=True, text=True, check=True)
        for text in ("1 heartbeat zoom", "6 portrait framing", "8 keep the current keyframes running",
                     "heart_scale1       1.08", "lock_y_rate        0.35", "0 to 1", "0.1 to 10", "example:",
                     "--trace FILE.csv", "--draw-boxes", "@FILE", "25 fps"):
            assert text in p.stdout, text

    # The demo command reports bad arguments in one line, before installing or building anything.
    def demo_errors(self):
        demo = os.path.join(self.a.source, "scripts", "demo.sh")
        for args in (["--input", self.path("missing.y4m")], ["--modes", "1 9"], ["--input"], ["--frobnicate"]):
            p = subprocess.run([demo, self.path("demo")] + args, capture_output=True, text=True, timeout=60)
            lines = p.stderr.strip().splitlines()
            assert p.returncode != 0 and len(lines) == 1 and lines[0].startswith("demo: "), (args, p.stderr)
            assert "Traceback" not in p.stderr and not p.stdout.strip(), (args, p.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--work", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("case")
    a = ap.parse_args()
    a.emulator = [e for e in a.emulator.split(";") if e]
    getattr(Checks(a), a.case)()


if __name__ == "__main__":
    main()
