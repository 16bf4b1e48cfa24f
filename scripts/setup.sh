#!/usr/bin/env bash
# Installs what building, testing and the demo need on a fresh Debian 12 machine (run as root).
# Safe to run again: it only installs what is missing.
set -euo pipefail

native=(cmake make g++ pkg-config libsimde-dev libyuv-dev libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev
        libjpeg62-turbo-dev libpng-dev python3-numpy python3-skimage python3-pil python3-matplotlib)
cross=(g++-aarch64-linux-gnu qemu-user dpkg-dev)
fuzz=(clang libclang-rt-14-dev)
arm64=(libyuv-dev:arm64 libcjson-dev:arm64 libgtest-dev:arm64 libjpeg62-turbo-dev:arm64 libpng-dev:arm64)

want="${1:-all}"   # all | native
# Names without an architecture are the machine's own (a bare name is ambiguous to dpkg once the arm64
# copy of a library is installed too).
arch="$(dpkg --print-architecture)"
missing() { for p in "$@"; do q="$p"; [[ "$q" == *:* ]] || q="$q:$arch"; dpkg -s "$q" >/dev/null 2>&1 || dpkg -s "$p" >/dev/null 2>&1 || echo "$p"; done; }

sudo_=""
[ "$(id -u)" -ne 0 ] && sudo_="sudo"
export DEBIAN_FRONTEND=noninteractive

need=($(missing "${native[@]}"))
[ "$want" = all ] && need+=($(missing "${cross[@]}") $(missing "${fuzz[@]}"))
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
