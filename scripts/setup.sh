#!/usr/bin/env bash
# Installs what building, testing and the demo need on a fresh Debian 12 machine (run as root).
# Safe to run again: it only installs what is missing.
set -euo pipefail

native=(cmake make g++ pkg-config libsimde-dev libyuv-dev libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev
        libjpeg62-turbo-dev libpng-dev python3-numpy python3-skimage python3-pil python3-matplotlib)
cross=(g++-aarch64-linux-gnu qemu-user dpkg-dev)
fuzz=(clang libclang-rt-14-dev)
# The web page: the WebAssembly build, the browser its tests drive (Node.js and npm for those tests), and
# dpkg-dev for unpacking the source packages of libyuv and cJSON.
web=(emscripten chromium nodejs dpkg-dev)
arm64=(libyuv-dev:arm64 libcjson-dev:arm64 libgtest-dev:arm64 libjpeg62-turbo-dev:arm64 libpng-dev:arm64)

want="${1:-all}"   # all | native | web
# Names without an architecture are the machine's own (a bare name is ambiguous to dpkg once the arm64
# copy of a library is installed too).
arch="$(dpkg --print-architecture)"
missing() { for p in "$@"; do q="$p"; [[ "$q" == *:* ]] || q="$q:$arch"; dpkg -s "$q" >/dev/null 2>&1 || dpkg -s "$p" >/dev/null 2>&1 || echo "$p"; done; }

sudo_=""
[ "$(id -u)" -ne 0 ] && sudo_="sudo"
export DEBIAN_FRONTEND=noninteractive

need=($(missing "${native[@]}"))
[ "$want" = all ] && need+=($(missing "${cross[@]}") $(missing "${fuzz[@]}"))
if [ "$want" = all ] || [ "$want" = web ]; then
  need+=($(missing "${web[@]}"))
  # A Node.js that bundles its own npm (as other Node.js packages do) conflicts with Debian's npm.
  command -v npm >/dev/null || need+=(npm)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  $sudo_ apt-get update -qq
  $sudo_ apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ "$want" = all ]; then
  need=($(missing "${arm64[@]}"))
  if [ ${#need[@]} -gt 0 ]; then
    echo "setup: installing ${need[*]}"
    dpkg --print-foreign-architectures | grep -qx arm64 || $sudo_ dpkg --add-architecture arm64
    $sudo_ apt-get update -qq
    $sudo_ apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
fi
