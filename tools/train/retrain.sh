#!/bin/sh
# Trains the portrait-detection network, calibrates it on the calibration half of the validation split,
# exports the engine tables, fixture and ONNX file, and scores it on the test half.
#
#   tools/train/retrain.sh [--fine-tune [BASE]] [--mine] [--steps N] [--out DIR] [--cores N] [-- TRAIN.PY OPTIONS]
#
#   (default)           from scratch: 20000 steps, learning rate 3e-3
#   --fine-tune [BASE]  from BASE (default tools/train/checkpoint.pt): 5500 steps, learning rate 1.5e-3,
#                       300 warm-up steps, validation every 500 steps
#   --mine              (with --fine-tune) first list BASE's false detections on the training frames
#                       (OUT/mined.txt) and cut a quarter of the real training frames around them
#
# The run folder (default build/train/retrain) holds log.txt, last.pt, best.pt and final.pt; re-running
# the same command resumes it. The calibrated best checkpoint becomes tools/train/checkpoint.pt and the
# generated files are rewritten; the test-half figures go to OUT/test_half.txt.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
py=/usr/bin/python3
mode=scratch
base="$root/tools/train/checkpoint.pt"
steps=""
out="$root/build/train/retrain"
cores=""
mine=0
while [ $# -gt 0 ]; do
  case "$1" in
    --fine-tune)
      mode=fine
      if [ $# -gt 1 ] && [ "${2#-}" = "$2" ]; then base=$2; shift; fi ;;
    --mine) mine=1 ;;
    --steps) steps=$2; shift ;;
    --out) out=$2; shift ;;
    --cores) cores=$2; shift ;;
    --) shift; break ;;
    *) echo "retrain.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

need=0
"$py" -c "import torch, onnx, cv2, numpy" 2>/dev/null || need=1
"$py" -c "import ctypes; ctypes.CDLL('libyuv.so.0')" 2>/dev/null || need=1
if [ "$need" = 1 ]; then
  apt-get install -y --no-install-recommends python3-torch python3-onnx python3-opencv python3-numpy libyuv0
fi

export OMP_WAIT_POLICY=PASSIVE
mkdir -p "$out"
set -- "$@" --out "$out"
[ -n "$cores" ] && set -- "$@" --cores "$cores"
if [ "$mode" = fine ]; then
  # The base is copied first: calibration below overwrites tools/train/checkpoint.pt.
  [ -e "$out/base.pt" ] || cp "$base" "$out/base.pt"
  if [ "$mine" = 1 ]; then
    [ -e "$out/mined.txt" ] || "$py" "$root/tools/train/mine_negatives.py" "$out/base.pt" "$out/mined.txt"
    set -- "$@" --mined "$out/mined.txt"
  fi
  "$py" "$root/tools/train/train.py" --init "$out/base.pt" --steps "${steps:-5500}" --lr 1.5e-3 --warmup 300 \
    --eval-every 500 "$@"
else
  "$py" "$root/tools/train/train.py" --steps "${steps:-20000}" --lr 3e-3 "$@"
fi
"$py" "$root/tools/train/calibrate.py" "$out/best.pt" "$root/tools/train/checkpoint.pt" --max-fp 0.05 |
  tee "$out/calibration.txt"
"$py" "$root/tools/train/export.py" --checkpoint "$root/tools/train/checkpoint.pt"
"$py" "$root/tools/train/evaluate.py" "$root/tools/train/checkpoint.pt" --half test | tee "$out/test_half.txt"
