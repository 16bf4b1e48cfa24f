#!/usr/bin/env bash
# The main job: installs what is needed, builds, makes the default clip (a hand-held shot of a
# public-domain portrait, the whole head in the picture) and runs it through the filter in every
# rhythm mode. Writes, per mode, the clip, its per-frame trace, a contact sheet and a plot to
# out/demo/ (or the folder given) and prints where. The face modes (2, 6, 7) also get a clip with the
# detector's box and the smoothed face centre drawn on it, from which their contact sheet is made.
# With --small-faces it also makes a clip of a far face (8 px in the letterbox, from the webcam clips
# of ../shared) and runs mode 6 on it with the "configs" member small_faces off and on.
#   usage: scripts/demo.sh [OUTPUT_DIR] [--input CLIP.y4m] [--modes "1 2 3 4 5 6 7"] [--small-faces]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
outdir="$root/out/demo"
input=""
modes="1 2 3 4 5 6 7"
small=""
die() { echo "demo: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --input|--modes) [ $# -ge 2 ] || die "option $1 needs a value"
                     if [ "$1" = --input ]; then input="$2"; else modes="$2"; fi; shift 2 ;;
    --small-faces) small=1; shift ;;
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) die "unknown option $1 (usage: scripts/demo.sh [OUTPUT_DIR] [--input CLIP.y4m] [--modes \"1 2 3\"] [--small-faces])" ;;
    *) outdir="$1"; shift ;;
  esac
done
for m in $modes; do
  [[ "$m" =~ ^[1-8]$ ]] || die "mode '$m' is not one of 1 to 8"
done
[ -n "${modes// /}" ] || die "--modes names no mode"
if [ -n "$input" ]; then
  [ -f "$input" ] && [ -r "$input" ] || die "cannot read the input clip '$input'"
  [ "$(head -c 9 "$input")" = YUV4MPEG2 ] || die "'$input' is not a Y4M clip"
  input="$(cd "$(dirname "$input")" && pwd)/$(basename "$input")"
fi

"$root/scripts/setup.sh" native
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DPR_BUILD_TESTS=OFF -DPR_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target portrait_rhythm_runner tavri_portrait_rhythm_extension
runner="$root/build/release/host/portrait_rhythm_runner"
py=/usr/bin/python3

# Runs a step; on failure prints its last line of errors as the demo's one-line error, on success
# what it said on standard error (the runner's summary), indented.
step() {
  local err
  if ! err="$("$@" 2>&1 >/dev/null)"; then
    echo "demo: ${err##*$'\n'}" >&2
    exit 1
  fi
  [ -z "$err" ] || echo "$err" | sed 's/^portrait_rhythm_runner: /  /'
}

mkdir -p "$outdir" || die "cannot create '$outdir'"
if [ -z "$input" ]; then
  input="$outdir/input.y4m"
  step "$py" "$root/tools/make_demo_clip.py" "$input"
fi
step "$py" "$root/tools/contact_sheet.py" "$input" "$outdir/input.png" --title "input"

# Mode 0 is the filter switched off: the output must equal the input byte for byte.
step "$runner" --quiet --mode 0 "$input" "$outdir/mode0.y4m"
cmp -s "$input" "$outdir/mode0.y4m" || { echo "demo: mode 0 changed the picture" >&2; exit 1; }
rm -f "$outdir/mode0.y4m"

declare -A names=([1]="heartbeat zoom" [2]="push and pull with pulses on the face" [3]="slow push-in and pull-back"
                  [4]="vertical sway" [5]="sideways sway" [6]="portrait framing" [7]="portrait follow"
                  [8]="keep the current keyframes")
for m in $modes; do
  title="mode $m: ${names[$m]}"
  echo "$title"
  step "$runner" --quiet --mode "$m" --trace "$outdir/mode$m.csv" "$input" "$outdir/mode$m.y4m"
  sheet_clip="$outdir/mode$m.y4m"
  sheet_title="$title"
  if [ "$m" = 2 ] || [ "$m" = 6 ] || [ "$m" = 7 ]; then
    sheet_clip="$outdir/mode${m}_boxes.y4m"
    step "$runner" --quiet --mode "$m" --draw-boxes "$input" "$sheet_clip" >/dev/null
    sheet_title="$title (green: detected face, red: smoothed centre)"
  fi
  step "$py" "$root/tools/contact_sheet.py" "$sheet_clip" "$outdir/mode$m.png" --trace "$outdir/mode$m.csv" \
    --title "$sheet_title"
  step "$py" "$root/tools/plot_trace.py" "$outdir/mode$m.csv" "$outdir/mode${m}_plot.png" --title "$title"
done
if [ -n "$small" ]; then
  echo "small faces: mode 6 on a face 8 px wide in the letterbox, \"small_faces\" off and on"
  step "$py" "$root/tools/make_small_face_clips.py" "$outdir" --only asl_hungry_1280x720
  far="$outdir/asl_hungry_1280x720"
  for on in false true; do
    step "$runner" --quiet --mode 6 --configs "{\"small_faces\": $on}" --draw-boxes --trace "$outdir/small_faces_$on.csv" \
      "$far.y4m" "$outdir/small_faces_$on.y4m"
    step "$py" "$root/tools/contact_sheet.py" "$outdir/small_faces_$on.y4m" "$outdir/small_faces_$on.png" \
      --trace "$outdir/small_faces_$on.csv" --title "mode 6, small_faces $on (green: detected face, red: smoothed centre)"
    echo "  small_faces $on: frames, % with a box, on the face, centre inside: $("$py" "$root/tools/score_clip_trace.py" \
      "$outdir/small_faces_$on.csv" "$far.boxes.csv" | cut -d' ' -f2-)"
  done
fi
echo
echo "demo written to $outdir:"
ls -1 "$outdir" | sed 's/^/  /'
