// The zoom and pulse warps of a working frame through the scratch picture.
#include "effect/frame_warps.h"

namespace pr {

bool FrameWarps::ready(const I420Picture& working) const {
  return scratch_ && prepared_.width == working.width && prepared_.height == working.height &&
         prepared_.rotation == working.rotation;
}

bool FrameWarps::prepare(const I420Picture& working, ScratchSource& source) noexcept {
  scratch_ = nullptr;
  const int32_t r = working.rotation;
  if (!working.data || working.width <= 0 || working.height <= 0 || (r != 0 && r != 90 && r != 180 && r != 270))
    return false;
  const bool quarter = r == 90 || r == 270;
  try {
    // Tables per row and per column: a turned frame uses them along either side.
    const int32_t side = working.width > working.height ? working.width : working.height;
    if (side > tablesWidth_) {
      tables_.reserve(side);
      tablesWidth_ = side;
    }
    // Without a scratch picture of the working size the warps would write past it.
    scratch_ = quarter ? source.scratchPicture(working.height, working.width)
                       : source.scratchPicture(working.width, working.height);
  } catch (...) {
    scratch_ = nullptr;
    return false;
  }
  prepared_ = working;
  return scratch_ != nullptr;
}

void FrameWarps::zoom(const I420Picture& working, const CropWindow& window, bool bilinear) {
  if (!ready(working) || working.width > tablesWidth_) return;
  zoomTurnedPicture(working.data, scratch_, working.width, working.height, working.rotation, window.x, window.y,
                    window.size, bilinear, tables_);
}

void FrameWarps::pulse(const I420Picture& working, const PulsePlacement& at, const Pulse& p, bool ellipse) {
  if (!ready(working)) return;
  pulseTurnedPicture(working.data, scratch_, working.width, working.height, working.rotation, at.centreX,
                     at.centreY, at.boxWidth, at.boxHeight, p.zoom, p.strength, ellipse, tables_);
}

}  // namespace pr
