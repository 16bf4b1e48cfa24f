// simdStemConv: 3x3, stride 2, padLeft 1, 1 or 3 input channels (the network's first layer).
// Output row c reads input rows 2c - padTop ... 2c - padTop + 2 in their interleaved layout: from the
// input buffer when it exists, otherwise from scratch rows into which the 8-bit pixels are converted
// with the tensor's channel-0 mean and scale (the last converted row serves again as the first row of
// the next output row). Weights in formats 10 - 12 ([ky][kx][i][B]).
#include "engine/layers/conv/conv_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

void convertRow(const uint8_t* bytes, float* dst, int64_t count, float mean, float scale) {
  normalizeBytesToF32(bytes, dst, count, mean, scale);
}
void convertRow(const uint8_t* bytes, pr::f16* dst, int64_t count, float mean, float scale) {
  normalizeBytesToF16(bytes, reinterpret_cast<uint16_t*>(dst), count, mean, scale);
}

template <typename T>
const T* workingBuffer(Tensor* t);
template <>
const float* workingBuffer<float>(Tensor* t) { return t->dataF32; }
template <>
const pr::f16* workingBuffer<pr::f16>(Tensor* t) {
  return reinterpret_cast<const pr::f16*>(t->dataF16);
}

// Three converted input rows, keyed by row index.
template <typename T>
class ConvertedRows {
 public:
  ConvertedRows(Tensor* input, int rowElements)
      : bytes_(reinterpret_cast<const uint8_t*>(input->dataI8)),
        rowElements_(rowElements),
        mean_(input->mean[0]),
        scale_(input->scale[0]),
        buffer_(size_t(rowElements) * 3) {}

  bool allocated() const { return buffer_.get() != nullptr; }

  // Row y for an output row that reads rows first, first + step and first + 2 step.
  const T* row(int y, int first, int step) {
    for (int s = 0; s < 3; ++s)
      if (rowOfSlot_[s] == y) return slot(s);
    int victim = 0;
    for (int s = 0; s < 3; ++s) {
      const int d = rowOfSlot_[s] - first;
      if (d < 0 || d > 2 * step || d % step != 0) {
        victim = s;
        break;
      }
    }
    convertRow(bytes_ + int64_t(y) * rowElements_, slot(victim), rowElements_, mean_, scale_);
    rowOfSlot_[victim] = y;
    return slot(victim);
  }

 private:
  T* slot(int s) const { return buffer_.get() + int64_t(s) * rowElements_; }
  const uint8_t* bytes_;
  int rowElements_;
  float mean_, scale_;
  Scratch<T> buffer_;
  int rowOfSlot_[3] = {-1000000, -1000000, -1000000};
};

template <class VT, int B>
bool stem(core::Conv& layer, const ConvChoice& choice, const KernelOptions& options) {
  using T = typename VT::T;
  const Epilogue e = absorbFollower(layer, options.absorbs, options.mark);
  const T* w = weightData<T>(layer, choice.weightFormat, false);
  Tensor* input = layer.inputs[0];
  T* out = tensorData<T>(layer.outputs[0]);
  const ConvGeometry g = geometryFor(layer, choice);
  Scratch<T> bias(std::max(g.O, B));
  if (w == nullptr || out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  const int rowElements = g.W * g.I;
  const T* direct = workingBuffer<T>(input);
  if (direct == nullptr && input->dataI8 == nullptr) direct = tensorData<T>(input);  // nothing to read: zeros
  if (direct == nullptr && input->dataI8 == nullptr) return false;
  if (direct != nullptr) {
    auto rowOf = [&](int oy, int ky) { return direct + int64_t(oy * 2 - g.padT + ky * g.dH) * rowElements; };
    blockedConv<VT, B>(g, rowOf, w, bias.get(), out, e);
  } else {
    ConvertedRows<T> rows(input, rowElements);
    if (!rows.allocated()) return false;
    auto rowOf = [&](int oy, int ky) {
      const int first = oy * 2 - g.padT;
      return rows.row(first + ky * g.dH, first, g.dH);
    };
    blockedConv<VT, B>(g, rowOf, w, bias.get(), out, e);
  }
  return true;
}

}  // namespace

bool simdStemConv(core::Conv& layer, const ConvChoice& choice, bool fp16, const KernelOptions& o) {
  if (fp16) {
    if (choice.block == 24) return stem<VecF16x8, 24>(layer, choice, o);
    if (choice.block == 16) return stem<VecF16x8, 16>(layer, choice, o);
    if (choice.block == 12) return stem<VecF16x4, 12>(layer, choice, o);
    if (choice.block == 8 && choice.variant == ConvVariant::kNarrow) return stem<VecF16x4, 8>(layer, choice, o);
    if (choice.block == 8) return stem<VecF16x8, 8>(layer, choice, o);
    return stem<VecF16x4, 4>(layer, choice, o);
  }
  if (choice.block == 16) return stem<VecF32, 16>(layer, choice, o);
  if (choice.block == 12) return stem<VecF32, 12>(layer, choice, o);
  if (choice.block == 8) return stem<VecF32, 8>(layer, choice, o);
  return stem<VecF32, 4>(layer, choice, o);
}

}  // namespace conv_kernels
}  // namespace face_roi
