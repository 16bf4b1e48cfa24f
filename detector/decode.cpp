/*
 * Turns raw network rows into face boxes in frame pixels. decode filters the rows by objectness,
 * undoes the letterbox padding and scale, and hands the survivors to suppressOverlaps, which sorts
 * them and picks the ones to keep; toDetectionBoxes then makes integer boxes of the result. The
 * work and kept vectors belong to the caller, so reusing them across frames spares allocations.
 */
#include "detector/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pr {

namespace {

// Best score first; a NaN score sorts last, so the order stays a strict weak ordering.
bool betterScore(const Candidate& a, const Candidate& b) {
  // NaN scores can occur because decode checks the box values for being finite, but not the class
  // score that enters the product.
  if (std::isnan(b.score)) return !std::isnan(a.score);
  if (std::isnan(a.score)) return false;
  return a.score > b.score;
}

// Overlap of two candidates with +1 pixel areas: inter / union.
float overlap(const Candidate& p, const Candidate& q) {
  // With x 0..9 against 5..14 and the same y 0..9, iw is 9 - 5 + 1 = 5, inter is 50 and the union
  // 100 + 100 - 50 = 150; the ratio 0.33 is under kOverlapLimit, so both boxes stay.
  double iw = static_cast<double>(std::min(p.x1, q.x1)) - static_cast<double>(std::max(p.x0, q.x0)) + 1.0;
  double ih = static_cast<double>(std::min(p.y1, q.y1)) - static_cast<double>(std::max(p.y0, q.y0)) + 1.0;
  // Each extent is clamped by itself, since two negative ones would multiply to a positive
  // intersection.
  if (iw < 0.0) iw = 0.0;
  if (ih < 0.0) ih = 0.0;
  const float inter = static_cast<float>(iw * ih);
  const float uni = (p.x1 - p.x0 + 1.0f) * (p.y1 - p.y0 + 1.0f) + (q.x1 - q.x0 + 1.0f) * (q.y1 - q.y0 + 1.0f) - inter;
  return inter / uni;
}

int32_t toCoordinate(float v) {
  if (!(v > 0.0f)) return 0;  // clamps below at 0; NaN too
  // 2^31 is the first float above the int32 range, and casting it would be undefined.
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

}  // namespace

void decode(const float* rows, int count, int32_t padLeft, int32_t padTop, float scale, float threshold,
            std::vector<Candidate>& work, std::vector<Candidate>& kept, int maxKept) {
  work.clear();
  kept.clear();
  if (rows == nullptr) return;
  const float left = static_cast<float>(padLeft), top = static_cast<float>(padTop);
  for (int i = 0; i < count; ++i) {
    const float* r = rows + static_cast<size_t>(i) * kRowValues;
    const float objectness = r[kRowObjectness];
    // Written as a negation so that a NaN objectness is dropped too.
    if (!(objectness > threshold)) continue;
    const float cx = r[0], cy = r[1], w = r[2], h = r[3];
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h)) continue;
    // With cx 100, w 40, left 10 and scale 0.5, x0 is (100 - 20 - 10) / 0.5 = 140 and x1 is 220.
    work.push_back({(cx - w * 0.5f - left) / scale, (cy - h * 0.5f - top) / scale, (cx + w * 0.5f - left) / scale,
                    (cy + h * 0.5f - top) / scale, objectness * r[kRowClass], 0});
  }
  suppressOverlaps(work, kept, maxKept);
}

void suppressOverlaps(std::vector<Candidate>& work, std::vector<Candidate>& kept, int maxKept) {
  kept.clear();
  std::sort(work.begin(), work.end(), betterScore);
  for (size_t i = 0; i < work.size(); ++i) {
    Candidate& p = work[i];
    if (p.suppressed) continue;
    p.suppressed = 1;
    kept.push_back(p);
    if (static_cast<int>(kept.size()) >= maxKept) break;
    // Earlier entries are already kept or suppressed, so only the ones sorted after p are tested.
    for (size_t j = i + 1; j < work.size(); ++j) {
      Candidate& q = work[j];
      if (!q.suppressed && overlap(p, q) > kOverlapLimit) q.suppressed = 1;
    }
  }
}

std::vector<Candidate> decode(const float* rows, int count, int32_t padLeft, int32_t padTop, float scale,
                              float threshold, int maxKept) {
  std::vector<Candidate> work, kept;
  decode(rows, count, padLeft, padTop, scale, threshold, work, kept, maxKept);
  return kept;
}

void toDetectionBoxes(const std::vector<Candidate>& candidates, std::vector<DetectionBox>& boxes) {
  boxes.clear();
  for (const Candidate& c : candidates)
    boxes.push_back({toCoordinate(c.x0), toCoordinate(c.y0), toCoordinate(c.x1), toCoordinate(c.y1), c.score});
}

std::vector<DetectionBox> toDetectionBoxes(const std::vector<Candidate>& candidates) {
  std::vector<DetectionBox> boxes;
  toDetectionBoxes(candidates, boxes);
  return boxes;
}

}  // namespace pr
