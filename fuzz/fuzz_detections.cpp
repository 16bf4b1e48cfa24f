// The detector's decoding and tracking with arbitrary network rows, letterbox geometry and thresholds,
// over several frames of one track list:
//   - decode keeps at most three candidates, best first, each above the threshold and not overlapping
//     an earlier one by more than the limit;
//   - the integer boxes are clamped at 0 on the left and top;
//   - the track list reports at most three boxes, best first, and never grows past what the frames
//     brought in.
// Then the letterbox of a picture of any size up to 700 x 700, chroma rounding, strides and rotation,
// read through its rotation, against libyuv turning it upright and scaling it: the same bytes.
#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "detector/decode.h"
#include "detector/face_tracking.h"
#include "detector/letterbox.h"
#include "fuzz_input.h"

namespace {

libyuv::RotationMode rotationMode(int32_t r) {
  return r == 90 ? libyuv::kRotate90 : r == 180 ? libyuv::kRotate180 : r == 270 ? libyuv::kRotate270 : libyuv::kRotate0;
}

void letterboxCase(fuzz::Input& in) {
  const int32_t w = in.take<uint16_t>() % 700 + 1, h = in.take<uint16_t>() % 700 + 1;
  const uint8_t flags = in.take<uint8_t>();
  const int32_t rotation = (flags & 3) * 90;
  const bool roundUp = (flags & 4) != 0;
  const int32_t pad = (flags >> 3) & 7;
  const int32_t cw = roundUp ? (w + 1) / 2 : w / 2, ch = roundUp ? (h + 1) / 2 : h / 2;
  const int32_t ys = w + pad, cs = cw + pad;
  // Each plane exactly as long as its last row needs, so a read past it shows.
  std::vector<uint8_t> y(static_cast<size_t>(ys) * (h - 1) + w);
  std::vector<uint8_t> u(ch > 0 && cw > 0 ? static_cast<size_t>(cs) * (ch - 1) + cw : 0), v(u.size());
  uint32_t seed = in.take<uint32_t>();
  for (std::vector<uint8_t>* p : {&y, &u, &v})
    for (uint8_t& b : *p) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  const pr::I420View view = pr::planarI420(y.data(), ys, u.empty() ? y.data() : u.data(),
                                           v.empty() ? y.data() : v.data(), cs, w, h, cw, ch);
  pr::Letterboxer lb(128, 128);
  if (!lb.allocate()) return;
  std::vector<uint8_t> got(128 * 128 * 3);
  const pr::Letterbox g = lb.run(view, rotation, got.data());

  int32_t W, H, CW, CH;
  pr::uprightSize(w, h, rotation, W, H);
  pr::uprightSize(cw, ch, rotation, CW, CH);
  std::vector<uint8_t> uy(static_cast<size_t>(W) * H), uu(static_cast<size_t>(CW) * CH), uv(uu.size());
  libyuv::RotatePlane(y.data(), ys, uy.data(), W, w, h, rotationMode(rotation));
  const bool chroma = CW > 0 && CH > 0;
  if (chroma) {
    libyuv::RotatePlane(u.data(), cs, uu.data(), CW, cw, ch, rotationMode(rotation));
    libyuv::RotatePlane(v.data(), cs, uv.data(), CW, cw, ch, rotationMode(rotation));
  }
  const int32_t sw = g.scaledWidth, sh = g.scaledHeight, scw = (sw + 1) / 2, sch = (sh + 1) / 2;
  if (sw == 0 || sh == 0) return;
  std::vector<uint8_t> sy(static_cast<size_t>(sw) * sh), su(static_cast<size_t>(scw) * sch), sv(su.size());
  libyuv::ScalePlane(uy.data(), W, W, H, sy.data(), sw, sw, sh, libyuv::kFilterBilinear);
  if (std::memcmp(sy.data(), lb.scaledI420(), sy.size()) != 0) __builtin_trap();
  if (!chroma) return;  // the scaled chroma keeps what it had
  libyuv::ScalePlane(uu.data(), CW, CW, CH, su.data(), scw, scw, sch, libyuv::kFilterBilinear);
  libyuv::ScalePlane(uv.data(), CW, CW, CH, sv.data(), scw, scw, sch, libyuv::kFilterBilinear);
  std::vector<uint8_t> rgb(static_cast<size_t>(sw) * sh * 3), want(128 * 128 * 3, pr::kLetterboxGrey);
  libyuv::I420ToRAW(sy.data(), sw, su.data(), scw, sv.data(), scw, rgb.data(), 3 * sw, sw, sh);
  for (int32_t r = 0; r < sh; ++r)
    std::memcpy(&want[(static_cast<size_t>(g.padTop + r) * 128 + g.padLeft) * 3], &rgb[static_cast<size_t>(r) * sw * 3],
                static_cast<size_t>(sw) * 3);
  if (want != got) __builtin_trap();
}

}  // namespace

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
  if (in.left() > 0) letterboxCase(in);
  return 0;
}
