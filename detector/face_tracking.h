// Face tracks across frames: detections matched to the track they overlap most, small movements
// ignored, medium ones smoothed with a One Euro filter (time step one frame), jumps reset, unmatched
// tracks dropped after ten frames.
#pragma once

#include <cstdint>
#include <vector>

#include "detector/detection_box.h"

namespace pr {

struct FaceTrack {
  int32_t box[4];       // smoothed x0, y0, x1, y1, reported
  int32_t previous[4];  // last filter input/output per coordinate
  float velocity[4];    // smoothed per-coordinate change
  int32_t missCount;    // consecutive frames without a match
  bool active;          // reported in the result
  float score;
  float minCutoff;
  float derivativeCutoff;
  float beta;

  static FaceTrack born(const DetectionBox& d);
};

// Matching bands of the best IoU between a detection and the tracks, and the ageing limit.
constexpr float kSmallMoveIoU = 0.8f;
constexpr float kMediumMoveIoU = 0.5f;
constexpr float kJumpIoU = 0.1f;
constexpr float kKeepIoU = 0.55f;
constexpr int32_t kMaxMisses = 8;  // removed when a miss finds missCount above this
constexpr int kMaxReported = 3;

// IoU of two integer boxes without +1 areas; 0 when they do not overlap or the union is empty.
float boxIoU(const int32_t a[4], const int32_t b[4]);
// One Euro smoothing factor of a cutoff frequency for a time step of one frame.
float oneEuroAlpha(float cutoff);

// Updates the tracks with one frame's detections and writes the active tracks, best score first, at
// most maxReported, to result (cleared first). `unmatched` is scratch storage.
void updateTracks(std::vector<FaceTrack>& tracks, const std::vector<DetectionBox>& detections,
                  std::vector<DetectionBox>& result, std::vector<DetectionBox>& unmatched,
                  int maxReported = kMaxReported);
std::vector<DetectionBox> updateTracks(std::vector<FaceTrack>& tracks, const std::vector<DetectionBox>& detections);

}  // namespace pr
