// The rhythm templates: one description per mode, in one table. A template is a period, up to three
// keyframe lists and the rules that say what else its frames do. Adding a template means adding a
// row to the table in templates.cpp (and a case to its test); the timeline and the filter read only
// the description.
#pragma once

#include <cstdint>
#include <vector>

#include "effect/keyframes.h"

namespace pr {

// What a template's frames do besides evaluating its keyframes.
struct TemplateRules {
  bool effectOff = false;            // frames pass through untouched
  bool tracks = false;               // the face detector runs on every frame
  bool pulses = false;               // the pulse warp runs on the pulse keyframes when a face was found
  bool framesPortrait = false;       // the crop window frames the portrait instead of following the keyframes
  bool anchorFollowsCentre = false;  // the framing anchor's height is the face's, not lock_y_rate
  bool keepsLists = false;           // the previously applied lists run on; only the clock restarts
};

// Scale peaks taken from the filter's tuning when a template is applied.
struct TemplateScales {
  float heart1 = 1.08f, heart2 = 1.06f;
  float frontBack1 = 1.2f, frontBack2 = 1.5f;
};

// Where a scale keyframe's peak comes from.
enum class ScalePeak { kFixed, kHeart1, kHeart2, kFrontBack1, kFrontBack2 };

struct ScaleStep {
  ScaleStep(float d, ScalePeak p) : durationMs(d), peak(p) {}
  ScaleStep(float d, float fixed) : durationMs(d), fixedPeak(fixed) {}
  float durationMs;
  ScalePeak peak = ScalePeak::kFixed;
  float fixedPeak = 1.0f;
};

struct TemplateDescription {
  int32_t mode = 0;
  uint64_t periodMs = 0;
  std::vector<ScaleStep> scaleList;
  std::vector<ShiftKeyframe> shiftList;
  std::vector<PulseKeyframe> pulseList;
  TemplateRules rules;

  // The keyframe lists with the scale peaks of `scales`. May throw std::bad_alloc.
  KeyframeLists lists(const TemplateScales& scales) const;
};

using TemplateTable = std::vector<TemplateDescription>;

// The product's templates, modes 0 to 8.
const TemplateTable& rhythmTemplates();
// The row of mode m; a mode the table does not name draws the whole frame (no keyframes, no rules).
const TemplateDescription& describeMode(const TemplateTable& table, int32_t m);

}  // namespace pr
