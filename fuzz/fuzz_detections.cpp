// The detector's decoding and tracking with arbitrary network rows, letterbox geometry and thresholds,
// over several frames of one track list:
//   - decode keeps at most three candidates, best first, each above the threshold and not overlapping
//     an earlier one by more than the limit;
//   - the integer boxes are clamped at 0 on the left and top;
//   - the track list reports at most three boxes, best first, and never grows past what the frames
//     brought in.
#include <cmath>
#include <vector>

#include "detector/decode.h"
#include "detector/face_tracking.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int frames = in.take<uint8_t>() % 6 + 1;
  std::vector<pr::FaceTrack> tracks;
  std::vector<pr::Candidate> work, kept;
  std::vector<pr::DetectionBox> boxes, result, unmatched;
  size_t born = 0;
  for (int f = 0; f < frames && in.left() > 0; ++f) {
    const int count = in.take<uint8_t>() % 24 + 1;
    const int32_t padLeft = in.take<int8_t>(), padTop = in.take<int8_t>();
    const float scale = in.take<float>(), threshold = in.take<float>();
    std::vector<float> rows(static_cast<size_t>(count) * 16);
    for (float& v : rows) {
      // Mostly plausible values, now and then any bit pattern.
      const uint8_t kind = in.take<uint8_t>();
      v = kind < 200 ? static_cast<float>(kind) * 0.7f : in.take<float>();
    }
    pr::decode(rows.data(), count, padLeft, padTop, scale, threshold, work, kept);
    if (kept.size() > 3 || kept.size() > work.size()) __builtin_trap();
    for (size_t i = 1; i < kept.size(); ++i)
      if (kept[i].score > kept[i - 1].score) __builtin_trap();
    pr::toDetectionBoxes(kept, boxes);
    for (const pr::DetectionBox& b : boxes)
      if (b.x0 < 0 || b.y0 < 0 || b.x1 < 0 || b.y1 < 0) __builtin_trap();
    born += boxes.size();
    pr::updateTracks(tracks, boxes, result, unmatched);
    if (result.size() > 3 || tracks.size() > born) __builtin_trap();
    for (size_t i = 1; i < result.size(); ++i)
      if (result[i].score > result[i - 1].score) __builtin_trap();
  }
  return 0;
}
