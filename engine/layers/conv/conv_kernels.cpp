// Shared pieces of the convolution kernels: absorption, geometry, weight layouts, operands and the
// reference loop.
#include "engine/layers/conv/conv_kernels.h"

#include "engine/layers/activation/activation.h"
#include "engine/layers/shared/vector_math.h"

namespace face_roi {
namespace conv_kernels {

Epilogue absorbFollower(Layer& layer, Absorbs absorbs, AbsorbMark mark) {
  Epilogue e;
  if (absorbs == Absorbs::kNothing || layer.inplaceFollowers.empty()) return e;
  auto absorbed = [absorbs](const core::Activation* a) {
    const bool relu = a->kind == ActivationKind::Relu;
    const bool other = a->kind == ActivationKind::BoundedRelu || a->kind == ActivationKind::LeakyRelu;
    return relu || (absorbs == Absorbs::kReluBoundedLeaky && other);
  };
  // The kind first: the follower test walks the output's readers (into a vector), and runs only for
  // a follower that would be absorbed.
  const auto* first = dynamic_cast<const core::Activation*>(layer.inplaceFollowers[0]);
  if (first == nullptr || !absorbed(first)) return e;
  auto* act = dynamic_cast<core::Activation*>(absorbableFollower(layer));
  // The kind is tested again on the object absorbableFollower returned, because that one is marked
  // and supplies the epilogue, while the first test only looked at entry 0 of the list.
  if (act == nullptr || !absorbed(act)) return e;
  // Mark and returned rectifier belong together: if the activation also ran by itself, a LeakyRelu
  // of slope 0.1 would turn -1 into -0.1 here and into -0.01 afterwards.
  if (mark == AbsorbMark::kDisabled) {
    act->disabled = true;
  } else {
    act->skipOnce = true;
  }
  return Rectifier::of(*act);
}

namespace {

// f over whole 4-element vectors: four independent ones at a time (each is one long chain), written
// out so that they stay in registers, then one at a time.
template <typename T, class F>
void eachVector(T* data, int64_t len, F f) {
  using vmath::load4AsFloat;
  using vmath::store4FromFloat;
  // len has to be a multiple of 4, since there is no scalar tail: 20 elements take one step of 16
  // and one of 4, while with 23 the last three would keep their old values.
  int64_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const float32x4_t x0 = load4AsFloat(data + i), x1 = load4AsFloat(data + i + 4);
    const float32x4_t x2 = load4AsFloat(data + i + 8), x3 = load4AsFloat(data + i + 12);
    const float32x4_t y0 = f(x0), y1 = f(x1), y2 = f(x2), y3 = f(x3);
    store4FromFloat(data + i, y0);
    store4FromFloat(data + i + 4, y1);
    store4FromFloat(data + i + 8, y2);
    store4FromFloat(data + i + 12, y3);
  }
  for (; i + 4 <= len; i += 4) store4FromFloat(data + i, f(load4AsFloat(data + i)));
}

}  // namespace

// Works in place on the output slot of the given precision. Every kind other than Swish runs the
// sigmoid loop, so callers must pass only those two kinds.
void applyFusedActivation(ActivationKind kind, Tensor* out, bool fp16) {
  const int64_t len = out->elementCount();
  auto swish = [](float32x4_t x) { return vmath::swish4<false>(x); };
  auto sigmoid = [](float32x4_t x) { return vmath::sigmoid4<true>(x); };
  void* data = out->ensureSlot(fp16 ? kFloat16 : kFloat32);
  if (data == nullptr) return;
  if (fp16 && kind == ActivationKind::Swish) eachVector(static_cast<uint16_t*>(data), len, swish);
  if (fp16 && kind != ActivationKind::Swish) eachVector(static_cast<uint16_t*>(data), len, sigmoid);
#if PR_SWISH_AVX2
  if (!fp16 && kind == ActivationKind::Swish) {
    float* values = static_cast<float*>(data);
    // The AVX2 run reports how many leading elements it finished, and the 4-lane loop continues
    // from there; each element must pass through swish exactly once because the result overwrites
    // its input.
    const int64_t done = vmath::swishRunAvx2(values, len);
    eachVector(values + done, len - done, swish);
  }
#else
  if (!fp16 && kind == ActivationKind::Swish) eachVector(static_cast<float*>(data), len, swish);
#endif
  if (!fp16 && kind != ActivationKind::Swish) eachVector(static_cast<float*>(data), len, sigmoid);
}

ConvGeometry geometryOf(const core::Conv& layer) {
  const Tensor* in = layer.inputs[0];
  const Tensor* out = layer.outputs[0];
  ConvGeometry g;
  g.H = in->h;
  g.W = in->w;
  g.I = in->c;
  g.outH = out->h;
  g.outW = out->w;
  g.O = layer.weight->n;
  g.kH = layer.kernelH;
  g.kW = layer.kernelW;
  g.sH = layer.strideH;
  g.sW = layer.strideW;
  g.dH = layer.dilationH;
  g.dW = layer.dilationW;
  g.padT = layer.padTop;
  g.padL = layer.padLeft;
  g.inStride = g.I;
  g.outStride = g.O;
  return g;
}

ConvGeometry geometryFor(const core::Conv& layer, const ConvChoice& choice) {
  ConvGeometry g = geometryOf(layer);
  if (choice.padC4) g.weightI = (g.I + 3) / 4 * 4;
  g.inputChannelMajor = choice.weightFormat >= 21 && choice.weightFormat <= 25;
  return g;
}

int weightFormatBlock(uint32_t format) {
  switch (format) {
    case 9: return 16;
    case 10: return 12;
    case 11: return 8;
    case 12: return 4;
    case 21: return 24;
    case 22: return 16;
    case 23: return 12;
    case 24: return 8;
    case 25: return 4;
    default: return 0;
  }
}

int64_t WeightIndex::operator()(int o, int ky, int kx, int i) const {
  if (format == kFormatHWCN) return ((int64_t(ky) * kW + kx) * I + i) * O + o;
  const int B = weightFormatBlock(format);
  if (B == 0) return ((int64_t(o) * kH + ky) * kW + kx) * I + i;
  // When B does not divide O, the last block is moved back and overlaps the one before. With O =
  // 20 and B = 16 the blocks start at channels 0 and 4; channel 18 falls in block 1, lane 14,
  // while channel 10 is looked up in block 0 although block 1 covers it too.
  const int b = std::min(o / B, blockCount(O, B) - 1);
  const int lane = o - blockStart(b, O, B);
  const int64_t base = int64_t(b) * kH * kW * icStride * B;
  if (format >= 21) return base + ((int64_t(ky) * icStride + i) * kW + kx) * B + lane;
  return base + ((int64_t(ky) * kW + kx) * icStride + i) * B + lane;
}

// Distance between the weights of input channels i and i + 1 of one tap.
static int64_t channelStride(const WeightIndex& index) {
  if (index.format == kFormatHWCN) return index.O;
  const int B = weightFormatBlock(index.format);
  if (B == 0) return 1;
  // With kx inside i, one channel step passes a whole kernel row: format 24 with kW = 3 gives 3 *
  // 8 = 24 elements, while format 11 gives 8.
  return index.format >= 21 ? int64_t(index.kW) * B : B;
}

template <typename T>
T* weightData(const core::Conv& layer, uint32_t format, bool padC4) {
  Tensor* w = layer.weight;
  if (padC4 && format != w->format && w->format == kFormatNHWC) tensorData<T>(w, kFormatNCHW);
  return tensorData<T>(w, format, padC4);
}
template float* weightData<float>(const core::Conv&, uint32_t, bool);
template pr::f16* weightData<pr::f16>(const core::Conv&, uint32_t, bool);

template <typename T>
void loadBias(const core::Conv& layer, T* dst, int count) {
  Tensor* b = layer.bias;
  const T* src = tensorData<T>(b, b->format <= kFormatNCHW ? b->format : kFormatNHWC);
  const int64_t available = b->elementCount();
  // Copies the smallest of the requested count, the bias length and the weight's output channels.
  // Elements beyond that, and all of dst when there is no source, are left untouched, so the
  // caller must have zeroed dst first.
  const int n = int(std::min<int64_t>(count, std::min<int64_t>(available, layer.weight->n)));
  if (src != nullptr && n > 0) std::memcpy(dst, src, sizeof(T) * n);
}
template void loadBias<float>(const core::Conv&, float*, int);
template void loadBias<pr::f16>(const core::Conv&, pr::f16*, int);

template <typename T>
Operands<T> operandsOf(const core::Conv& layer) {
  Operands<T> ops;
  ops.in = tensorData<T>(layer.inputs[0]);
  ops.out = tensorData<T>(layer.outputs[0]);
  return ops;
}
template Operands<float> operandsOf<float>(const core::Conv&);
template Operands<pr::f16> operandsOf<pr::f16>(const core::Conv&);

template <typename T>
bool referenceConv(const core::Conv& layer, const T* input, const T* weights, const WeightIndex& index,
                   int groups, const Epilogue& epilogue) {
  const ConvGeometry g = geometryOf(layer);
  T* out = tensorData<T>(layer.outputs[0]);
  Scratch<T> biasT(g.O);
  if (input == nullptr || weights == nullptr || out == nullptr || biasT.get() == nullptr) return false;
  loadBias(layer, biasT.get(), g.O);
  // groups must lie between 1 and O, as og is a divisor below. With O = 8, I = 4 and groups = 4,
  // og is 2 and ig is 1, so output channel 5 belongs to group 2 and reads input channel 2.
  const int og = g.O / groups;
  const int ig = g.I / groups;
  const int64_t cs = channelStride(index);
  forEachWindow(g, [&](int oy, int ox, const Window& win) {
    T* dst = out + (int64_t(oy) * g.outW + ox) * g.O;
    for (int o = 0; o < g.O; ++o) {
      const int group = o / og;
      float acc = toFloat(biasT.get()[o]);
      // Taps outside the input are skipped, which equals zero padding. The sum stays in single
      // precision for half-precision data too and is rounded once, at the store.
      forEachTap(g, oy, ox, win, [&](int ky, int kx, int64_t pixel) {
        const T* src = input + pixel * g.I + group * ig;
        // Only channel 0 is looked up; further channels follow at the fixed distance cs, which
        // holds because block and lane depend on o alone.
        const T* w = weights + index(o, ky, kx, 0);
        for (int j = 0; j < ig; ++j) {
          const float prod = toFloat(w[j * cs]) * toFloat(src[j]);
          acc = acc + prod;
        }
      });
      dst[o] = fromFloat<T>(epilogue.apply(acc));
    }
  });
  return true;
}
template bool referenceConv<float>(const core::Conv&, const float*, const float*, const WeightIndex&, int,
                                   const Epilogue&);
template bool referenceConv<pr::f16>(const core::Conv&, const pr::f16*, const pr::f16*, const WeightIndex&, int,
                                     const Epilogue&);

namespace {

template <typename T>
bool plainReferenceOf(core::Conv& layer, uint32_t weightFormat, int groups) {
  const T* w = weightData<T>(layer, weightFormat, false);
  WeightIndex index;
  index.format = weightFormat;
  index.O = layer.weight->n;
  index.kH = layer.kernelH;
  index.kW = layer.kernelW;
  // Channels per tap come from the weight tensor, since in a grouped layer a tap holds only the
  // channels of its group, fewer than the input has.
  index.I = layer.weight->c;
  index.icStride = index.I;
  return referenceConv<T>(layer, tensorData<T>(layer.inputs[0]), w, index, groups, Epilogue());
}

}  // namespace

bool plainReference(core::Conv& layer, uint32_t weightFormat, int groups, bool fp16) {
  return fp16 ? plainReferenceOf<pr::f16>(layer, weightFormat, groups)
              : plainReferenceOf<float>(layer, weightFormat, groups);
}

}  // namespace conv_kernels
}  // namespace face_roi
