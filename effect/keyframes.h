// Keyframe records of the rhythm templates and the lists a template fills.
#pragma once

#include <vector>

namespace pr {

struct ScaleKeyframe {
  float durationMs;
  float peak;
};

struct ShiftKeyframe {
  float durationMs;
  float dx;
  float dy;
  float window;
};

struct PulseKeyframe {
  float startMs;
  float lengthMs;
  float zoomFrom;
  float zoomTo;
};

struct KeyframeLists {
  std::vector<ScaleKeyframe> scaleList;
  std::vector<ShiftKeyframe> shiftList;
  std::vector<PulseKeyframe> pulseList;
};

// Cosine ease 0.5 - 0.5 cos(pi u), in double, rounded to float.
float ease(double u);

}  // namespace pr
