// Geometry of the second looks at small faces: a square crop of the full-resolution frame around a
// small track, 2 x 2 overlapping tiles when nothing is tracked, the views of those rectangles, the
// mapping of their boxes back to frame pixels and the merge of several passes.
//
// Every rectangle lies inside the frame and starts at an even column and row, so the chroma of its
// view starts at a whole sample of the frame's (w / 2) x (h / 2) chroma planes.
#pragma once

#include <cstdint>
#include <vector>

#include "detector/decode.h"
#include "detector/detection_box.h"
#include "detector/i420_view.h"

namespace pr {

struct CropRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

// A track whose box is narrower than this in the whole frame's letterbox gets the zoomed pass.
constexpr float kSmallFaceLetterboxPx = 24.0f;
// Side of the zoomed crop: this many face sizes (the larger of the box's width and height), at least
// kMinCropSide, at most the frame's shorter side.
constexpr float kCropFaceSizes = 4.0f;
constexpr int32_t kMinCropSide = 128;
// Score a box of the crop around a track needs: the crop looks where a face was a moment ago, over a
// few face sizes instead of the whole picture, so it takes the threshold the calibration pictures
// allow at 0.1 false detections per whole frame rather than the filter's 0.05.
constexpr float kCropScoreThreshold = 0.42f;
// Tiles: 2 x 2, each this fraction of the frame's width and height (the overlap is the rest).
constexpr int kTileCount = 4;
constexpr float kTileFraction = 0.56f;
// While the crop stands in for the whole frame, the whole frame still runs every this many frames (it
// finds other faces, and the face again once it grows); while nobody is tracked, a tile in place of the
// whole frame every this many frames.
constexpr int kWholeFrameEvery = 30;
constexpr int kTileEvery = 2;

// The larger of the box's width and height in the letterbox of a frameW x frameH frame into an
// input x input network picture.
float letterboxFaceSize(const DetectionBox& box, int32_t frameW, int32_t frameH, int32_t input = 128);

// The square crop around the box centre (see kCropFaceSizes), moved to lie inside the frame. Empty for
// an empty frame.
CropRect cropAround(const DetectionBox& box, int32_t frameW, int32_t frameH);

// Tile k of the 2 x 2 scan: 0 top left, 1 top right, 2 bottom left, 3 bottom right. The right and
// bottom tiles end at the frame's edge. Empty for k outside 0..3 or an empty frame.
CropRect tile(int k, int32_t frameW, int32_t frameH);

// Rectangles of a stored picture (storedW x storedH) and of the upright picture it shows when turned
// clockwise by rotation (0, 90, 180, 270; the detector reports boxes in upright pixels).
CropRect storedRect(const CropRect& upright, int32_t storedW, int32_t storedH, int32_t rotation);
CropRect uprightRect(const CropRect& stored, int32_t storedW, int32_t storedH, int32_t rotation);
// An upright rectangle moved by at most a pixel each way so its stored rectangle starts at an even
// column and row (its chroma then starts at a whole sample); returns the upright rectangle and sets
// `stored`.
CropRect evenInStored(const CropRect& upright, int32_t storedW, int32_t storedH, int32_t rotation, CropRect& stored);

// The part of the picture under r (r inside the picture, even origin).
I420View subView(const I420View& picture, const CropRect& r);

// Boxes found in the view of r, moved to the frame's pixels.
void mapToFrame(std::vector<DetectionBox>& boxes, const CropRect& r);

// Drops the boxes of a pass over r (already in frame pixels) that reach an edge r shares with the rest
// of the frame: the face is cut there.
void dropCutBoxes(std::vector<DetectionBox>& boxes, const CropRect& r, int32_t frameW, int32_t frameH);

// Faces the tile scan looks for, in the whole frame's letterbox: from the smallest the zoom brings into
// the network's range up to the size the whole frame sees well.
constexpr float kMinTileFaceLetterboxPx = 8.0f;
// A still picture has no tracking to confirm a face over frames, so its tiles' boxes are kept only from
// this score and this size in the whole picture's letterbox on (chosen on the calibration pictures:
// the scan then adds small faces without adding false detections).
constexpr float kStillTileScoreThreshold = 0.80f;
constexpr float kStillMinTileFaceLetterboxPx = 10.0f;

// Keeps of a tile pass's boxes (already in frame pixels) only faces the whole-frame pass missed: drops
// boxes reaching an edge the tile shares with the rest of the frame (the face is cut there, and whole in
// a neighbouring tile when smaller than the overlap), boxes outside minSize to kSmallFaceLetterboxPx in
// the whole frame's letterbox, boxes scoring under minScore, and boxes overlapping a box of the
// whole-frame pass (`whole`), so the scan adds faces and never moves one the whole frame found.
void keepTileBoxes(std::vector<DetectionBox>& boxes, const CropRect& tile, int32_t frameW, int32_t frameH,
                   const std::vector<DetectionBox>& whole, float minScore = 0.0f,
                   float minSize = kMinTileFaceLetterboxPx);

// Chooses each frame's passes: the whole-frame pass and at most one extra. While the tracked face is
// small in the whole frame's letterbox, a crop around it: when the whole frame finds the face again the
// crop is left out (the detector tells wholeFound), and while the whole frame misses it the crop stands
// in for the whole frame, which then runs only every `wholeEvery`-th frame and on any frame after one
// without a report. While nobody is tracked, every `tileEvery`-th frame runs the next tile of the 2 x 2
// scan in place of the whole frame. For a face large enough, none. A face keeps its crop through
// kMaxMisses frames without a report, so a face lost for a moment is looked for where it was.
// Allocates nothing.
class SmallFaceScan {
 public:
  enum class Pass { kNone, kCrop, kTile };

  explicit SmallFaceScan(int wholeEvery = kWholeFrameEvery, int tileEvery = kTileEvery)
      : wholeEvery_(wholeEvery < 1 ? 1 : wholeEvery), tileEvery_(tileEvery < 1 ? 1 : tileEvery) {}
  // The extra pass of this frame. `reported` is the tracker's first box of the previous frame (null:
  // none), in pixels of a frameW x frameH frame.
  CropRect plan(const DetectionBox* reported, int32_t frameW, int32_t frameH);
  Pass pass() const { return pass_; }
  // Whether this frame runs the whole-frame pass (false on a crop or tile frame that stands in for it).
  bool wholeFrame() const { return whole_; }
  // After the whole-frame pass of a crop frame: whether it found the tracked face again.
  void wholeFound(bool found) { wholeMissed_ = !found; }
  void reset();

 private:
  int wholeEvery_, tileEvery_;
  Pass pass_ = Pass::kNone;
  bool whole_ = true;
  DetectionBox last_{};
  int32_t sinceSeen_ = -1;  // frames since last_ was reported; -1: no face known
  int32_t width_ = 0, height_ = 0;
  int tile_ = 0;
  int64_t tileFrames_ = 0;
  bool wholeMissed_ = false;  // the last whole-frame pass of a crop frame missed the face
  int32_t sinceWhole_ = 0;    // crop frames without the whole-frame pass since it last ran
};

// The boxes of several passes thinned by the decoder's suppression, best first, at most maxKept.
// work and kept are scratch storage (capacity reused).
void mergeDetections(std::vector<DetectionBox>& boxes, int maxKept, std::vector<Candidate>& work,
                     std::vector<Candidate>& kept);

}  // namespace pr
