// RhythmVideoFilter: the video filter the host drives for every frame. It follows the portrait for the
// tracking templates, evaluates the template's timeline, warps the picture in place (a turned frame
// through its rotation, in upright terms), measures its own cost and reports to the host. The effect itself
// lives in the components of effect/ (timeline, portrait follower, warps), which the filter owns and
// drives.
//
// Threads: frames arrive on the host's video thread; setProperty and start may come from another
// thread. Tuning fields written there are Relaxed (no locks, no ordering). What the video thread uses
// for a whole frame is handed over between frames, never changed under it: a new template through the
// timeline (TemplateTimeline), a new control through ControlHandOver. The video thread takes no lock.
//
// Host references: one on the stored control, one on the scratch buffer. The destructor releases the
// buffer, destroys the detector and releases the control last.
//
// Failures: no C++ exception leaves a slot. A frame whose buffers cannot be had (the host refuses
// them, memory runs out) is left untouched and processFrame returns -1.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "detector/face_detector.h"
#include "effect/frame_warps.h"
#include "effect/portrait_follower.h"
#include "effect/template_timeline.h"
#include "extension/control_hand_over.h"
#include "extension/host_scratch.h"
#include "extension/relaxed.h"
#include "tavri/extension_sdk.h"

namespace pr {

// Values "configs" accepts for its members (inclusive); others are refused and the field kept.
struct TuningRange {
  double min, max;
};
constexpr TuningRange kScaleRange{0.1, 10.0};     // the four scales
constexpr TuningRange kLockRateRange{0.0, 1.0};   // lock_x_rate, lock_y_rate

// The values "configs" sets, as one plain record.
struct FilterTuning {
  float lockXRate = 0.5f, lockYRate = 0.35f;
  float frontBackScale1 = 1.2f, frontBackScale2 = 1.5f;
  float heartScale1 = 1.08f, heartScale2 = 1.06f;
  // "small_faces": the detector looks again, closer, for faces too small in the whole frame.
  bool smallFaces = false;
};

// The quality steps a slow frame lowers, one at a time (1 high, 0 lowered).
struct FilterQuality {
  int32_t ellipse = 1;   // 1: the pulse blends inside its ellipse; 0: the full-plane kernel
  int32_t bilinear = 1;  // 1: the zoom samples bilinearly; 0: nearest-neighbour
};

class RhythmVideoFilter : public tavri::VideoFilter {
  // First, so that it goes last: the control outlives every buffer and the detector.
  ControlHandOver controls_;

 public:
  // With a portrait detector on the process's network (score threshold 0.55).
  RhythmVideoFilter();
  // With the given detector, ready to use (tests and tools inject their own); null finds nothing.
  explicit RhythmVideoFilter(std::unique_ptr<FaceDetector> detector);
  // With the given detector and templates in place of the product's (the table outlives the filter).
  RhythmVideoFilter(std::unique_ptr<FaceDetector> detector, const TemplateTable& templates);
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

  // ---- state, for tests and tools ----------------------------------------------------------------
  // Stores mode m and applies its template (restarted on the next frame): the "mode" property without
  // its text, lock and log line, for tests that count log lines or allocations and for tools. A mode
  // that tracks has the detector prepare first (its network state is built here, off the video thread,
  // the first time). May throw std::bad_alloc, and then the mode stays as it was.
  void applyMode(int32_t m);
  // The mode last applied.
  int32_t mode() const { return mode_; }
  FilterTuning tuning() const;
  // Unchecked, unlike "configs" (tests and tools set values it refuses); the scales reach the templates
  // at the next apply.
  void setTuning(const FilterTuning& t);
  // Video thread, between frames.
  FilterQuality quality() const { return quality_; }
  void setQuality(const FilterQuality& q) { quality_ = q; }
  const FaceDetector* detector() const { return detector_.get(); }
  const PortraitFollower& follower() const { return follower_; }
  // The running template's lists as the last frame took them.
  const TemplateTimeline& timeline() const { return timeline_; }

 private:
  int32_t frame(tavri::FrameBuffer* in, tavri::FilterControl* c);

  const TemplateTable& templates_;
  std::unique_ptr<FaceDetector> detector_;
  FrameWarps warps_;
  PortraitFollower follower_;
  TemplateTimeline timeline_;
  // Set on the property thread, read by frames.
  Relaxed<float> lockXRate_ = 0.5f, lockYRate_ = 0.35f;
  Relaxed<float> frontBackScale1_ = 1.2f, frontBackScale2_ = 1.5f;
  Relaxed<float> heartScale1_ = 1.08f, heartScale2_ = 1.06f;
  Relaxed<bool> smallFaces_ = false;
  Relaxed<int32_t> mode_ = 0;
  FilterQuality quality_;
  float costLimitMs_ = 30.0f;

  // The detector's boxes of the last tracked frame.
  std::vector<DetectionBox> boxes_;
  // The warps' scratch picture, a host buffer.
  HostScratchPicture scratch_;
};

}  // namespace pr
