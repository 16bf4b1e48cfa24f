// The detector holder without a detector: nothing is found.
#include "effect/portrait_detector_holder.h"

namespace pr {

PortraitDetectorHolder::~PortraitDetectorHolder() = default;

void PortraitDetectorHolder::init() {}

int32_t PortraitDetectorHolder::detect(const tavri::VideoFrameDescription& description,
                                       std::vector<DetectionBox>& boxes) {
  if (!description.data) return 0;
  boxes.clear();
  return 1;
}

}  // namespace pr
