// Letterbox pre-processing: the I420 picture scaled to fit the network's square RGB input without
// distortion, centred on grey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "detector/i420_view.h"

namespace pr {

// Placement of the scaled picture inside the network input.
struct Letterbox {
  float scale = 0.0f;        // min(inputHeight / height, inputWidth / width)
  int32_t scaledWidth = 0;   // int(scale * width)
  int32_t scaledHeight = 0;  // int(scale * height)
  int32_t padLeft = 0;       // (inputWidth - scaledWidth) / 2
  int32_t padTop = 0;        // (inputHeight - scaledHeight) / 2
};

// Grey value of the border around the scaled picture.
constexpr uint8_t kLetterboxGrey = 114;

// Geometry for a frame of width x height (both positive) and a network input of iw x ih.
Letterbox letterboxGeometry(int32_t width, int32_t height, int32_t iw, int32_t ih);

// Upright size of a picture of width x height turned by rotation (90 and 270 swap the sides).
inline void uprightSize(int32_t width, int32_t height, int32_t rotation, int32_t& uw, int32_t& uh) {
  const bool swap = rotation == 90 || rotation == 270;
  uw = swap ? height : width;
  uh = swap ? width : height;
}

// How one plane is scaled: the source sample offsets and weights of every output column and row,
// taken from the plane's turned layout. Filled when the picture's geometry changes.
struct PlaneScalePlan {
  enum Kind : uint8_t {
    kVerticalFirst,    // rows blended with an 8-bit fraction, then columns with the blender
    kHorizontalFirst,  // columns blended on both rows, then the rows
    kBox2,             // 2 x 2 average
    kDouble,           // 2x up: weights 3:1 on columns and rows, one rounding
  };
  struct Column {
    ptrdiff_t a, b;   // offsets of the two samples
    int32_t fraction;  // 16.16 fraction of b (blender), or b's weight of 4 (kDouble)
  };
  struct Row {
    ptrdiff_t a, b;    // offsets of the two rows
    int32_t fraction;  // 8-bit fraction of b, or b's weight of 4 (kDouble)
  };
  Kind kind = kVerticalFirst;
  int32_t width = 0, height = 0;  // output
  Column* columns = nullptr;      // width entries
  Row* rows = nullptr;            // height entries
};

// The letterbox of a possibly turned I420 picture, without allocating once allocate() has run.
//
// The picture is read through its rotation (the clockwise turn, 0, 90, 180 or 270, that makes it
// upright, as I420Rotate by that angle would), so its upright form is never built. Scaling is
// bilinear with the sample positions, fractions and rounding of libyuv's ScalePlane (kFilterBilinear)
// on the upright planes, including its reductions for exact halves, doublings and thirds; columns are
// blended with 16-bit fractions on ARM and 7-bit ones elsewhere, as libyuv does. The colour
// conversion is libyuv's I420ToRAW (BT.601 limited range, bytes R, G, B).
//
// The scaled picture is kept as Y (scaledWidth x scaledHeight, stride scaledWidth), then U, then V,
// each ((scaledWidth + 1) / 2) x ((scaledHeight + 1) / 2) with that width as stride.
class Letterboxer {
 public:
  Letterboxer(int32_t inputWidth, int32_t inputHeight);
  ~Letterboxer();
  Letterboxer(const Letterboxer&) = delete;
  Letterboxer& operator=(const Letterboxer&) = delete;

  // The tables and the scaled picture, sized by the input; false when out of memory. Later calls
  // allocate nothing.
  bool allocate();
  bool allocated() const { return scaled_ != nullptr; }

  // Writes the network input (inputWidth x inputHeight x 3 bytes, grey around the picture) to out.
  // The view must be valid: positive sizes up to 32768, strides at least the plane widths, chroma
  // sizes as the picture has them; rotation one of 0, 90, 180, 270. Source chroma planes of width or
  // height 0 leave the scaled chroma as it was.
  Letterbox run(const I420View& view, int32_t rotation, uint8_t* out);

  // The scaled picture of the last run (layout above).
  const uint8_t* scaledI420() const { return scaled_.get(); }
  int32_t inputWidth() const { return inputWidth_; }
  int32_t inputHeight() const { return inputHeight_; }

 private:
  struct Key {
    int32_t width = -1, height = -1, yStride = 0, chromaStride = 0, chromaWidth = 0, chromaHeight = 0, rotation = 0;
    bool operator==(const Key& o) const;
  };
  void plan(const Key& key);

  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  int32_t inputWidth_, inputHeight_;
  std::unique_ptr<uint8_t, AlignedFree> scaled_;
  std::unique_ptr<uint8_t, AlignedFree> tables_;
  PlaneScalePlan luma_, chroma_;
  ptrdiff_t lumaOrigin_ = 0, chromaOrigin_ = 0;  // offset of the upright top-left sample in the turned plane
  Letterbox geometry_;
  Key key_;
};

// Scales one upright plane of the picture (read at src + origin through the plan's offsets) into dst.
void scalePlane(const PlaneScalePlan& plan, const uint8_t* src, uint8_t* dst, int32_t dstStride);

// The plan of a plane of srcWidth x srcHeight upright samples scaled to dstWidth x dstHeight, whose
// upright sample (x, y) lies at origin + x * columnStep + y * rowStep; columns and rows point to room for
// dstWidth and dstHeight entries.
void planPlaneScale(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight, ptrdiff_t columnStep,
                    ptrdiff_t rowStep, PlaneScalePlan& plan);

}  // namespace pr
