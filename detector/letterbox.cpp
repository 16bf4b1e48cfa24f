#include "detector/letterbox.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>

#include "detector/portrait_detector.h"

namespace pr {

Letterbox letterboxGeometry(int32_t width, int32_t height, int32_t iw, int32_t ih) {
  Letterbox g;
  g.scale = std::min(static_cast<float>(ih) / static_cast<float>(height),
                     static_cast<float>(iw) / static_cast<float>(width));
  g.scaledHeight = static_cast<int32_t>(g.scale * static_cast<float>(height));
  g.scaledWidth = static_cast<int32_t>(g.scale * static_cast<float>(width));
  g.padTop = (ih - g.scaledHeight) / 2;
  g.padLeft = (iw - g.scaledWidth) / 2;
  return g;
}

Letterbox letterbox(PortraitDetector& detector, const I420View& view) {
  const int32_t iw = detector.inputWidth, ih = detector.inputHeight;
  const Letterbox g = letterboxGeometry(view.width, view.height, iw, ih);
  const int32_t sw = g.scaledWidth, sh = g.scaledHeight;
  const int32_t cw = (sw + 1) / 2, ch = (sh + 1) / 2;
  uint8_t* y = detector.i420Buffer;
  uint8_t* u = y + static_cast<size_t>(sw) * sh;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;

  // Plane by plane, so the source chroma planes are read as (width / 2) x (height / 2), the size the
  // view declares (the combined I420 scaler would read a rounded-up chroma size from odd frames).
  if (sw > 0 && sh > 0) {
    const int32_t srcCw = view.width / 2, srcCh = view.height / 2;
    libyuv::ScalePlane(view.y, view.yStride, view.width, view.height, y, sw, sw, sh, libyuv::kFilterBilinear);
    if (srcCw > 0 && srcCh > 0) {
      libyuv::ScalePlane(view.u, view.chromaStride, srcCw, srcCh, u, cw, cw, ch, libyuv::kFilterBilinear);
      libyuv::ScalePlane(view.v, view.chromaStride, srcCw, srcCh, v, cw, cw, ch, libyuv::kFilterBilinear);
    }
    libyuv::I420ToRAW(y, sw, u, cw, v, cw, detector.rgbBuffer, 3 * sw, sw, sh);
  }

  std::memset(detector.letterboxBuffer, kLetterboxGrey, static_cast<size_t>(iw) * ih * 3);
  const size_t rowBytes = static_cast<size_t>(sw) * 3;
  for (int32_t r = 0; r < sh; ++r)
    std::memcpy(detector.letterboxBuffer + (static_cast<size_t>(g.padTop + r) * iw + g.padLeft) * 3,
                detector.rgbBuffer + r * rowBytes, rowBytes);
  return g;
}

}  // namespace pr
