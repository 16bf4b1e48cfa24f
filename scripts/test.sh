#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: natively, natively under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threading and detector tests and a short soak under ThreadSanitizer, a bounded run
# of every fuzzer, and the aarch64 build under qemu (threading suite and soak linked statically), once on
# a processor with half-precision arithmetic and once on one without (Cortex-A53).
# Build trees go to build/ beside the sources.
# The web stage builds the page's WebAssembly module and checks the page in headless Chromium with a
# fake camera, against the native runner.
# usage: scripts/test.sh [native|asan|tsan|fuzz|aarch64|aarch64-a53|web]...
#   PR_FUZZ_SECONDS  seconds per fuzzer in the fuzz stage (default 20)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${PR_JOBS:-$(nproc)}"  # PR_JOBS: parallel build and test jobs (default: every core)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(native asan tsan fuzz aarch64 aarch64-a53 web)
fuzzers=(fuzz_properties fuzz_frame fuzz_y4m fuzz_kernels fuzz_detections)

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
      configure_build tsan -DPR_SANITIZE=thread -DPR_BUILD_BENCH=OFF -- threads_tests detector_tests portrait_rhythm_soak
      TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -R 'Threads\.|Soak\.|Detector' ;;
    fuzz)
      # libFuzzer with Debian's clang; each fuzzer starts from its seed corpus (copied, so the source
      # tree stays as it is) and runs for a bounded time.
      CC=clang CXX=clang++ configure_build fuzz -DPR_SANITIZE=fuzzer -DPR_BUILD_TESTS=OFF -DPR_BUILD_BENCH=OFF \
        -- "${fuzzers[@]}"
      for f in "${fuzzers[@]}"; do
        corpus="$root/build/fuzz/corpus/${f#fuzz_}"
        mkdir -p "$corpus"
        cp "$root/fuzz/corpus/${f#fuzz_}"/* "$corpus"/
        log="$root/build/fuzz/$f.log"
        if ! "$root/build/fuzz/fuzz/$f" -max_total_time="${PR_FUZZ_SECONDS:-20}" -rss_limit_mb=2560 \
             -print_final_stats=1 -artifact_prefix="$root/build/fuzz/$f-" "$corpus" >"$log" 2>&1; then
          tail -n 60 "$log" >&2
          echo "$f: failure found (input saved as build/fuzz/$f-*)" >&2
          exit 1
        fi
        echo "$f: $(grep -o 'number_of_executed_units: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$') executions, no failure"
      done ;;
    aarch64)
      "$root/scripts/debian_source.sh" cjson "$root/build/third_party/cjson"
      configure_build aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
        -DPR_STATIC_THREAD_TESTS=ON -DPR_CJSON_SOURCE_DIR="$root/build/third_party/cjson"
      # A processor with half-precision arithmetic, named rather than left to qemu's default.
      QEMU_CPU=max PR_EXPECT_FP16=1 ctest --test-dir "$root/build/aarch64" --output-on-failure -j "$jobs" ;;
    aarch64-a53)
      # ARMv8.0 without half-precision arithmetic: the library must run there on single precision.
      "$root/scripts/debian_source.sh" cjson "$root/build/third_party/cjson"
      configure_build aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
        -DPR_STATIC_THREAD_TESTS=ON -DPR_CJSON_SOURCE_DIR="$root/build/third_party/cjson"
      QEMU_CPU=cortex-a53 PR_EXPECT_FP16=0 ctest --test-dir "$root/build/aarch64" --output-on-failure -j "$jobs" ;;
    web)
      PR_JOBS="$jobs" "$root/scripts/web.sh" --build-only
      configure_build native -- portrait_rhythm_runner tavri_portrait_rhythm_extension
      (cd "$root/tests/web" && npm ci --no-audit --no-fund --loglevel=error)
      node "$root/tests/web/web_test.mjs" --out "$root/build/web-test" ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "all tests passed: ${stages[*]}"
