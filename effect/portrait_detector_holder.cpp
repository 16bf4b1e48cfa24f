#include "effect/portrait_detector_holder.h"

#include "detector/portrait_detector.h"
#include "effect/i420_layout.h"

namespace pr {

PortraitDetectorHolder::~PortraitDetectorHolder() = default;

void PortraitDetectorHolder::init() {
  PortraitDetector* created = PortraitDetector::create();
  if (created == nullptr) return;
  try {
    detector = std::shared_ptr<PortraitDetector>(created, PortraitDetector::destroy);
  } catch (...) {  // no room for the shared cell: the detector is destroyed, the old one stays
    return;
  }
  detector->init(kFilterScoreThreshold);
}

int32_t PortraitDetectorHolder::detect(const tavri::VideoFrameDescription& description,
                                       std::vector<DetectionBox>& boxes) {
  if (!description.data) return 0;
  boxes.clear();
  const int32_t w = description.width, h = description.height;
  if (!detector || w <= 0 || h <= 0) return 1;  // nothing to look at, or no detector: nothing found
  const I420Layout layout = i420Layout(w, h);
  I420View view;
  view.y = description.data;
  view.u = description.data + layout.uOffset;
  view.v = description.data + layout.vOffset;
  view.width = w;
  view.height = h;
  view.yStride = w;
  view.chromaStride = layout.chromaWidth;
  detector->detect(view, boxes);
  return 1;
}

}  // namespace pr
