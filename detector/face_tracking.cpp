/*
 * Follows faces from frame to frame by how much their boxes overlap. updateTracks first lets
 * detections move the tracks, then ages the tracks against the moved boxes, then adds a track for
 * each unmatched detection, and last reports the active ones. New tracks come after ageing, so
 * they are not aged in the frame of their birth. What is remembered between frames lives in the
 * caller's tracks vector, which has to be passed in again each time.
 */
#include "detector/face_tracking.h"

#include <algorithm>
#include <cmath>

namespace pr {

namespace {

constexpr double kTwoPi = 6.283185308;

void boxOf(const DetectionBox& d, int32_t out[4]) {
  out[0] = d.x0;
  out[1] = d.y0;
  out[2] = d.x1;
  out[3] = d.y1;
}

// Float value of a coordinate difference, formed without int32 overflow.
float difference(int32_t a, int32_t b) { return static_cast<float>(static_cast<int64_t>(a) - b); }

// Truncation to int32 that saturates instead of overflowing (NaN gives 0).
int32_t truncateToInt(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Best score first; NaN last.
bool betterScore(const DetectionBox& a, const DetectionBox& b) {
  if (std::isnan(b.score)) return !std::isnan(a.score);
  if (std::isnan(a.score)) return false;
  return a.score > b.score;
}

}  // namespace

FaceTrack FaceTrack::born(const DetectionBox& d) {
  // The empty initialiser zeroes velocity, and box equals previous, so the filter starts at rest
  // on the detection.
  FaceTrack t{};
  boxOf(d, t.box);
  boxOf(d, t.previous);
  t.missCount = 0;
  t.active = true;
  t.score = d.score;
  t.minCutoff = 0.25f;
  t.derivativeCutoff = 0.35f;
  t.beta = 0.05f;
  return t;
}

float boxIoU(const int32_t a[4], const int32_t b[4]) {
  const int64_t iw = static_cast<int64_t>(std::min(a[2], b[2])) - std::max(a[0], b[0]);
  const int64_t ih = static_cast<int64_t>(std::min(a[3], b[3])) - std::max(a[1], b[1]);
  // The signs are tested before multiplying, because two negative extents would give a positive
  // area.
  const int64_t inter = (iw < 0 || ih < 0) ? 0 : iw * ih;
  const int64_t areaA = (static_cast<int64_t>(a[2]) - a[0]) * (static_cast<int64_t>(a[3]) - a[1]);
  const int64_t areaB = (static_cast<int64_t>(b[2]) - b[0]) * (static_cast<int64_t>(b[3]) - b[1]);
  const float uni = static_cast<float>(areaA) + static_cast<float>(areaB) - static_cast<float>(inter);
  // Two empty boxes would otherwise divide 0 by 0.
  if (!(uni > 0.0f)) return 0.0f;
  return static_cast<float>(inter) / uni;
}

float oneEuroAlpha(float cutoff) {
  // A cutoff of 0.25 gives p = 1.571 and a factor of 0.611; a higher cutoff moves the factor
  // towards 1, which means less smoothing.
  const float p = static_cast<float>(kTwoPi * static_cast<double>(cutoff));
  return p / (p + 1.0f);
}

void updateTracks(std::vector<FaceTrack>& tracks, const std::vector<DetectionBox>& detections,
                  std::vector<DetectionBox>& result, std::vector<DetectionBox>& unmatched, int maxReported) {
  unmatched.clear();
  result.clear();

  // Matching: each detection updates the track it overlaps most.
  for (const DetectionBox& det : detections) {
    int32_t d[4];
    boxOf(det, d);
    float best = 0.0f;
    // This pointer into tracks stays valid because the vector does not grow until matching and
    // ageing are over.
    FaceTrack* t = nullptr;
    for (FaceTrack& track : tracks) {
      const float g = boxIoU(track.box, d);
      // The first track is taken even at overlap 0, and ties stay with the earlier track. Tracks
      // are not reserved: two detections may update the same one, the second comparing against the
      // box the first left.
      if (t == nullptr || g > best) {
        best = g;
        t = &track;
      }
    }
    if (t == nullptr || best < kJumpIoU) {
      unmatched.push_back(det);
      continue;
    }
    // box is not touched in this band, so the reported face stands still while previous and
    // velocity keep following the detections.
    if (best >= kSmallMoveIoU) {
      const float a = oneEuroAlpha(t->derivativeCutoff);
      for (int k = 0; k < 4; ++k) {
        t->velocity[k] = t->velocity[k] * (1.0f - a) + difference(d[k], t->previous[k]) * a;
        t->previous[k] = d[k];
      }
    } else if (best >= kMediumMoveIoU) {
      const float a = oneEuroAlpha(t->derivativeCutoff);
      for (int k = 0; k < 4; ++k) {
        const float v = (1.0f - a) * t->velocity[k] + a * difference(d[k], t->previous[k]);
        // Faster change raises the cutoff and so cuts the lag. From previous 100 and velocity 0, a
        // detection at 110 gives v = 6.87, a cutoff of 0.594, b = 0.789 and x = 107.
        const float b = oneEuroAlpha(t->minCutoff + t->beta * std::fabs(v));
        const int32_t x = truncateToInt(b * static_cast<float>(d[k]) + (1.0f - b) * static_cast<float>(t->previous[k]));
        t->previous[k] = x;
        t->box[k] = x;
        t->velocity[k] = v;
      }
    } else {
      // Overlap from kJumpIoU up to kMediumMoveIoU: the box snaps to the detection and the old
      // velocity is dropped, as it would distort the next smoothing.
      for (int k = 0; k < 4; ++k) {
        t->previous[k] = d[k];
        t->box[k] = d[k];
        t->velocity[k] = 0.0f;
      }
    }
    t->score = det.score;
  }

  // Ageing: a track no detection overlaps enough is hidden, and dropped on its tenth miss in a row.
  size_t kept = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    FaceTrack& t = tracks[i];
    float c = 0.0f;
    // Overlap is measured anew on the updated boxes and against all detections, so a track can
    // stay active through a detection that was matched to another track.
    for (const DetectionBox& det : detections) {
      int32_t d[4];
      boxOf(det, d);
      c = std::max(c, boxIoU(t.box, d));
    }
    bool removed = false;
    if (c < kKeepIoU) {
      t.active = false;
      // Tested before the increment: misses one to nine find 0 to 8 and the track survives, the
      // tenth finds 9 and removes it.
      removed = t.missCount > kMaxMisses;
      ++t.missCount;
    } else {
      t.missCount = 0;
      t.active = true;
    }
    if (!removed) {
      // Survivors slide down over removed entries, which keeps their order.
      if (kept != i) tracks[kept] = t;
      ++kept;
    }
  }
  tracks.resize(kept);

  // Birth.
  for (const DetectionBox& det : unmatched) tracks.push_back(FaceTrack::born(det));

  // Result: active tracks, best score first (list order among equal scores).
  for (const FaceTrack& t : tracks)
    if (t.active) result.push_back({t.box[0], t.box[1], t.box[2], t.box[3], t.score});
  for (size_t i = 1; i < result.size(); ++i)  // insertion sort: stable, short lists, no allocation
    for (size_t j = i; j > 0 && betterScore(result[j], result[j - 1]); --j) std::swap(result[j], result[j - 1]);
  // A negative limit counts as 0, since converting it to size_t directly would ask for a huge
  // size.
  if (static_cast<int>(result.size()) > maxReported) result.resize(static_cast<size_t>(std::max(maxReported, 0)));
}

std::vector<DetectionBox> updateTracks(std::vector<FaceTrack>& tracks, const std::vector<DetectionBox>& detections) {
  std::vector<DetectionBox> result, unmatched;
  updateTracks(tracks, detections, result, unmatched, kMaxReported);
  return result;
}

}  // namespace pr
