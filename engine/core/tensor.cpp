/*
 * Owns tensor buffers and rearranges them between plain and tiled layouts. A tensor has one slot
 * per element type, each with a borrowed flag, while a single format and storageCount describe the
 * tensor as a whole. Callers set the dims or load a record first, then ask dataAs for a type and
 * layout; it allocates a missing buffer and passes to convertSlot when the layout differs. Buffers
 * the tensor owns come from alignedCalloc and must go back through alignedFree.
 */
#include "engine/core/tensor.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace face_roi {

namespace {

int64_t roundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Start row of tile k of `tiles`: the last tile ends at n whenever n >= tile.
int64_t tileStart(int64_t k, int64_t tiles, int64_t n, int64_t tile) {
  // Pulling the last tile back makes it overlap its predecessor instead of running past n: with n
  // = 30 and tile = 24, tile 1 starts at 6, so rows 6 to 23 are stored twice. When n < tile, the
  // single tile starts at 0 and the caller fills the missing rows with zeros.
  if (k == tiles - 1 && n >= tile) return n - tile;
  return k * tile;
}

// Maps an element type to its slot at compile time. Signed and unsigned bytes share a slot, and
// half floats travel as uint16_t bit patterns.
template <typename T>
struct SlotOf;
template <>
struct SlotOf<float> { static constexpr int value = kFloat32; };
template <>
struct SlotOf<uint16_t> { static constexpr int value = kFloat16; };
template <>
struct SlotOf<int8_t> { static constexpr int value = kInt8; };
template <>
struct SlotOf<uint8_t> { static constexpr int value = kInt8; };
template <>
struct SlotOf<int32_t> { static constexpr int value = kInt32; };

enum class Family { kPlainLast, kPlainFirst, kTiledLast, kRowBlocked, kChannelMajor, kHCWN, kHWCN, kNone };

// Picks the index formula used by dstIndex in convertSlot. Format 33 has the same element order as
// 0 but a different number, so dataAs still makes a new buffer between them.
Family familyOf(uint32_t format) {
  if (format == 0 || format == 33) return Family::kPlainLast;
  if (format == 1) return Family::kPlainFirst;
  if ((format >= 2 && format <= 6) || format == 31 || format == 32) return Family::kChannelMajor;
  if (format >= 7 && format <= 19) return Family::kTiledLast;
  if (format >= 20 && format <= 30) return Family::kRowBlocked;
  if (format == 34) return Family::kHCWN;
  if (format == 35) return Family::kHWCN;
  return Family::kNone;
}

}  // namespace

// Looks up rows per tile and channels per sub-block. Formats 34 and 35 take all n rows as one
// tile, hence the 0 entries in kTile. Both outputs stay untouched when the format is above 35.
bool formatTiling(uint32_t format, int n, int* tile, int* subBlock) {
  static const int kTile[36] = {1,  1,  24, 18, 24, 18, 4,  32, 24, 16, 12, 8, 4, 2, 1, 16, 8, 4,
                                8,  16, 32, 24, 16, 12, 8,  4,  2,  1,  8,  8, 16, 4, 8, 1, 0, 0};
  static const int kSub[36] = {1, 1, 4, 4, 8, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 4,
                               4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 4, 1, 1, 1, 1, 1};
  if (format > 35) return false;
  *tile = (format == 34 || format == 35) ? n : kTile[format];
  *subBlock = kSub[format];
  // The channel-major tiles ignore S.
  if (familyOf(format) == Family::kChannelMajor) *subBlock = 1;
  return true;
}

// Returns zeroed memory, which the layout code relies on for padding. Alignment must be a power of
// two, and a negative pad means twice the alignment.
void* alignedCalloc(size_t bytes, size_t alignment, long pad) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  size_t padBytes = pad < 0 ? 2 * alignment : static_cast<size_t>(pad);
  // The aligned pointer lies up to 8 + alignment bytes above the raw one; never hand out a buffer
  // that ends past the allocation, whatever pad the caller gave.
  if (padBytes < alignment) padBytes = alignment;
  if (bytes > std::numeric_limits<size_t>::max() - padBytes - 8) return nullptr;
  void* raw = std::calloc(bytes + padBytes + 8, 1);
  if (raw == nullptr) return nullptr;
  // Yields the first multiple of the alignment strictly above raw + 8, which leaves room below it
  // for the raw pointer. With raw = 0x1010 and alignment 64, 0x1018 becomes 0x103F, then 0x1040,
  // and raw is saved at 0x1038.
  uintptr_t aligned = ((reinterpret_cast<uintptr_t>(raw) + 8) | (alignment - 1)) + 1;
  std::memcpy(reinterpret_cast<void*>(aligned - 8), &raw, sizeof raw);
  return reinterpret_cast<void*>(aligned);
}

// Accepts only null or pointers from alignedCalloc, because it reads the address to free from the
// 8 bytes below p.
void alignedFree(void* p) {
  if (p == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<char*>(p) - 8, sizeof raw);
  std::free(raw);
}

size_t tensorElementBytes(int type) {
  switch (type) {
    case kFloat32:
    case kInt32:
      return 4;
    case kFloat16:
      return 2;
    case kInt8:
      return 1;
    default:
      return 4;  // slots 3 and 4 carry no defined element type
  }
}

Tensor::~Tensor() { release(); }

// A nonzero storageCount wins over the dims because tiled layouts may hold repeated or padded
// rows: 30 rows in tiles of 24 occupy 48.
int64_t Tensor::elementCount() const {
  if (storageCount != 0) return storageCount;
  return elementProduct(n, h, w, c);
}

void* Tensor::slot(int type) const {
  switch (type) {
    case kFloat32: return dataF32;
    case kFloat16: return dataF16;
    case kInt8: return dataI8;
    case kSlot3: return dataT3;
    case kSlot4: return dataT4;
    case kInt32: return dataI32;
    default: return nullptr;
  }
}

void Tensor::setSlot(int type, void* buffer) {
  switch (type) {
    case kFloat32: dataF32 = static_cast<float*>(buffer); break;
    case kFloat16: dataF16 = static_cast<uint16_t*>(buffer); break;
    case kInt8: dataI8 = static_cast<int8_t*>(buffer); break;
    case kSlot3: dataT3 = buffer; break;
    case kSlot4: dataT4 = buffer; break;
    case kInt32: dataI32 = static_cast<int32_t*>(buffer); break;
    default: break;
  }
}

// Frees the previous buffer only if the tensor owned it and it is a different one; reinstalling
// the same pointer just changes its ownership. A buffer passed as not borrowed must come from
// alignedCalloc.
void Tensor::install(int type, void* buffer, bool borrowedBuffer) {
  if (type < 0 || type >= kTensorSlotCount) return;
  void* old = slot(type);
  if (old != nullptr && old != buffer && !borrowed[type]) alignedFree(old);
  setSlot(type, buffer);
  borrowed[type] = borrowedBuffer;
}

// Sizes a new buffer from elementCount, so dims and storageCount must be set before the first
// call; an existing buffer is returned as it is. New memory is zeroed and owned by the tensor.
void* Tensor::ensureSlot(int type) {
  void* p = slot(type);
  if (p != nullptr) return p;
  int64_t elements = elementCount();
  if (elements < 0) elements = 0;
  // Keeps the byte count below from overflowing, as elements are at most 4 bytes wide, and leaves
  // headroom for the alignment padding.
  if (static_cast<uint64_t>(elements) > std::numeric_limits<size_t>::max() / 8) return nullptr;
  size_t bytes = static_cast<size_t>(elements) * tensorElementBytes(type);
  p = alignedCalloc(bytes, 64, -1);
  if (p == nullptr) p = alignedCalloc(bytes, 64, -1);
  if (p == nullptr) return nullptr;
  setSlot(type, p);
  borrowed[type] = false;
  return p;
}

bool Tensor::loadFromRecord(const ModelTensorRecord& record, const void* blobBase, bool borrowedData) {
  n = record.n;
  h = record.h;
  w = record.w;
  c = record.c;
  count = elementProduct(n, h, w, c);
  format = static_cast<uint32_t>(record.format);
  // A blob base takes precedence over the record's own pointer. If neither gives data, only dims,
  // count and format change.
  const void* data = blobBase != nullptr ? static_cast<const char*>(blobBase) + record.blobOffset : record.data;
  if (data != nullptr) {
    int type = (record.type < 0 || record.type > kInt32) ? kInt8 : record.type;
    install(type, const_cast<void*>(data), borrowedData);
    // Zero makes elementCount follow the new dims rather than the size of an earlier layout.
    storageCount = 0;
  }
  return true;
}

// Builds the target layout in a fresh buffer and swaps it in at the end, so a failure leaves the
// old buffer and format intact. Only the two plain layouts can be read as a source; from others
// the new buffer stays zero.
void* Tensor::convertSlot(int type, size_t eb, uint32_t target, bool padC4) {
  int tileI = 1, sub = 1;
  if (!formatTiling(target, n, &tileI, &sub)) return nullptr;
  const Family family = familyOf(target);
  const int64_t N = n, H = h, W = w, C = c;
  const int64_t T = tileI > 0 ? tileI : 1;
  const int64_t tiles = N > 0 ? (N + T - 1) / T : 0;
  // Channels grow to a multiple of 4 if asked, then to a multiple of the sub-block: C = 6 with sub
  // = 4 gives cols = 8, that is 2 blocks.
  int64_t cols = padC4 ? roundUp(C, 4) : C;
  if (sub > 1) cols = roundUp(cols, sub);
  const int64_t rows = elementProduct(tiles, T, H, W);
  const int64_t elements = elementProduct(rows, cols, 1, 1);
  if (elements < 0 || static_cast<uint64_t>(elements) > std::numeric_limits<size_t>::max() / 8) return nullptr;

  void* fresh = alignedCalloc(static_cast<size_t>(elements) * eb, 64, -1);
  if (fresh == nullptr) return nullptr;

  const void* old = slot(type);
  if (old != nullptr && (format == kFormatNHWC || format == kFormatNCHW)) {
    const bool fromFirst = format == kFormatNCHW;
    const int64_t S = sub;
    const int64_t blocks = cols / S;
    auto srcIndex = [&](int64_t row, int64_t y, int64_t x, int64_t k) {
      return fromFirst ? ((row * C + k) * H + y) * W + x : ((row * H + y) * W + x) * C + k;
    };
    // Sub-blocks apply only to channels-first sources; channels-last ones interleave single
    // channels across the tile. With T = 4, S = 4, C = 6 and a channels-first source, row 2,
    // channel 5 at the origin of tile 0 lands at ((0 + 1) * 4 + 2) * 4 + 1 = 25.
    auto dstIndex = [&](int64_t tile, int64_t r, int64_t row, int64_t y, int64_t x, int64_t k) -> int64_t {
      switch (family) {
        case Family::kPlainLast: return ((row * H + y) * W + x) * C + k;
        case Family::kPlainFirst: return ((row * C + k) * H + y) * W + x;
        case Family::kTiledLast:
          if (!fromFirst) return (((tile * H + y) * W + x) * C + k) * T + r;
          return ((((tile * H + y) * W + x) * blocks + k / S) * T + r) * S + k % S;
        case Family::kRowBlocked:
          if (!fromFirst) return (((tile * H + y) * C + k) * W + x) * T + r;
          return ((((tile * H + y) * blocks + k / S) * W + x) * T + r) * S + k % S;
        case Family::kChannelMajor: return (((tile * C + k) * H + y) * W + x) * T + r;
        case Family::kHCWN: return ((y * C + k) * W + x) * N + r;
        case Family::kHWCN: return ((y * W + x) * C + k) * N + r;
        default: return -1;
      }
    };
    const char* src = static_cast<const char*>(old);
    char* dst = static_cast<char*>(fresh);
    for (int64_t tile = 0; tile < tiles; ++tile) {
      const int64_t start = tileStart(tile, tiles, N, T);
      for (int64_t r = 0; r < T; ++r) {
        const int64_t row = start + r;
        if (row >= N) continue;  // zero rows of a tile that runs past n
        for (int64_t y = 0; y < H; ++y)
          for (int64_t x = 0; x < W; ++x)
            for (int64_t k = 0; k < C; ++k) {
              const int64_t d = dstIndex(tile, r, row, y, x, k);
              if (d < 0 || d >= elements) continue;
              std::memcpy(dst + d * eb, src + srcIndex(row, y, x, k) * eb, eb);
            }
      }
    }
  }
  // Must follow the copy, since install frees the old buffer when the tensor owns it.
  install(type, fresh, false);
  storageCount = elements;
  format = target;
  return fresh;
}

// Ensures the slot first, so a tensor without data yields zeros. A conversion replaces the slot's
// buffer, so pointers obtained earlier for that type must not be used afterwards. padC4 has no
// effect when the layout already matches.
template <typename T>
T* Tensor::dataAs(uint32_t fmt, bool padC4) {
  constexpr int type = SlotOf<T>::value;
  if (ensureSlot(type) == nullptr) return nullptr;
  if (fmt == format) return static_cast<T*>(slot(type));
  return static_cast<T*>(convertSlot(type, sizeof(T), fmt, padC4));
}

// The template body lives here, so other source files can link only against these instantiations.
template float* Tensor::dataAs<float>(uint32_t, bool);
template uint16_t* Tensor::dataAs<uint16_t>(uint32_t, bool);
template int8_t* Tensor::dataAs<int8_t>(uint32_t, bool);
template uint8_t* Tensor::dataAs<uint8_t>(uint32_t, bool);
template int32_t* Tensor::dataAs<int32_t>(uint32_t, bool);

// Converts all stored elements, padding included, so the layout carries over unchanged. The float
// buffer is kept; on failed allocation dataF16 stays null, which Net::prepareOnce checks.
void Tensor::toF16() {
  if (dataF32 == nullptr) return;
  const int64_t elements = elementCount();
  if (ensureSlot(kFloat16) == nullptr) return;
  convertF32ToF16(dataF32, dataF16, elements);
}

void Tensor::toF32() {
  if (dataF16 == nullptr) return;
  const int64_t elements = elementCount();
  if (ensureSlot(kFloat32) == nullptr) return;
  convertF16ToF32(dataF16, dataF32, elements);
}

// Clearing owned pointers lets the destructor run again after an explicit release, as in
// Net::deleteAll. Borrowed pointers stay in place.
void Tensor::release() {
  for (int type = 0; type < kTensorSlotCount; ++type) {
    void* p = slot(type);
    if (p != nullptr && !borrowed[type]) {
      alignedFree(p);
      setSlot(type, nullptr);
    }
  }
}

// Writes tiles sequentially with the rows of a tile innermost. loopOrder[1] to [3] number the
// source's axes after n, so 1 means c for a channels-first source and h otherwise; loopOrder[0] is
// not read. dst needs room for the row count rounded up to whole tiles.
void packTiles(bool srcChannelsFirst, const int loopOrder[4], int elementBytes, const void* src, void* dst,
               int n, int h, int w, int c, int tile) {
  if (n <= 0 || tile <= 0) return;
  int64_t dims[4];
  dims[0] = n;
  if (srcChannelsFirst) {
    dims[1] = c; dims[2] = h; dims[3] = w;
  } else {
    dims[1] = h; dims[2] = w; dims[3] = c;
  }
  int64_t strides[4];
  strides[3] = 1;
  strides[2] = dims[3];
  strides[1] = dims[2] * dims[3];
  strides[0] = dims[1] * dims[2] * dims[3];
  const int a1 = loopOrder[1], a2 = loopOrder[2], a3 = loopOrder[3];
  const int64_t T = tile;
  const int64_t tiles = (n + T - 1) / T;
  const size_t eb = static_cast<size_t>(elementBytes);
  const char* s = static_cast<const char*>(src);
  char* d = static_cast<char*>(dst);
  for (int64_t k = 0; k < tiles; ++k) {
    const int64_t start = tileStart(k, tiles, n, T);
    for (int64_t i1 = 0; i1 < dims[a1]; ++i1)
      for (int64_t i2 = 0; i2 < dims[a2]; ++i2)
        for (int64_t i3 = 0; i3 < dims[a3]; ++i3) {
          // Offset within one row of the source. For channels-last data with w = 2 and c = 3, the
          // strides of h, w, c are 6, 3, 1, so channel 2 at x = 1, y = 0 is element 5.
          const int64_t base = i1 * strides[a1] + i2 * strides[a2] + i3 * strides[a3];
          for (int64_t r = 0; r < T; ++r) {
            const int64_t row = start + r;
            if (row < n)
              std::memcpy(d, s + (base + row * strides[0]) * eb, eb);
            else
              std::memset(d, 0, eb);
            d += eb;
          }
        }
  }
}

}  // namespace face_roi
