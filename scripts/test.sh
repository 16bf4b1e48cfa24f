#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: natively, natively under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threading tests under ThreadSanitizer, and the aarch64 build under qemu,
# once on a processor with half-precision arithmetic and once on one without (Cortex-A53).
# Build trees go to build/ beside the sources.  usage: scripts/test.sh [native|asan|tsan|aarch64|aarch64-a53]...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(native asan tsan aarch64 aarch64-a53)

"$root/scripts/setup.sh" all

configure_build() {  # dir, cmake args... [-- targets...]
  local dir="$1"; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=(--target "$@")
  cmake -S "$root" -B "$root/build/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs" "${targets[@]}"
}

for stage in "${stages[@]}"; do
  echo "=== $stage ==="
  case "$stage" in
    native)
      configure_build native
      ctest --test-dir "$root/build/native" --output-on-failure -j "$jobs" ;;
    asan)
      configure_build asan -DPR_SANITIZE=address -DPR_BUILD_BENCH=OFF
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" ;;
    tsan)
      configure_build tsan -DPR_SANITIZE=thread -DPR_BUILD_BENCH=OFF -- threads_tests
      TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -R 'Threads\.' ;;
    aarch64)
      configure_build aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
      # A processor with half-precision arithmetic, named rather than left to qemu's default.
      QEMU_CPU=max PR_EXPECT_FP16=1 ctest --test-dir "$root/build/aarch64" --output-on-failure -j "$jobs" ;;
    aarch64-a53)
      # ARMv8.0 without half-precision arithmetic: the library must run there on single precision.
      configure_build aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
      QEMU_CPU=cortex-a53 PR_EXPECT_FP16=0 ctest --test-dir "$root/build/aarch64" --output-on-failure -j "$jobs" ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "all tests passed: ${stages[*]}"
