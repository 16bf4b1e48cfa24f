// The zoom and pulse warps of a working frame through the scratch picture.
#include "effect/frame_warps.h"

namespace pr {

bool FrameWarps::ready(const I420Picture& working) const {
  return scratch_ && scratchWidth_ == working.width && scratchHeight_ == working.height;
}

bool FrameWarps::prepare(const I420Picture& working, ScratchSource& source) noexcept {
  scratch_ = nullptr;
  if (!working.data || working.width <= 0 || working.height <= 0) return false;
  try {
    // Tables per row and per column: a turned frame uses them along either side.
    const int32_t side = working.width > working.height ? working.width : working.height;
    if (side > tablesWidth_) {
      tables_.reserve(side);
      tablesWidth_ = side;
    }
    // Without a scratch picture of the working size the warps would write past it.
    scratch_ = source.scratchPicture(working.width, working.height);
  } catch (...) {
    scratch_ = nullptr;
    return false;
  }
  scratchWidth_ = working.width;
  scratchHeight_ = working.height;
  return scratch_ != nullptr;
}

void FrameWarps::zoom(const I420Picture& working, const CropWindow& window, bool bilinear) {
  if (!ready(working) || working.width > tablesWidth_) return;
  zoomPlanes(working.data, scratch_, working.width, working.height, window.x, window.y, window.size, bilinear,
             tables_);
}

void FrameWarps::pulse(const I420Picture& working, const PulsePlacement& at, const Pulse& p, bool ellipse) {
  if (!ready(working)) return;
  pulsePlanes(working.data, scratch_, working.width, working.height, at.centreX, at.centreY, at.boxWidth,
              at.boxHeight, p.zoom, p.strength, ellipse, tables_);
}

}  // namespace pr
