// The table of rhythm templates.
#include "effect/templates.h"

namespace pr {
namespace {

TemplateRules offRules() {
  TemplateRules r;
  r.effectOff = true;
  return r;
}

TemplateRules faceRules(bool pulses, bool framesPortrait, bool anchorFollowsCentre) {
  TemplateRules r;
  r.tracks = true;
  r.pulses = pulses;
  r.framesPortrait = framesPortrait;
  r.anchorFollowsCentre = anchorFollowsCentre;
  return r;
}

TemplateRules keepRules() {
  TemplateRules r;
  r.keepsLists = true;
  return r;
}

TemplateTable makeTable() {
  using P = ScalePeak;
  TemplateTable t = {
      // mode, period, scale list, shift list {duration, dx, dy, window}, pulse list {start, length, zoom from, to}
      {0, 0, {}, {}, {}, offRules()},
      // heartbeat zoom
      {1, 1700, {{350, P::kHeart1}, {350, P::kHeart2}, {1000, 1.0f}}, {}, {}, {}},
      // push and pull with pulses on the face
      {2, 4500, {{1750, P::kFrontBack1}, {2750, P::kFrontBack2}},
       {{1600, 0, 0, 0.84f}, {150, 0, -0.08f, 0.84f}, {2600, 0, 0, 0.84f}, {150, 0, -0.08f, 0.84f}},
       {{1675, 500, 1.5f, 2.5f}, {4425, 500, 1.5f, 2.5f}}, faceRules(true, false, false)},
      // slow push-in and pull-back
      {3, 4900, {{1950, P::kFrontBack1}, {2950, P::kFrontBack2}}, {}, {}, {}},
      // vertical sway
      {4, 4800, {}, {{1000, 0, 0.1f, 0.8f}, {1300, 0, 0, 0.8f}, {1000, 0, -0.1f, 0.8f}, {1500, 0, 0, 0.8f}}, {}, {}},
      // sideways sway
      {5, 4800, {}, {{1000, 0.1f, 0, 0.8f}, {1300, 0, 0, 0.8f}, {1000, -0.1f, 0, 0.8f}, {1500, 0, 0, 0.8f}}, {}, {}},
      // portrait framing
      {6, 0, {}, {}, {}, faceRules(false, true, false)},
      // portrait follow
      {7, 0, {}, {}, {}, faceRules(false, true, true)},
      // the current keyframes run on
      {8, 0, {}, {}, {}, keepRules()},
  };
  return t;
}

float peakOf(const ScaleStep& s, const TemplateScales& scales) {
  switch (s.peak) {
    case ScalePeak::kHeart1: return scales.heart1;
    case ScalePeak::kHeart2: return scales.heart2;
    case ScalePeak::kFrontBack1: return scales.frontBack1;
    case ScalePeak::kFrontBack2: return scales.frontBack2;
    case ScalePeak::kFixed: break;
  }
  return s.fixedPeak;
}

}  // namespace

KeyframeLists TemplateDescription::lists(const TemplateScales& scales) const {
  KeyframeLists k;
  k.scaleList.reserve(scaleList.size());
  for (const ScaleStep& s : scaleList) k.scaleList.push_back({s.durationMs, peakOf(s, scales)});
  k.shiftList = shiftList;
  k.pulseList = pulseList;
  return k;
}

const TemplateTable& rhythmTemplates() {
  static const TemplateTable table = makeTable();
  return table;
}

const TemplateDescription& describeMode(const TemplateTable& table, int32_t m) {
  for (const TemplateDescription& d : table)
    if (d.mode == m) return d;
  static const TemplateDescription none{};
  return none;
}

}  // namespace pr
