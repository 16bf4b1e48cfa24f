#!/usr/bin/python3
"""The committed model tables, fixture rows and ONNX file are what tools/train/export.py makes from the
committed checkpoint.

    /usr/bin/python3 tests/model/export_check.py --source REPO --work DIR

Exports tools/train/checkpoint.pt into DIR and compares: the generated source line by line except its
header comment (which names the versions of the exporting machine), the fixture byte for byte, the ONNX
file byte for byte when torch is the version that exported the committed one. Exit 77 (skipped) when
python3-torch or the shared data is missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

TABLES = "engine/model/embedded_model.cpp"
FIXTURE = "tests/fixtures/embedded_rows.bin"
ONNX = "tools/train/portrait_net.onnx"


def body(text):
    return [l for l in text.splitlines() if not l.startswith("//")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    try:
        import torch
    except ImportError:
        print("export_check: python3-torch is not installed; skipped")
        return 77
    if not os.path.isdir(os.path.join(args.source, "..", "shared", "faces")):
        print("export_check: no ../shared/faces next to the repository; skipped")
        return 77
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    res = subprocess.run([sys.executable, os.path.join(args.source, "tools", "train", "export.py"),
                          "--checkpoint", os.path.join(args.source, "tools", "train", "checkpoint.pt"),
                          "--out", args.work], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode != 0:
        print(res.stdout)
        print("export_check: export failed")
        return 1
    failures = []
    with open(os.path.join(args.source, TABLES)) as f:
        committed = f.read()
    with open(os.path.join(args.work, TABLES)) as f:
        fresh = f.read()
    a, b = body(committed), body(fresh)
    if a != b:
        k = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        failures.append(f"{TABLES}: differs from a fresh export at non-comment line {k + 1}")
    for rel in (FIXTURE, ONNX):
        with open(os.path.join(args.source, rel), "rb") as f:
            want = f.read()
        with open(os.path.join(args.work, rel), "rb") as f:
            got = f.read()
        if want == got:
            continue
        m = re.search(r"exported with torch (\S+),", committed)
        if rel == ONNX and (not m or m.group(1) != torch.__version__):
            print(f"export_check: {rel} differs, but the committed one was exported with another torch "
                  f"({m.group(1) if m else 'unknown'}, here {torch.__version__}); not compared")
            continue
        failures.append(f"{rel}: differs from a fresh export ({len(want)} / {len(got)} bytes)")
    for msg in failures:
        print("export_check: " + msg)
    if not failures:
        print("export_check: tables, fixture and ONNX file match the committed checkpoint")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
