// Element-wise binary operators, simd level: family and path selection and the kernels.
#include <algorithm>

#include "engine/core/cpu_features.h"
#include "engine/layers/activation/activation.h"
#include "engine/layers/shared/rectifier.h"
#include "engine/layers/shared/vector_math.h"
#include "engine/layers/binary/binary_op.h"

namespace face_roi {
namespace simd {
namespace {

using Kind = BinaryOpKind;

// What is applied to every result after the operator: an absorbed rectifier and/or the clamp of the
// relu flag.
struct Epilogue {
  Rectifier act;
  bool clamp = false;

  // Lets the kernels skip the epilogue as a whole when there is neither a rectifier nor a clamp.
  bool active() const { return act.active() || clamp; }

  // The rectifier runs before the clamp, in the same order as in the vector overloads, so an
  // element is treated alike in a block and in a tail. With the clamp set, a negative value that
  // the rectifier lets through ends as 0.
  float apply(float x) const {
    x = act.apply(x);
    return clamp ? std::max(x, 0.0f) : x;
  }
  float32x4_t apply(float32x4_t x) const { return clamped<VecF32>(x); }
  float16x8_t apply(float16x8_t x) const { return clamped<VecF16x8>(x); }
  float16x4_t apply(float16x4_t x) const { return clamped<VecF16x4>(x); }

 private:
  template <class VT>
  typename VT::V clamped(typename VT::V x) const {
    x = VecRectifier<VT>(act).apply(x);
    return clamp ? VT::max(x, VT::zero()) : x;
  }
};

// K is a compile-time constant, so each instantiation comes down to a single operation. The
// default case stands for Div, as forward rejects kinds outside the four.
template <Kind K>
inline float scalarOp(float a, float b) {
  switch (K) {
    case Kind::Add: return a + b;
    case Kind::Sub: return a - b;
    case Kind::Mul: return a * b;
    default: return a / b;
  }
}

// Exact four-lane operation (tails of the same-shape path).
template <Kind K>
inline float32x4_t exactOp4(float32x4_t a, float32x4_t b) {
  switch (K) {
    case Kind::Add: return vaddq_f32(a, b);
    case Kind::Sub: return vsubq_f32(a, b);
    case Kind::Mul: return vmulq_f32(a, b);
    default: return vdivq_f32(a, b);
  }
}

// Vector-loop operation: division multiplies by the reciprocal estimate.
template <Kind K>
inline float32x4_t vectorOp4(float32x4_t a, float32x4_t b) {
  // No Newton step refines the estimate, so the quotient is good to roughly eight bits, and the
  // same a / b can differ slightly between a vector block and an exact tail.
  if (K == Kind::Div) return vmulq_f32(a, vrecpeq_f32(b));
  return exactOp4<K>(a, b);
}

// Half-precision vector-loop operation on trait VT: division multiplies by the reciprocal estimate.
template <Kind K, class VT>
inline typename VT::V vectorOpH(typename VT::V a, typename VT::V b) {
  switch (K) {
    case Kind::Add: return VT::add(a, b);
    case Kind::Sub: return VT::sub(a, b);
    case Kind::Mul: return VT::mul(a, b);
    default: return VT::mul(a, VT::reciprocalEstimate(b));
  }
}

// ---- families ----------------------------------------------------------------------------------------
// Single precision, blocks of N = 4 * Q channels.
template <int Q>
struct FamilyF32 {
  using T = float;
  // Q = 1, 2 or 3 gives blocks of 4, 8 or 12 channels, matching the divisors that forward tests.
  static constexpr int kLanes = 4 * Q;
  // Wrapping the Q registers in a struct lets the path templates handle a block as one value in
  // either family.
  struct V {
    float32x4_t q[Q];
  };
  static V load(const float* p) {
    V v;
    for (int i = 0; i < Q; ++i) v.q[i] = vld1q_f32(p + 4 * i);
    return v;
  }
  static void store(float* p, const V& v) {
    for (int i = 0; i < Q; ++i) vst1q_f32(p + 4 * i, v.q[i]);
  }
  static V dup(float s) {
    V v;
    for (int i = 0; i < Q; ++i) v.q[i] = vdupq_n_f32(s);
    return v;
  }
  template <Kind K>
  static V op(const V& a, const V& b, const Epilogue& e) {
    V r;
    for (int i = 0; i < Q; ++i) r.q[i] = vectorOp4<K>(a.q[i], b.q[i]);
    if (e.active())
      for (int i = 0; i < Q; ++i) r.q[i] = e.apply(r.q[i]);
    return r;
  }
  // Identity conversions: they let the shared tails be written once against toFloat, fromFloat,
  // load4 and store4.
  static float toFloat(float v) { return v; }
  static float fromFloat(float v) { return v; }
  static float32x4_t load4(const float* p) { return vld1q_f32(p); }
  static void store4(float* p, float32x4_t v) { vst1q_f32(p, v); }
};

// Half precision in half arithmetic, 8 or 4 lanes (VT: VecF16x8 or VecF16x4).
template <class VT>
struct FamilyF16 {
  using T = uint16_t;
  static constexpr int kLanes = VT::L;
  struct V {
    typename VT::V h;
  };
  // Elements travel as 16-bit patterns and are viewed as half floats just for load, store and dup.
  static V load(const uint16_t* p) { return {VT::load(vmath::asHalf(p))}; }
  static void store(uint16_t* p, const V& v) { VT::store(vmath::asHalf(p), v.h); }
  static V dup(uint16_t s) { return {VT::dup(pr::f16FromBits(s))}; }
  template <Kind K>
  static V op(const V& a, const V& b, const Epilogue& e) {
    typename VT::V r = vectorOpH<K, VT>(a.h, b.h);
    if (e.active()) r = e.apply(r);
    return {r};
  }
  // The tails of the half families work in single precision: widen, compute, then round back to
  // half. Only op computes on VT's own vectors.
  static float toFloat(uint16_t v) { return vmath::halfToFloat(v); }
  static uint16_t fromFloat(float v) { return vmath::floatToHalf(v); }
  static float32x4_t load4(const uint16_t* p) { return vmath::loadHalf4(p); }
  static void store4(uint16_t* p, float32x4_t v) { vmath::storeHalf4(p, v); }
};
using FamilyF16x8 = FamilyF16<VecF16x8>;
using FamilyF16x4 = FamilyF16<VecF16x4>;

template <typename F, Kind K>
inline typename F::T scalar(typename F::T a, typename F::T b, const Epilogue& e) {
  // The epilogue acts on the single-precision result, before it is narrowed to the storage type.
  return F::fromFloat(e.apply(scalarOp<K>(F::toFloat(a), F::toFloat(b))));
}

// ---- paths -------------------------------------------------------------------------------------------
// Flat over len elements: 4 blocks per iteration, then exact 4-element blocks, then single elements.
template <typename F, Kind K>
void sameShape(const typename F::T* a, const typename F::T* b, typename F::T* out, int64_t len, const Epilogue& e) {
  constexpr int L = F::kLanes;
  int64_t i = 0;
  // With L = 8 and len = 100, three passes of 32 cover 96 elements, one four-element block reaches
  // 100 and the single-element loop has nothing left.
  for (; i + 4 * L <= len; i += 4 * L) {
    typename F::V x[4], y[4];
    for (int k = 0; k < 4; ++k) {
      // Four blocks of both operands are read before the first store of the pass, so an output
      // that is the same buffer as an operand is still read before it is overwritten.
      x[k] = F::load(a + i + k * L);
      y[k] = F::load(b + i + k * L);
    }
    for (int k = 0; k < 4; ++k) F::store(out + i + k * L, F::template op<K>(x[k], y[k], e));
  }
  // load4 and store4 work with four single-precision lanes even on half storage, so this step is
  // four elements wide whatever L is.
  for (; i + 4 <= len; i += 4) {
    float32x4_t r = exactOp4<K>(F::load4(a + i), F::load4(b + i));
    if (e.active()) r = e.apply(r);
    F::store4(out + i, r);
  }
  for (; i < len; ++i) out[i] = scalar<F, K>(a[i], b[i], e);
}

// out[p, c] = full[p, c] op v[c] (vecFirst: v[c] op full[p, c]). Mul and Div take 4 pixels per outer
// iteration, each vector block of v serving all four.
template <typename F, Kind K>
void perChannel(const typename F::T* full, const typename F::T* v, typename F::T* out, int64_t pixels, int C,
                bool vecFirst, const Epilogue& e) {
  constexpr int L = F::kLanes;
  int64_t p = 0;
  // Add and Sub go straight to the one-pixel loop below. That loop continues from p, so it also
  // finishes the up to three pixels that Mul and Div leave over.
  if (K == Kind::Mul || K == Kind::Div) {
    for (; p + 4 <= pixels; p += 4) {
      // Pixels lie back to back with C values each, so pixel p + k starts at f + k * C.
      const typename F::T* f = full + p * C;
      typename F::T* o = out + p * C;
      int c = 0;
      for (; c + L <= C; c += L) {
        const typename F::V y = F::load(v + c);
        for (int k = 0; k < 4; ++k) {
          const typename F::V x = F::load(f + k * C + c);
          // op takes its arguments in a, b order, and Sub and Div depend on it: the vector goes
          // first exactly when a is the broadcast operand.
          F::store(o + k * C + c, vecFirst ? F::template op<K>(y, x, e) : F::template op<K>(x, y, e));
        }
      }
      // Channels past the last full block. With C = 6 and L = 4, channels 4 and 5 are done here
      // one by one for the four pixels.
      for (; c < C; ++c)
        for (int k = 0; k < 4; ++k)
          o[k * C + c] = vecFirst ? scalar<F, K>(v[c], f[k * C + c], e) : scalar<F, K>(f[k * C + c], v[c], e);
    }
  }
  for (; p < pixels; ++p) {
    const typename F::T* f = full + p * C;
    typename F::T* o = out + p * C;
    int c = 0;
    for (; c + L <= C; c += L) {
      const typename F::V x = F::load(f + c);
      const typename F::V y = F::load(v + c);
      F::store(o + c, vecFirst ? F::template op<K>(y, x, e) : F::template op<K>(x, y, e));
    }
    for (; c < C; ++c) o[c] = vecFirst ? scalar<F, K>(v[c], f[c], e) : scalar<F, K>(f[c], v[c], e);
  }
}

// out[p, c] = full[p, c] op s[p] (scalarFirst: s[p] op full[p, c]).
template <typename F, Kind K>
void perPixel(const typename F::T* full, const typename F::T* s, typename F::T* out, int64_t pixels, int C,
              bool scalarFirst, const Epilogue& e) {
  constexpr int L = F::kLanes;
  for (int64_t p = 0; p < pixels; ++p) {
    const typename F::T* f = full + p * C;
    typename F::T* o = out + p * C;
    // The pixel's scalar is kept twice: raw for the channel tail, and spread over a block for the
    // vector loop.
    const typename F::T sp = s[p];
    const typename F::V y = F::dup(sp);
    int c = 0;
    for (; c + L <= C; c += L) {
      const typename F::V x = F::load(f + c);
      F::store(o + c, scalarFirst ? F::template op<K>(y, x, e) : F::template op<K>(x, y, e));
    }
    for (; c < C; ++c) o[c] = scalarFirst ? scalar<F, K>(sp, f[c], e) : scalar<F, K>(f[c], sp, e);
  }
}

struct Dims {
  int h, w, c;
};

// out[i] = full[i] op s (scalarFirst: s op full[i]) over len elements, dividing exactly: four-lane
// blocks, then single elements.
template <typename F, Kind K>
void wholeScalar(const typename F::T* full, typename F::T s, typename F::T* out, int64_t len, bool scalarFirst,
                 const Epilogue& e) {
  // The scalar is widened once, and each block is then computed in single precision even for half
  // storage, independently of the family's block size.
  const float32x4_t y = vdupq_n_f32(F::toFloat(s));
  int64_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const float32x4_t x = F::load4(full + i);
    float32x4_t r = scalarFirst ? exactOp4<K>(y, x) : exactOp4<K>(x, y);
    if (e.active()) r = e.apply(r);
    F::store4(out + i, r);
  }
  for (; i < len; ++i) out[i] = scalarFirst ? scalar<F, K>(s, full[i], e) : scalar<F, K>(full[i], s, e);
}

bool sameDims(Dims x, Dims y) { return x.h == y.h && x.w == y.w && x.c == y.c; }
bool oneElement(Dims x) { return x.h == 1 && x.w == 1 && x.c == 1; }

// Every output position reads each operand at its indices clamped to the operand's extents. An
// operand of one element against one of the output's shape is that rule over a flat run.
template <typename F, Kind K>
void general(const typename F::T* a, Dims da, const typename F::T* b, Dims db, typename F::T* out, Dims dout,
             const Epilogue& e) {
  const int64_t len = int64_t(dout.h) * dout.w * dout.c;
  // The flag says which side the scalar takes: false keeps it on the right (a - s), true puts it
  // on the left (s - b). If both operands and the output have one element, this first return takes
  // the case.
  if (oneElement(db) && sameDims(da, dout)) return wholeScalar<F, K>(a, b[0], out, len, false, e);
  if (oneElement(da) && sameDims(db, dout)) return wholeScalar<F, K>(b, a[0], out, len, true, e);
  for (int y = 0; y < dout.h; ++y) {
    // Clamping repeats the last row of a shorter operand: with dout.h = 4 and da.h = 2, y = 0, 1,
    // 2, 3 reads rows 0, 1, 1, 1. An extent of 1 therefore broadcasts. Extents must be at least 1,
    // which forward checks, since 0 would give index -1.
    const int ya = std::min(y, da.h - 1), yb = std::min(y, db.h - 1);
    for (int x = 0; x < dout.w; ++x) {
      const int xa = std::min(x, da.w - 1), xb = std::min(x, db.w - 1);
      // Each operand is addressed with its own width and channel count, as its shape may differ
      // from the output's. The cast comes first so that the products are formed in 64 bits.
      const typename F::T* pa = a + (int64_t(ya) * da.w + xa) * da.c;
      const typename F::T* pb = b + (int64_t(yb) * db.w + xb) * db.c;
      typename F::T* o = out + (int64_t(y) * dout.w + x) * dout.c;
      for (int c = 0; c < dout.c; ++c) o[c] = scalar<F, K>(pa[std::min(c, da.c - 1)], pb[std::min(c, db.c - 1)], e);
    }
  }
}

// The tensors supply the shapes and the pointers the buffers from ensureSlot, which stay untyped
// until run casts them to the family's element type.
struct Operands {
  const Tensor* a;
  const Tensor* b;
  const Tensor* out;
  const void* pa;
  const void* pb;
  void* po;
};

// Tests the shapes from the narrowest case to the general one, so a branch may rely on the earlier
// tests having failed. The two epilogues differ in the clamp alone, which therefore reaches the
// same-shape path only.
template <typename F, Kind K>
void run(const Operands& ops, const Epilogue& act, const Epilogue& sameShapeEpilogue) {
  using T = typename F::T;
  const Tensor& a = *ops.a;
  const Tensor& b = *ops.b;
  const Tensor& out = *ops.out;
  const T* pa = static_cast<const T*>(ops.pa);
  const T* pb = static_cast<const T*>(ops.pb);
  T* po = static_cast<T*>(ops.po);
  const int64_t pixels = int64_t(out.h) * out.w;
  const bool sameC = a.c == b.c, sameHW = a.h == b.h && a.w == b.w;
  if (sameC && sameHW) {
    // Flat over a's storage; never past what b or the output hold.
    const int64_t len = std::min({a.elementCount(), b.elementCount(), out.elementCount()});
    sameShape<F, K>(pa, pb, po, len, sameShapeEpilogue);
  } else if (sameC && ((a.h == 1 && a.w == 1) || (b.h == 1 && b.w == 1))) {
    // Equal heights and widths were taken above, so just one operand can be 1 x 1 here, and this
    // test settles which one is the vector.
    const bool vecFirst = a.h == 1 && a.w == 1;
    perChannel<F, K>(vecFirst ? pb : pa, vecFirst ? pa : pb, po, pixels, out.c, vecFirst, act);
  } else if (sameHW && (a.c == 1 || b.c == 1)) {
    // Only a one-channel operand is a per-pixel scalar; other channel mismatches take the general path.
    const bool scalarFirst = a.c == 1;
    // The channel counts differ here, so only one operand can have a single channel; the other one
    // has the output's channel count after reshape.
    perPixel<F, K>(scalarFirst ? pb : pa, scalarFirst ? pa : pb, po, pixels, out.c, scalarFirst, act);
  } else {
    general<F, K>(pa, Dims{a.h, a.w, a.c}, pb, Dims{b.h, b.w, b.c}, po, Dims{out.h, out.w, out.c}, act);
  }
}

// Turns the run-time kind into a template argument once per forward, which keeps the operator
// choice out of the element loops.
template <typename F>
void runKind(Kind kind, const Operands& ops, const Epilogue& act, const Epilogue& same) {
  switch (kind) {
    case Kind::Add: run<F, Kind::Add>(ops, act, same); break;
    case Kind::Sub: run<F, Kind::Sub>(ops, act, same); break;
    case Kind::Mul: run<F, Kind::Mul>(ops, act, same); break;
    case Kind::Div: run<F, Kind::Div>(ops, act, same); break;
  }
}

}  // namespace

bool BinaryOp::forward(core::RunEnv& env) {
  // The kind may come from a model parameter cast to the enum, so it can hold a value without an
  // enumerator. After this check the switch in runKind always finds its case.
  if (kind != Kind::Add && kind != Kind::Sub && kind != Kind::Mul && kind != Kind::Div) return false;
  if (inputs.size() < 2 || outputs.empty()) return false;

  // Add and Sub absorb a following in-place rectifier.
  Epilogue act;
  if (kind == Kind::Add || kind == Kind::Sub) {
    // The cast gives null both when there is no follower and when the follower is another class of
    // layer, so one test covers both.
    core::Activation* follower = dynamic_cast<core::Activation*>(absorbableFollower(*this));
    if (follower != nullptr && isRectifierKind(follower->kind)) {
      // Without this the rectifier would act twice: with a leaky slope of 0.1, -2 would become
      // -0.2 here and then -0.02 in the follower.
      follower->skipOnce = true;
      act.act = Rectifier::of(*follower);
    }
  }
  // Copied before the clamp is set, so act keeps the rectifier alone for the broadcast paths.
  Epilogue same = act;
  same.clamp = reluFlag == 1 && (kind == Kind::Add || kind == Kind::Sub);

  Tensor* a = inputs[0];
  Tensor* b = inputs[1];
  Tensor* out = outputs[0];
  // An operand without elements has nothing to broadcast from.
  if (a->h <= 0 || a->w <= 0 || a->c <= 0 || b->h <= 0 || b->w <= 0 || b->c <= 0) return false;
  Operands ops{a, b, out, nullptr, nullptr, nullptr};
  const int type = env.fp16 ? kFloat16 : kFloat32;
  // All three buffers are requested in the same working precision, because a family reads and
  // writes a single element type. The kernels do not test their pointers, so a null has to stop
  // the forward here.
  ops.pa = a->ensureSlot(type);
  ops.pb = b->ensureSlot(type);
  ops.po = out->ensureSlot(type);
  if (ops.pa == nullptr || ops.pb == nullptr || ops.po == nullptr) return false;

  const int C = out->c;
  if (env.fp16) {
    // Eight lanes need both the CPU feature and a channel count divisible by 8. With C = 12 or 20,
    // four-lane blocks cover the channels without a scalar tail.
    if (cpuCapabilities().fp16Arithmetic && C % 8 == 0)
      runKind<FamilyF16x8>(kind, ops, act, same);
    else
      runKind<FamilyF16x4>(kind, ops, act, same);
  } else {
    // 12 is tested before 8, so C = 24 runs as two blocks of three registers per pixel. C = 16
    // takes two-register blocks, while 20 or 6 falls to single registers.
    if (C % 12 == 0)
      runKind<FamilyF32<3>>(kind, ops, act, same);
    else if (C % 8 != 0)
      runKind<FamilyF32<1>>(kind, ops, act, same);
    else
      runKind<FamilyF32<2>>(kind, ops, act, same);
  }
  return true;
}

}  // namespace simd
}  // namespace face_roi
