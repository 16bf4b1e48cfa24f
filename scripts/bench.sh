#!/usr/bin/env bash
# Builds and runs the whole-system benchmarks natively: the network against OpenCV's dnn module and
# ONNX Runtime (both installed here, benchmark-only dependencies), the frame path of every mode,
# memory and start-up.
# usage: scripts/bench.sh [net|frame|startup]...   (default: all three; figures go to standard output)
# Extra arguments for a program: BENCH_NET_ARGS, BENCH_FRAME_ARGS, BENCH_STARTUP_ARGS.
# BENCH_CPU: the processor the programs are pinned to (default: the last one; empty: not pinned).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
progs=("$@")
[ ${#progs[@]} -eq 0 ] && progs=(net frame startup)

"$root/scripts/setup.sh" native
missing=()
dpkg -s libopencv-dnn-dev >/dev/null 2>&1 || missing+=(libopencv-dnn-dev)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  sudo_=""; [ "$(id -u)" -ne 0 ] && sudo_="sudo"
  $sudo_ apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime's CPU library from npm (onnxruntime-node ships it), into a cache folder: the exact
# versions and integrity hashes of bench/onnxruntime/package-lock.json (npm ci refuses a tarball that
# does not match them), no install scripts run. bench_net only dlopens the library.
ort="$root/build/third_party/onnxruntime"
if [[ " ${progs[*]} " == *" net "* ]] && ! cmp -s "$root/bench/onnxruntime/package-lock.json" "$ort/package-lock.json"; then
  if command -v npm >/dev/null 2>&1; then
    echo "bench: installing onnxruntime-node (npm ci --ignore-scripts) into build/third_party/onnxruntime"
    rm -rf "$ort" && mkdir -p "$ort"
    cp "$root/bench/onnxruntime/package.json" "$root/bench/onnxruntime/package-lock.json" "$ort/"
    (cd "$ort" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) ||
      { echo "bench: npm ci failed; bench_net runs without ONNX Runtime" >&2; rm -f "$ort/package-lock.json"; }
  else
    echo "bench: npm not found; bench_net runs without ONNX Runtime" >&2
  fi
fi

build="$root/build/native"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target $(printf 'bench_%s ' "${progs[@]}") >/dev/null

# One processor for every program: no migration between cores in the middle of a timing.
pin=()
cpu="${BENCH_CPU-$(( $(nproc) - 1 ))}"
if [ -n "$cpu" ] && command -v taskset >/dev/null 2>&1; then pin=(taskset -c "$cpu"); fi

for p in "${progs[@]}"; do
  case "$p" in
    net) echo "=== bench_net ==="; "${pin[@]}" "$build/bench/bench_net" ${BENCH_NET_ARGS:-} ;;
    frame) echo "=== bench_frame ==="; "${pin[@]}" "$build/bench/bench_frame" ${BENCH_FRAME_ARGS:-} ;;
    startup) echo "=== bench_startup ==="; "${pin[@]}" "$build/bench/bench_startup" ${BENCH_STARTUP_ARGS:-} ;;
    *) echo "unknown benchmark $p" >&2; exit 2 ;;
  esac
done
