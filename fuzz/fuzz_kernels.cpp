// The warps' window arithmetic and the tensor conversions with arbitrary floats:
//   - zoom kernels on planes of 1 to 80 x 1 to 40 with any window (NaN, infinities, huge, negative):
//     the vector kernels must give exactly their references' samples, inside a destination exactly as
//     large as the plane; likewise on planes stored turned, where the in-place kernel (when it takes
//     the window) must give the same plane as the one writing apart;
//   - pulse kernels with any centre, radii, zoom and strength: no access outside the plane;
//   - half/float conversions: the vector and scalar paths agree where both are exact, and half values
//     survive a round trip; byte normalisation matches its formula.
#include <cmath>
#include <cstring>
#include <vector>

#include "effect/plane_warp.h"
#include "engine/core/tensor.h"
#include "fuzz_input.h"

namespace {

bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, 4) == 0; }

void zoomKernels(fuzz::Input& in) {
  const int w = in.take<uint8_t>() % 80 + 1, h = in.take<uint8_t>() % 40 + 1;
  const int dw = in.take<uint8_t>() % 80 + 1, dh = in.take<uint8_t>() % 40 + 1;
  const float x0 = in.take<float>(), y0 = in.take<float>(), cw = in.take<float>(), ch = in.take<float>();
  std::vector<uint8_t> src(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 73 + 11);
  std::vector<uint8_t> a(static_cast<size_t>(dw) * dh), b(a.size());
  pr::ResampleTables tables;
  pr::resampleBilinear(src.data(), w, w, h, a.data(), dw, dh, x0, y0, cw, ch, tables);
  pr::resampleBilinearReference(src.data(), w, w, h, b.data(), dw, dh, x0, y0, cw, ch);
  if (a != b) __builtin_trap();
  pr::resampleNearest(src.data(), w, w, h, a.data(), dw, dh, x0, y0, cw, ch, tables);
  pr::resampleNearestReference(src.data(), w, w, h, b.data(), dw, dh, x0, y0, cw, ch);
  if (a != b) __builtin_trap();
  // The upright w x h plane stored turned.
  const int rotation = 90 * (in.take<uint8_t>() % 4);
  std::vector<uint8_t> c(src.size()), d(src.size());
  pr::resampleBilinearTurned(src.data(), c.data(), w, h, rotation, x0, y0, cw, ch, tables);
  pr::resampleBilinearTurnedReference(src.data(), d.data(), w, h, rotation, x0, y0, cw, ch);
  if (c != d) __builtin_trap();
  std::vector<uint8_t> e = src;
  if (pr::resampleBilinearTurnedInPlace(e.data(), w, h, rotation, x0, y0, cw, ch, tables) && e != c) __builtin_trap();
  pr::resampleNearestTurned(src.data(), c.data(), w, h, rotation, x0, y0, cw, ch, tables);
  pr::resampleNearestTurnedReference(src.data(), d.data(), w, h, rotation, x0, y0, cw, ch);
  if (c != d) __builtin_trap();
}

void pulseKernels(fuzz::Input& in) {
  const int w = in.take<uint8_t>() % 80 + 1, h = in.take<uint8_t>() % 40 + 1;
  const float cx = in.take<float>(), cy = in.take<float>(), rx = in.take<float>(), ry = in.take<float>();
  const float zoom = in.take<float>(), strength = in.take<float>();
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h, 77), scratch(plane.size());
  pr::pulseEllipse(plane.data(), scratch.data(), w, h, w, cx, cy, rx, ry, zoom, strength);
  pr::pulseFull(plane.data(), scratch.data(), w, h, w, cx, cy, zoom, strength);
  // The whole picture: both warps over an odd-sized I420 picture of exactly its bytes.
  std::vector<uint8_t> pic(pr::i420PictureBytes(w, h), 99), picScratch(pic.size());
  pr::pulsePlanes(pic.data(), picScratch.data(), w, h, cx, cy, rx, ry, zoom, strength, (w & 1) != 0);
  pr::zoomPlanes(pic.data(), picScratch.data(), w, h, cx, cy, zoom, (h & 1) != 0);
  // The same picture stored turned.
  const int rotation = 90 * (in.take<uint8_t>() % 4);
  pr::ResampleTables tables;
  pr::pulseTurnedPicture(pic.data(), picScratch.data(), w, h, rotation, cx, cy, rx, ry, zoom, strength, (h & 1) != 0,
                         tables);
  pr::zoomTurnedPicture(pic.data(), picScratch.data(), w, h, rotation, cx, cy, zoom, (w & 1) != 0, tables);
}

void conversions(fuzz::Input& in) {
  const int64_t n = in.take<uint8_t>() % 37;
  std::vector<float> f(static_cast<size_t>(n));
  for (auto& v : f) v = in.take<float>();
  std::vector<uint16_t> half(f.size());
  face_roi::convertF32ToF16(f.data(), half.data(), n);
  std::vector<float> back(f.size());
  face_roi::convertF16ToF32(half.data(), back.data(), n);
  for (int64_t i = 0; i < n; ++i) {
    // Every half value converts to float exactly, on either path.
    if (!sameFloat(back[i], face_roi::f16ToF32Tail(half[i]))) __builtin_trap();
    // Half to float to half gives the half back (NaNs stay NaN).
    const uint16_t again = face_roi::f32ToF16Tail(back[i]);
    const bool nan = (half[i] & 0x7C00u) == 0x7C00u && (half[i] & 0x3FFu) != 0;
    if (nan ? !((again & 0x7C00u) == 0x7C00u && (again & 0x3FFu) != 0) : again != half[i]) __builtin_trap();
  }
  std::vector<uint8_t> bytes(f.size());
  for (auto& b : bytes) b = in.take<uint8_t>();
  const float mean = in.take<float>(), scale = in.take<float>();
  face_roi::normalizeBytesToF32(bytes.data(), back.data(), n, mean, scale);
  for (int64_t i = 0; i < n; ++i)
    if (!sameFloat(back[i], (static_cast<float>(bytes[i]) - mean) * scale)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.take<uint8_t>() % 3) {
    case 0: zoomKernels(in); break;
    case 1: pulseKernels(in); break;
    default: conversions(in); break;
  }
  return 0;
}
