/*
 * Decides per frame whether a small face deserves a closer look at part of the picture, cuts that
 * part out and brings its boxes back. SmallFaceScan::plan picks an upright rectangle from state
 * carried between frames, so it has to run once per frame. evenInStored and subView turn the
 * rectangle into a view of the stored planes, and the rectangle evenInStored returns, not the
 * planned one, is what mapToFrame needs. Boxes must be in frame pixels before dropCutBoxes or
 * keepTileBoxes filters them; mergeDetections then thins the joined list.
 */
#include "detector/small_faces.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "detector/face_tracking.h"

namespace pr {

namespace {

int32_t evenDown(int32_t v) { return v & ~1; }

// Origin of a span of `size` centred on `centre` in [0, limit), moved inside and rounded down to even.
int32_t placeSpan(double centre, int32_t size, int32_t limit) {
  // For centre 60, size 33 and limit 200, 43.5 floors to 43 and ends as 42. The lower clamp comes
  // last, so 0 wins should size exceed limit; rounding down afterwards cannot leave the range.
  double start = std::floor(centre - size / 2.0);
  start = std::min(start, static_cast<double>(limit - size));
  start = std::max(start, 0.0);
  return evenDown(static_cast<int32_t>(start));
}

// The sum is taken in 64 bits and clamped, so a large coordinate saturates and a negative one
// becomes 0.
int32_t shifted(int32_t v, int32_t by) {
  const int64_t s = static_cast<int64_t>(v) + by;
  return static_cast<int32_t>(std::clamp<int64_t>(s, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Longer side of the box in pixels of the whole frame's letterbox: in a 1920 x 1080 frame with
// input 128 the scale is 128 / 1920, so a 150 pixel face measures 10. Inverted boxes give 0.
float letterboxFaceSize(const DetectionBox& box, int32_t frameW, int32_t frameH, int32_t input) {
  if (frameW <= 0 || frameH <= 0) return 0.0f;
  const float scale = std::min(static_cast<float>(input) / frameH, static_cast<float>(input) / frameW);
  const double size = std::max(static_cast<double>(box.x1) - box.x0, static_cast<double>(box.y1) - box.y0);
  return static_cast<float>(std::max(size, 0.0) * scale);
}

CropRect cropAround(const DetectionBox& box, int32_t frameW, int32_t frameH) {
  CropRect r;
  if (frameW <= 0 || frameH <= 0) return r;
  const double face = std::max(static_cast<double>(box.x1) - box.x0, static_cast<double>(box.y1) - box.y0);
  const int32_t shorter = std::min(frameW, frameH);
  const double wanted = std::max(kCropFaceSizes * std::max(face, 0.0), static_cast<double>(kMinCropSide));
  // Capping at the shorter frame side keeps the square inside the frame in both directions, which
  // placeSpan relies on.
  const int32_t side = static_cast<int32_t>(std::min(std::ceil(wanted), static_cast<double>(shorter)));
  r.width = r.height = side;
  r.x = placeSpan((static_cast<double>(box.x0) + box.x1) / 2.0, side, frameW);
  r.y = placeSpan((static_cast<double>(box.y0) + box.y1) / 2.0, side, frameH);
  return r;
}

// Bit 0 of k selects the right column and bit 1 the bottom row; a k out of range gives an empty
// rectangle.
CropRect tile(int k, int32_t frameW, int32_t frameH) {
  CropRect r;
  if (k < 0 || k >= kTileCount || frameW <= 0 || frameH <= 0) return r;
  const int32_t tw = std::min(frameW, static_cast<int32_t>(std::ceil(frameW * static_cast<double>(kTileFraction))));
  const int32_t th = std::min(frameH, static_cast<int32_t>(std::ceil(frameH * static_cast<double>(kTileFraction))));
  const bool right = (k & 1) != 0, bottom = (k & 2) != 0;
  r.x = right ? evenDown(frameW - tw) : 0;
  r.y = bottom ? evenDown(frameH - th) : 0;
  // Takes up what evenDown moved: with frameW 101 and tw 60 the origin goes from 41 to 40 and the
  // width becomes 61, so the last column stays covered.
  r.width = right ? frameW - r.x : tw;
  r.height = bottom ? frameH - r.y : th;
  return r;
}

// Upright to stored coordinates. With a 640 x 480 stored picture and rotation 90, {100, 200, 50,
// 60} becomes {200, 330, 60, 50}; uprightRect is the exact inverse and has to change with it.
CropRect storedRect(const CropRect& r, int32_t storedW, int32_t storedH, int32_t rotation) {
  switch (rotation) {
    case 90: return {r.y, storedH - r.x - r.width, r.height, r.width};
    case 180: return {storedW - r.x - r.width, storedH - r.y - r.height, r.width, r.height};
    case 270: return {storedW - r.y - r.height, r.x, r.height, r.width};
    default: return r;
  }
}

CropRect uprightRect(const CropRect& s, int32_t storedW, int32_t storedH, int32_t rotation) {
  switch (rotation) {
    case 90: return {storedH - s.y - s.height, s.x, s.height, s.width};
    case 180: return {storedW - s.x - s.width, storedH - s.y - s.height, s.width, s.height};
    case 270: return {s.y, storedW - s.x - s.width, s.height, s.width};
    default: return s;
  }
}

// An even upright origin can turn odd in storage: at rotation 90 with storedH 480, x 100 and width
// 51 give stored y 329. Rounding to 328 moves the upright x to 101, hence the returned rectangle.
CropRect evenInStored(const CropRect& upright, int32_t storedW, int32_t storedH, int32_t rotation, CropRect& stored) {
  stored = storedRect(upright, storedW, storedH, rotation);
  stored.x = evenDown(stored.x);
  stored.y = evenDown(stored.y);
  return uprightRect(stored, storedW, storedH, rotation);
}

// Copies no pixels: the view points into the picture's planes and keeps its strides, so it is
// valid only as long as they are. r is in stored coordinates with an even origin, otherwise
// halving it would shift chroma against luma.
I420View subView(const I420View& picture, const CropRect& r) {
  I420View v = picture;
  v.y = picture.y + static_cast<size_t>(r.y) * picture.yStride + r.x;
  v.u = picture.u + static_cast<size_t>(r.y / 2) * picture.chromaStride + r.x / 2;
  v.v = picture.v + static_cast<size_t>(r.y / 2) * picture.chromaStride + r.x / 2;
  v.width = r.width;
  v.height = r.height;
  // Chroma rounded as the picture's: up where it keeps the last column or row of an odd size.
  const bool upX = picture.chromaWidth * 2 > picture.width, upY = picture.chromaHeight * 2 > picture.height;
  // A 33 wide crop gets 17 chroma columns from a 101 wide picture with 51, but 16 if the picture
  // has 50; rounding up there could read past the plane's last column.
  v.chromaWidth = (upX ? r.width + 1 : r.width) / 2;
  v.chromaHeight = (upY ? r.height + 1 : r.height) / 2;
  return v;
}

void mapToFrame(std::vector<DetectionBox>& boxes, const CropRect& r) {
  for (DetectionBox& b : boxes) {
    b.x0 = shifted(b.x0, r.x);
    b.x1 = shifted(b.x1, r.x);
    b.y0 = shifted(b.y0, r.y);
    b.y1 = shifted(b.y1, r.y);
  }
}

namespace {

// Whether b reaches an edge r shares with the rest of the frame (a pixel of slack for the decoder's
// rounding).
bool cutByInnerEdge(const DetectionBox& b, const CropRect& r, int32_t frameW, int32_t frameH) {
  // Edges lying on the frame border do not count, since nothing continues beyond them. With r.x
  // 100 and width 50 inside a wider frame, x0 up to 101 or x1 from 148 on is a cut.
  return (r.x > 0 && b.x0 <= r.x + 1) || (r.y > 0 && b.y0 <= r.y + 1) ||
         (r.x + r.width < frameW && b.x1 >= r.x + r.width - 2) || (r.y + r.height < frameH && b.y1 >= r.y + r.height - 2);
}

}  // namespace

void dropCutBoxes(std::vector<DetectionBox>& boxes, const CropRect& r, int32_t frameW, int32_t frameH) {
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                             [&](const DetectionBox& b) { return cutByInnerEdge(b, r, frameW, frameH); }),
              boxes.end());
}

void keepTileBoxes(std::vector<DetectionBox>& boxes, const CropRect& tile, int32_t frameW, int32_t frameH,
                   const std::vector<DetectionBox>& whole, float minScore, float minSize) {
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                             [&](const DetectionBox& b) {
                               // The negated comparisons here and for the size also drop NaN.
                               if (!(b.score >= minScore)) return true;
                               if (cutByInnerEdge(b, tile, frameW, frameH)) return true;
                               const float size = letterboxFaceSize(b, frameW, frameH);
                               // Size is measured in the whole frame's letterbox, not the tile's,
                               // so faces large enough for the whole-frame pass are left to it.
                               if (!(size >= minSize && size < kSmallFaceLetterboxPx)) return true;
                               for (const DetectionBox& w : whole)
                                 if (b.x0 < w.x1 && w.x0 < b.x1 && b.y0 < w.y1 && w.y0 < b.y1) return true;
                               return false;
                             }),
              boxes.end());
}

CropRect SmallFaceScan::plan(const DetectionBox* reported, int32_t frameW, int32_t frameH) {
  pass_ = Pass::kNone;
  whole_ = true;
  if (frameW != width_ || frameH != height_) {
    // Has to precede storing the new size, because reset zeroes width_ and height_.
    reset();
    width_ = frameW;
    height_ = frameH;
  }
  if (reported != nullptr) {
    last_ = *reported;
    sinceSeen_ = 0;
  } else if (sinceSeen_ >= 0 && ++sinceSeen_ > kMaxMisses) {
    sinceSeen_ = -1;
  }
  if (frameW <= 0 || frameH <= 0) return CropRect{};
  if (sinceSeen_ >= 0 && letterboxFaceSize(last_, frameW, frameH) < kSmallFaceLetterboxPx) {
    pass_ = Pass::kCrop;
    tileFrames_ = 0;
    // The crop alone while it holds a face the whole frame misses.
    whole_ = reported == nullptr || !wholeMissed_ || sinceWhole_ + 1 >= wholeEvery_;
    // Were wholeEvery_ 4, a face the whole frame keeps missing would get three frames of crop
    // alone, then one with both passes.
    sinceWhole_ = whole_ ? 0 : sinceWhole_ + 1;
    return cropAround(last_, frameW, frameH);
  }
  wholeMissed_ = false;
  sinceWhole_ = 0;
  // A followed face that is large enough needs no second pass, and tiles wait until nobody is
  // followed.
  if (sinceSeen_ >= 0) return CropRect{};
  // A frame the whole letterbox does not shrink has no detail a tile could add.
  if (std::max(frameW, frameH) <= 128) return CropRect{};
  // The tile in place of the whole frame: nobody is followed, so a frame without the whole-frame pass
  // only delays finding a face by a frame. The scan starts with the whole frame, so a face it finds
  // is found as without the scan.
  if (tileFrames_++ % tileEvery_ != tileEvery_ - 1) return CropRect{};
  pass_ = Pass::kTile;
  whole_ = false;
  const CropRect r = tile(tile_, frameW, frameH);
  // The position survives spells of cropping, so the scan resumes at the next tile; only reset
  // returns it to the first.
  tile_ = (tile_ + 1) % kTileCount;
  return r;
}

void SmallFaceScan::reset() {
  pass_ = Pass::kNone;
  whole_ = true;
  last_ = DetectionBox{};
  sinceSeen_ = -1;
  width_ = height_ = 0;
  tile_ = 0;
  tileFrames_ = 0;
  wholeMissed_ = false;
  sinceWhole_ = 0;
}

// boxes is input and output, so it is copied into work before being rewritten. The caller owns
// work and kept so their capacity is reused between frames.
void mergeDetections(std::vector<DetectionBox>& boxes, int maxKept, std::vector<Candidate>& work,
                     std::vector<Candidate>& kept) {
  work.clear();
  for (const DetectionBox& b : boxes)
    work.push_back({static_cast<float>(b.x0), static_cast<float>(b.y0), static_cast<float>(b.x1),
                    static_cast<float>(b.y1), b.score, 0});
  suppressOverlaps(work, kept, maxKept);
  toDetectionBoxes(kept, boxes);
}

}  // namespace pr
