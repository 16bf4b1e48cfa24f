// Decoding of the network's candidate rows into frame boxes: threshold, mapping back through the
// letterbox, non-maximum suppression, integer boxes.
#pragma once

#include <cstdint>
#include <vector>

#include "detector/detection_box.h"

namespace pr {

// Layout of one output row: cx, cy, w, h (network-input pixels), objectness, ten unused values,
// class score.
constexpr int kRowValues = 16;
constexpr int kRowObjectness = 4;
constexpr int kRowClass = 15;
// Rows of the network output: 3 anchors on 16 x 16, 8 x 8 and 4 x 4 cells.
constexpr int kCandidateRows = 1008;
// Boxes kept after suppression and the overlap above which a weaker box is suppressed.
constexpr int kMaxKept = 3;
constexpr float kOverlapLimit = 0.4f;

struct Candidate {
  float x0, y0, x1, y1;
  float score;
  int32_t suppressed;
};

// Keeps the rows whose objectness is above threshold, maps their boxes to frame pixels
// ((v - pad) / scale), sorts them by score (objectness x class), best first, and suppresses overlaps
// (+1 pixel areas, ratio above 0.4). Rows whose box is not finite are skipped. Returns at most maxKept candidates in `kept`; `work` holds every
// passing row. Both vectors are cleared first and reuse their capacity.
void decode(const float* rows, int count, int32_t padLeft, int32_t padTop, float scale, float threshold,
            std::vector<Candidate>& work, std::vector<Candidate>& kept, int maxKept = kMaxKept);

// The suppression of decode: sorts work best first and keeps (in `kept`, cleared first) at most maxKept
// candidates, each suppressing the later ones it overlaps by more than kOverlapLimit. Marks work.
void suppressOverlaps(std::vector<Candidate>& work, std::vector<Candidate>& kept, int maxKept = kMaxKept);

// Convenience form returning the kept list.
std::vector<Candidate> decode(const float* rows, int count, int32_t padLeft, int32_t padTop, float scale,
                              float threshold, int maxKept = kMaxKept);

// Integer boxes: each coordinate clamped below at 0 and truncated toward zero; the score is carried.
// Coordinates that are not finite or do not fit an int32 saturate (NaN becomes 0).
void toDetectionBoxes(const std::vector<Candidate>& candidates, std::vector<DetectionBox>& boxes);
std::vector<DetectionBox> toDetectionBoxes(const std::vector<Candidate>& candidates);

}  // namespace pr
