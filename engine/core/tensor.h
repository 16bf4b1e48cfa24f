// The engine's data container: a 4-D array (dims always n, h, w, c), one buffer slot per element
// type, the layout of the current buffer and the graph links used by the runner and the planner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/model_format.h"

namespace face_roi {

class Layer;

// Element type of a buffer slot (the model record's type code).
enum TensorDataType : int32_t {
  Float32 = 0,
  Float16 = 1,  // IEEE 754 binary16 bit patterns
  Int8 = 2,     // 8-bit image or quantised data; record types above 5 land here too
  Int32 = 5,    // integer constants of the model
  // Slot indices as the engine's code spells them.
  kFloat32 = Float32,
  kFloat16 = Float16,
  kInt8 = Int8,
  kSlot3 = 3,  // further slots: the model loader can fill them, nothing reads them
  kSlot4 = 4,
  kInt32 = Int32,
};
constexpr int kTensorSlotCount = 6;

// Memory order of the current buffer. Each packed id has a tile T along n and a sub-block S along c;
// the n axis is cut into ceil(n / T) tiles, the last one moved back to end at n when n >= T, padded
// with zero rows when n < T.
//
//   id       T                          S          order (from channels-first source)
//   0        1                          1          [n][h][w][c]                   channels-last
//   1        1                          1          [n][c][h][w]                   channels-first
//   2 - 6    24, 18, 24, 18, 4          4,4,8,8,1  [tile][c][h][w][T]             channel-major tiles
//   7 - 14   32, 24, 16, 12, 8, 4, 2, 1 1          [tile][h][w][c][T]             tiled channels-last
//   15 - 19  16, 8, 4, 8, 16            2,2,4,4,4  [tile][h][w][c/S][T][S]
//   20 - 27  32, 24, 16, 12, 8, 4, 2, 1 1          [tile][h][c][w][T]             tiled row-blocked
//   28 - 30  8, 8, 16                   2, 4, 4    [tile][h][c/S][w][T][S]
//   31, 32   4, 8                       1          [tile][c][h][w][T]             channel-major tiles
//   33       1                          1          as 0
//   34 '"'   n                          1          [h][c][w][n]    (only from channels-first)
//   35 '#'   n                          1          [h][w][c][n]
//
// From a channels-last source the tiled channels-last family is [tile][h][w][c][T] without per-position
// padding and the row-blocked family [tile][h][c][w][T].
enum TensorFormat : uint32_t {
  kFormatNHWC = 0,
  kFormatNCHW = 1,
  kFormatHCWN = 34,
  kFormatHWCN = 35,
};

// Tile T and sub-block S of a format id; false for ids that are not defined.
bool formatTiling(uint32_t format, int n, int* tile, int* subBlock);

// Zeroed memory aligned to `alignment` (a power of two), with `pad` spare bytes (pad < 0: 2 * alignment).
// The raw pointer is stored in the 8 bytes below the returned address. Null on failure.
void* alignedCalloc(size_t bytes, size_t alignment = 64, long pad = -1);
// Releases memory from alignedCalloc; null is ignored.
void alignedFree(void* p);

class Tensor {
 public:
  Tensor() = default;
  ~Tensor();
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // Dims from a model record; installs its data (embedded pointer, or blobBase + blobOffset when
  // blobBase is given) in the slot of its type with the given ownership. Always true.
  bool loadFromRecord(const ModelTensorRecord& record, const void* blobBase, bool borrowed);

  // Buffer of element type T (float, uint16_t for half, int8_t/uint8_t, int32_t) in `format`,
  // allocated zero-filled when absent and converted from the plain layout when another format is
  // asked for (see TensorFormat). padC4 rounds the channel count up to a multiple of 4.
  template <typename T>
  T* dataAs(uint32_t format = kFormatNHWC, bool padC4 = false);

  // Half copy of the float buffer (allocated if absent); no effect without a float buffer.
  void toF16();
  // Float copy of the half buffer (allocated if absent); no effect without a half buffer.
  void toF32();
  // Frees every owned buffer and clears its pointer. A planned view's block pointer is borrowed (the
  // block's owner frees it); what the view allocated itself, such as a copy in the other precision,
  // is owned and freed.
  void release();

  // Elements held by the current buffer: storageCount when set, else n * h * w * c (elementProduct).
  int64_t elementCount() const;
  // Buffer pointer of a slot (TensorDataType) and its replacement; `install` frees an owned old buffer.
  void* slot(int type) const;
  void install(int type, void* buffer, bool borrowedBuffer);
  // Allocates a zeroed buffer of elementCount() elements for a slot if it is empty; returns it.
  void* ensureSlot(int type);

  int32_t n = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t c = 0;
  int64_t count = 0;  // n * h * w * c (elementProduct)
  int64_t storageCount = 0;
  uint32_t format = 0;
  std::string name;
  float mean[3] = {0.0f, 0.0f, 0.0f};
  float scale[3] = {1.0f, 1.0f, 1.0f};
  float* dataF32 = nullptr;
  uint16_t* dataF16 = nullptr;
  int8_t* dataI8 = nullptr;
  void* dataT3 = nullptr;
  void* dataT4 = nullptr;
  int32_t* dataI32 = nullptr;
  bool borrowed[kTensorSlotCount] = {false, false, false, false, false, false};
  Layer* producer = nullptr;
  std::vector<Layer*> consumers;
  bool planned = false;  // the working-precision slot is a borrowed view into a memory-plan block
  // Set by the graph rewrites for a tensor whose values are a contiguous run of another tensor's (a
  // concatenation's input written where the concatenation puts it): the memory plan makes its buffer
  // the run of `placedIn`'s buffer that starts `placedOffset` elements in (placedIn may be placed in
  // turn). Null: a buffer of its own.
  Tensor* placedIn = nullptr;
  int64_t placedOffset = 0;

 private:
  void setSlot(int type, void* buffer);
  void* convertSlot(int type, size_t elementBytes, uint32_t target, bool padC4);
};

// Element size in bytes of a slot.
size_t tensorElementBytes(int type);

// Element count of a shape no buffer can hold: what elementProduct gives when the product does not fit.
constexpr int64_t kTooManyElements = INT64_MAX;

// a * b * c * d in 64 bits, kTooManyElements when that overflows.
inline int64_t elementProduct(int64_t a, int64_t b, int64_t c, int64_t d) {
  int64_t ab, abc, abcd;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc) || __builtin_mul_overflow(abc, d, &abcd))
    return kTooManyElements;
  return abcd;
}

// Sets n, h, w, c, count = n*h*w*c and the format.
inline void setDims(Tensor& t, int n, int h, int w, int c, uint32_t format = kFormatNHWC) {
  t.n = n;
  t.h = h;
  t.w = w;
  t.c = c;
  t.count = elementProduct(n, h, w, c);
  t.format = format;
}

// Tile packer behind the packed formats. The source is a 4-D array in its memory order
// (n, h, w, c when channels-last, n, c, h, w when channels-first); loopOrder is 0 followed by the
// other three axes of that view from outermost to innermost. For each tile of `tile` rows along
// axis 0 (the last moved back to end at n when n >= tile), for every position of the other axes,
// the tile's values along axis 0 go to consecutive destination elements, zeros for rows past n.
// Element sizes 4, 2 and 1.
void packTiles(bool srcChannelsFirst, const int loopOrder[4], int elementBytes, const void* src, void* dst,
               int n, int h, int w, int c, int tile);

// Element conversions: vector conversion in groups of four, the scalar rules below for the tail.
void convertF32ToF16(const float* src, uint16_t* dst, int64_t count);
void convertF16ToF32(const uint16_t* src, float* dst, int64_t count);
// The scalar rules alone (tail of the conversions above).
uint16_t f32ToF16Tail(float value);
float f16ToF32Tail(uint16_t bits);

// dst[i] = (bytes[i] - mean) * scale.
void normalizeBytesToF32(const uint8_t* bytes, float* dst, int64_t count, float mean, float scale);
void normalizeBytesToF16(const uint8_t* bytes, uint16_t* dst, int64_t count, float mean, float scale);

// One row of `width` interleaved 3-channel pixels to three planar rows of width + 2 elements each
// (border, values, border), back to back at dst; values start at `offset` within a row. Left borders
// are zeroed when offset is 1, right borders always.
void deinterleaveRgbRowF32(const uint8_t* bytes, float* dst, int width, int offset, float mean, float scale);
void deinterleaveRgbRowF16(const uint8_t* bytes, uint16_t* dst, int width, int offset, float mean,
                           float scale);

}  // namespace face_roi
