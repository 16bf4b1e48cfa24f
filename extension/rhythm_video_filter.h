// RhythmVideoFilter: the video filter the host drives for every frame. It makes the picture upright,
// follows the portrait for the tracking templates, evaluates the template's timeline, warps the
// picture in place, turns it back, measures its own cost and reports to the host.
//
// Threads: frames arrive on the host's video thread; setProperty and start may come from another
// thread. Fields written there are Relaxed (no locks, no ordering); a new template's keyframe lists
// are published whole through `pendingKeyframes` and taken over by the video thread at its next
// timeline step, so a frame never sees a half-built list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "effect/keyframes.h"
#include "effect/portrait_tracking.h"
#include "extension/relaxed.h"
#include "tavri/extension_sdk.h"

namespace pr {

// Crop window: top-left corner and side, as fractions of the frame's width and height.
struct CropWindow {
  float x;
  float y;
  float size;
};

struct Pulse {
  float zoom;
  float strength;
};

class RhythmVideoFilter : public tavri::VideoFilter {
 public:
  RhythmVideoFilter();
  ~RhythmVideoFilter() override;
  RhythmVideoFilter(const RhythmVideoFilter&) = delete;
  RhythmVideoFilter& operator=(const RhythmVideoFilter&) = delete;

  // ---- host slots --------------------------------------------------------------------------------
  int32_t query5() override { return 1; }
  void operation6() override {}
  int32_t query7() override { return 1; }
  int32_t setProperty(const char* key, const char* value) override;
  int32_t query9() override { return 0; }
  int32_t query10() override { return 1; }
  void operation11() override {}
  int32_t query12() override { return 1; }
  int32_t query13() override { return 1; }
  void query14(int32_t* first, uint8_t* second) override;
  int32_t start(tavri::FilterControl* const* controlRef) override;
  int32_t query16() override { return 0; }
  void query17(int32_t* first, int32_t* second) override;
  int32_t query18() override { return 1; }
  int32_t processFrame(tavri::FrameBuffer* const* in, tavri::FrameBuffer** out) override;
  int32_t query20() override { return 0; }

  // ---- timeline (effect/timeline.cpp) ------------------------------------------------------------
  void applyMode(int32_t m);
  uint64_t advanceTimeline(uint64_t now);
  // Write their outputs only when their list is not empty.
  void evaluateScale(uint64_t t, float& scale);
  void evaluateShift(uint64_t t, float& x, float& y, float& window);
  CropWindow combineWindow(uint64_t t);
  bool pulseAt(uint64_t t, Pulse& pulse);
  // The lists the video thread evaluates (takes over a newly applied template first).
  const KeyframeLists& keyframes();

  // ---- portrait (effect/portrait_tracking.cpp) ---------------------------------------------------
  bool track(const tavri::VideoFrameDescription& working);
  CropWindow frameFromPortrait() const;

  // ---- warps (effect/warp.cpp) -------------------------------------------------------------------
  void zoomWarp(const tavri::VideoFrameDescription& working, float x, float y, float size);
  void pulseWarp(const tavri::VideoFrameDescription& working, float zoom, float strength);

  // ---- fields ------------------------------------------------------------------------------------
  std::atomic<tavri::FilterControl*> control{nullptr};
  std::unique_ptr<PortraitDetectorHolder> detectorHolder;
  tavri::FrameBuffer* rotationBuffer = nullptr;
  tavri::FrameBuffer* scratchBuffer = nullptr;
  tavri::VideoFrameDescription scratchDescription{};
  float smoothX = 0.5f, smoothY = 0.4f;
  float anchorX = 0.5f, anchorY = 0.35f;
  float boxWidth = 0.2f, boxHeight = 0.2f;
  DetectionBox firstBox{};  // first box of the last frame that found one (diagnostics)
  Relaxed<float> lockXRate = 0.5f, lockYRate = 0.35f;
  Relaxed<float> frontBackScale1 = 1.2f, frontBackScale2 = 1.5f;
  Relaxed<float> heartScale1 = 1.08f, heartScale2 = 1.06f;
  Relaxed<uint64_t> periodMs = 0, templateStartMs = 0, scaleListStartMs = 0, shiftListStartMs = 0;
  Relaxed<int32_t> shiftIndex = 0, scaleIndex = 0;
  KeyframeLists currentKeyframes;                          // owned by the video thread
  std::atomic<KeyframeLists*> pendingKeyframes{nullptr};   // published by applyMode
  Relaxed<int32_t> mode = 0;
  int32_t ellipseQuality = 1;
  int32_t bilinearQuality = 1;
  float costLimitMs = 30.0f;

 private:
  void log(tavri::FilterControl* c, const char* text) const;
  bool makeUpright(tavri::FilterControl* c, const tavri::VideoFrameDescription& input,
                   tavri::VideoFrameDescription& working);
  bool prepareScratch(const tavri::VideoFrameDescription& working);
};

}  // namespace pr
