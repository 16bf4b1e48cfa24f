#!/usr/bin/env bash
# The main job: installs what is needed, builds, makes the default clip (a hand-held shot of a
# public-domain portrait) and runs it through the filter in every rhythm mode. Writes the clips and
# one contact sheet per mode to out/demo/ (or the folder given) and prints where.
#   usage: scripts/demo.sh [OUTPUT_DIR] [--input CLIP.y4m] [--modes "1 2 3 4 5"]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
outdir="$root/out/demo"
input=""
modes="1 2 3 4 5"
while [ $# -gt 0 ]; do
  case "$1" in
    --input) input="$2"; shift 2 ;;
    --modes) modes="$2"; shift 2 ;;
    -*) echo "demo: unknown option $1" >&2; exit 2 ;;
    *) outdir="$1"; shift ;;
  esac
done

"$root/scripts/setup.sh" native
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DPR_BUILD_TESTS=OFF -DPR_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target portrait_rhythm_runner tavri_portrait_rhythm_extension
runner="$root/build/release/host/portrait_rhythm_runner"
py=/usr/bin/python3

mkdir -p "$outdir"
if [ -z "$input" ]; then
  input="$outdir/input.y4m"
  "$py" "$root/tools/make_demo_clip.py" "$input" >/dev/null
fi
"$py" "$root/tools/contact_sheet.py" "$input" "$outdir/input.png" --title "input" >/dev/null

# Mode 0 is the filter switched off: the output must equal the input byte for byte.
"$runner" --quiet --mode 0 "$input" "$outdir/mode0.y4m"
cmp -s "$input" "$outdir/mode0.y4m" || { echo "demo: mode 0 changed the picture" >&2; exit 1; }
rm -f "$outdir/mode0.y4m"

declare -A names=([1]="heartbeat zoom" [2]="push and pull with portrait pulses" [3]="slow push-in and pull-back"
                  [4]="vertical sway" [5]="sideways sway" [6]="portrait framing" [7]="portrait follow")
for m in $modes; do
  echo "mode $m: ${names[$m]:-template $m}"
  "$runner" --quiet --mode "$m" "$input" "$outdir/mode$m.y4m"
  "$py" "$root/tools/contact_sheet.py" "$outdir/mode$m.y4m" "$outdir/mode$m.png" \
    --title "mode $m: ${names[$m]:-template $m}" >/dev/null
done
echo
echo "demo written to $outdir:"
ls -1 "$outdir" | sed 's/^/  /'
