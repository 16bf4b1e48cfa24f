#!/usr/bin/env bash
# Installs what the web page needs, builds the filter for WebAssembly (build/wasm) and serves web/ on
# 127.0.0.1 with Python's http.server (scripts/web_serve.py); prints the address. Open it in a browser with a camera.
# usage: scripts/web.sh [--port N] [--build-only]
#   PR_JOBS  parallel build jobs (default: every core)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
port=8026 serve=1
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [[ "${2:-}" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 65535 ] \
              || { echo "web.sh: --port needs a number from 1 to 65535" >&2; exit 2; }
            port="$2"; shift 2 ;;
    --build-only) serve=0; shift ;;
    *) echo "web.sh: unknown argument '$1' (usage: scripts/web.sh [--port N] [--build-only])" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh" web
"$root/scripts/debian_source.sh" libyuv "$root/build/third_party/libyuv"
"$root/scripts/debian_source.sh" cjson "$root/build/third_party/cjson"
cmake -S "$root" -B "$root/build/wasm" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/wasm-emscripten.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPR_YUV_SOURCE_DIR="$root/build/third_party/libyuv" \
  -DPR_CJSON_SOURCE_DIR="$root/build/third_party/cjson" >/dev/null
cmake --build "$root/build/wasm" -j "${PR_JOBS:-$(nproc)}" --target portrait_rhythm_web
mkdir -p "$root/web/wasm"
cp "$root/build/wasm/host/wasm/portrait_rhythm.js" "$root/build/wasm/host/wasm/portrait_rhythm.wasm" "$root/web/wasm/"
[ "$serve" = 1 ] || exit 0

echo "web.sh: serving the page at http://127.0.0.1:$port/ (Ctrl-C stops)"
exec /usr/bin/python3 "$root/scripts/web_serve.py" "$port" "$root/web"
