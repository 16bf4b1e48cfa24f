// Portrait detector holder: the filter's handle on the process's face detector.
//
// The filter takes its holder at construction (RhythmVideoFilter(std::unique_ptr<PortraitDetectorHolder>)),
// calls init() once and detect() for every tracked frame; a class derived from this one (a fake in
// tests) replaces both.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "detector/detection_box.h"
#include "tavri/extension_sdk.h"

namespace pr {

struct PortraitDetector;

class PortraitDetectorHolder {
 public:
  virtual ~PortraitDetectorHolder();
  // Creates (or replaces) the detector and initialises it with score threshold 0.55.
  virtual void init();
  // Runs the detector on the described I420 picture (planes as effect/i420_layout.h gives them) and
  // replaces boxes with its result (best score first). Returns 1, or 0 when the description has no
  // data (boxes left as they are).
  virtual int32_t detect(const tavri::VideoFrameDescription& description, std::vector<DetectionBox>& boxes);

 private:
  // Shared ownership of the detector; the last owner destroys it.
  std::shared_ptr<PortraitDetector> detector;
};

}  // namespace pr
