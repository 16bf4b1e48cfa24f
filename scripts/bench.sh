#!/usr/bin/env bash
# Builds and runs the whole-system benchmarks natively: the network against OpenCV's dnn module
# (installed here, a benchmark-only dependency), the frame path of every mode, memory and start-up.
# usage: scripts/bench.sh [net|frame|startup]...   (default: all three; figures go to standard output)
# Extra arguments for a program: BENCH_NET_ARGS, BENCH_FRAME_ARGS, BENCH_STARTUP_ARGS.
# BENCH_CPU: the processor the programs are pinned to (default: the last one; empty: not pinned).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
progs=("$@")
[ ${#progs[@]} -eq 0 ] && progs=(net frame startup)

"$root/scripts/setup.sh" native
if ! dpkg -s libopencv-dnn-dev >/dev/null 2>&1; then
  echo "bench: installing libopencv-dnn-dev"
  sudo_=""; [ "$(id -u)" -ne 0 ] && sudo_="sudo"
  $sudo_ apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq --no-install-recommends libopencv-dnn-dev >/dev/null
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
