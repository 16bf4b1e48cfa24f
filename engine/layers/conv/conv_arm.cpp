// Convolution, ARM level: the specialised fp32 and fp16 tables, then the generic path. Every
// specialised row runs a hand-scheduled kernel of arm_*.cpp over the row's weight format.

#include "engine/layers/conv/arm_kernels.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/conv/conv_kernels.h"

namespace face_roi {
namespace arm {

namespace {

// Extends genericRow with the padding flag, which comes before the variant here, so a row that
// names a variant must spell out the flag too.
ConvChoice row(ConvKernel kernel, int block, uint32_t weights, bool padC4 = false,
               ConvVariant variant = ConvVariant::kPlain) {
  ConvChoice c = genericRow(kernel, block, weights, variant);
  c.padC4 = padC4;
  return c;
}

// The format number alone does not settle padding: in the fp32 table, format 11 is padded for
// armConv3x3 and unpadded for armPointwise.
constexpr bool kPadC4 = true;

}  // namespace

// The first matching row wins, so larger blocks stand before smaller ones. A 3x3 stride 2 layer
// with I = 3 gets block 16 for O = 48, although 12 and 8 also divide it, and block 12 for O = 24.
ConvChoice Conv::selectSpecialisedF32() const {
  using K = ConvKernel;
  using Var = ConvVariant;
  // The names bind to the members of Facts by position, so reordering that struct would silently
  // swap conditions here and in the fp16 table.
  [[maybe_unused]] const auto [O, I, HW, dil, d11, k33, k11, s11, s22, pads1] = facts();
  const bool stemInput = I == 1 || I == 3;
  const bool o16 = O == 12 || O % 16 == 0;

  //  #   condition                                                   kernel             block weights
  /* 1 */ if (O == 1 && I == 3 && kernelW == 3 && s11 && d11) return row(K::kArmTinyConv, 0, 0, false, Var::kTiny3To1);
  /* 2 */ if (k33 && s22 && stemInput && O % 16 == 0) return row(K::kArmStemConv, 16, 22);
  /* 3 */ if (k33 && s22 && stemInput && O % 12 == 0) return row(K::kArmStemConv, 12, 23);
  /* 4 */ if (k33 && s22 && stemInput && O % 8 == 0) return row(K::kArmStemConv, 8, 24);
  /* 5 */ if (k33 && o16 && I % 4 == 0) return row(K::kArmConv3x3, 16, 9);
  /* 6 */ if (k33 && s11 && d11 && padLeft == 1 && O >= 8 && I % 4 == 0) return row(K::kArmConv3x3s1, 8, 24);
  /* 7 */ if (k33 && s11 && d11 && padLeft == 1 && O >= 2 && I >= 3) return row(K::kArmConv3x3s1, 4, 25);
  /* 8 */ if (k33 && O % 8 == 0 && I % 4 == 0) return row(K::kArmConv3x3, 8, 11, kPadC4);
  /* 9 */ if (k33 && O >= 2 && I >= 3) return row(K::kArmConv3x3, 4, 12, kPadC4);
  /* 10 */ if (k11 && s11 && O % 16 == 0 && I % 4 == 0) return row(K::kArmPointwise, 16, 9);
  /* 11 */ if (k11 && s11 && O >= 8 && I % 4 == 0) return row(K::kArmPointwise, 8, 11);
  /* 12 */ if (k11 && s11 && O >= 4 && HW % 8 == 0) return row(K::kArmPointwise, 4, 12, kPadC4);
  /* 13 */ if (o16 && I % 4 == 0) return row(K::kArmDirectConv, 16, 9);
  // The empty choice converts to false, which sends select on to the generic table.
  return ConvChoice();
}

// The order differs from the fp32 table. With O = 32, I = 16, a 3x3 kernel, stride 1 and left
// padding 1, fp16 reaches armConv3x3s1 first, while fp32 takes armConv3x3. The 4 -> 3 row must
// stay ahead of the rows for O >= 2 and I >= 3, which would also match it.
ConvChoice Conv::selectSpecialisedF16() const {
  using K = ConvKernel;
  using Var = ConvVariant;
  [[maybe_unused]] const auto [O, I, HW, dil, d11, k33, k11, s11, s22, pads1] = facts();
  const bool stemInput = I == 1 || I == 3;
  // Only the left padding is tested; the other three sides may have any value.
  const bool c3x3s1 = k33 && s11 && d11 && padLeft == 1;

  //  #   condition                                                   kernel             block weights
  /* 1 */ if (O == 3 && I == 4 && kernelW == 3 && s11 && d11) return row(K::kArmTinyConv, 0, 0, false, Var::kTiny4To3);
  /* 2 */ if (O == 1 && I == 3 && kernelW == 3 && s11 && d11) return row(K::kArmTinyConv, 0, 0, false, Var::kTiny3To1);
  /* 3 */ if (k33 && s22 && stemInput && O % 24 == 0) return row(K::kArmStemConv, 24, 21);
  /* 4 */ if (k33 && s22 && stemInput && O % 16 == 0) return row(K::kArmStemConv, 16, 22);
  /* 5 */ if (k33 && s22 && stemInput && O >= 8) return row(K::kArmStemConv, 8, 24);
  /* 6 */ if (c3x3s1 && O % 16 == 0 && I % 4 == 0) return row(K::kArmConv3x3s1, 16, 22);
  /* 7 */ if (c3x3s1 && O >= 6 && I % 2 == 0) return row(K::kArmConv3x3s1, 8, 24);
  /* 8 */ if (c3x3s1 && O >= 2 && I >= 3) return row(K::kArmConv3x3s1, 4, 25);
  /* 9 */ if (k33 && (O == 12 || O % 16 == 0) && I % 4 == 0) return row(K::kArmConv3x3, 16, 9);
  /* 10 */ if (k33 && O % 8 == 0 && I % 4 == 0) return row(K::kArmConv3x3, 8, 11);
  /* 11 */ if (k33 && O >= 2 && I >= 3) return row(K::kArmConv3x3, 4, 12, kPadC4);
  /* 12 */ if (k11 && s11 && O >= 16 && I % 4 == 0) return row(K::kArmPointwise, 16, 9);
  /* 13 */ if (k11 && s11 && O >= 8 && I % 4 == 0) return row(K::kArmPointwise, 8, 11);
  /* 14 */ if (k11 && s11 && O >= 4 && HW % 4 == 0) return row(K::kArmPointwise, 4, 12, kPadC4);
  return ConvChoice();
}

ConvChoice Conv::select(bool fp16) const {
  const ConvChoice specialised = fp16 ? selectSpecialisedF16() : selectSpecialisedF32();
  return specialised ? specialised : selectGeneric(fp16);
}

// Weight and strides are checked before selection because facts() reads the weight through its
// pointer.
bool Conv::forward(core::RunEnv& env) {
  if (weight == nullptr || !stridesValid()) return false;
  const ConvChoice choice = specialisedKernels() ? select(env.fp16) : selectGeneric(env.fp16);
  const bool arm = isArmKernel(choice.kernel);
  const bool ok = arm ? runSpecialised(choice, env.fp16) : runGeneric(choice, env.fp16);
  // The ARM rows other than armTinyConv apply it themselves (on their accumulators, or over the
  // output where their vectors have no epilogue).
  const bool applied = arm && choice.kernel != ConvKernel::kArmTinyConv;
  // The activation must run exactly once, either inside the kernel or here; a second pass would
  // apply Swish to values that already went through it.
  if (fusedActivation != ActivationKind::Identity && !applied)
    conv_kernels::applyFusedActivation(fusedActivation, outputs[0], env.fp16);
  return ok;
}

// Fusion is optional: each early exit returns the base result unchanged and leaves the follower to
// do its own work.
bool Conv::prepare(core::RunEnv& env) {
  const bool ok = simd::Conv::prepare(env);
  // An earlier call may have fused under another shape or precision. Its claim is withdrawn before
  // deciding again, otherwise the follower would stay a no-op with nobody applying its activation.
  if (fusedFollower != nullptr) fusedFollower->appliedByProducer = false;
  fusedFollower = nullptr;
  fusedActivation = ActivationKind::Identity;
  // The cast gives null both for a missing follower and for one that is not an activation.
  auto* act = dynamic_cast<core::Activation*>(absorbableFollower(*this));
  const Tensor* out = outputs.empty() ? nullptr : outputs[0];
  if (!ok || !fusedActivations() || act == nullptr || out == nullptr || act->inputs.empty() || act->inputs[0] != out)
    return ok;
  // Swish runs in the activation's generic loops, Sigmoid (of an ARM-level layer) in its 16-wide one.
  const bool sigmoid = act->kind == ActivationKind::Sigmoid && dynamic_cast<Activation*>(act) != nullptr;
  // Step 0 marks an activation that cannot be fused.
  const int step = act->kind == ActivationKind::Swish ? (env.fp16 ? 8 : 4) : sigmoid ? 16 : 0;
  const int64_t len = out->elementCount();
  // The zero test comes first and keeps the remainder from dividing by zero. A 7 x 7 x 8 output
  // has 392 elements: divisible by 8, so fp16 Swish fuses, but 392 % 16 = 8, so Sigmoid does not.
  if (step == 0 || len != int64_t(out->h) * out->w * out->c || len % step != 0) return ok;
  fusedActivation = act->kind;
  fusedFollower = act;
  // This flag and the two fields above change together; forward relies on the kind while the
  // follower relies on the flag.
  act->appliedByProducer = true;
  return ok;
}

bool Conv::runSpecialised(const ConvChoice& choice, bool fp16) {
  return conv_kernels::armConvRow(*this, choice, fp16);
}

}  // namespace arm

namespace conv_kernels {

// Dispatches on the family alone; each kernel reads block, format and variant from the choice, and
// its result passes unchanged through runSpecialised to forward.
bool armConvRow(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  switch (choice.kernel) {
    case ConvKernel::kArmTinyConv: return armTinyConv(layer, choice, fp16);
    case ConvKernel::kArmStemConv: return armStemConv(layer, choice, fp16);
    case ConvKernel::kArmConv3x3: return armConv3x3(layer, choice, fp16);
    case ConvKernel::kArmConv3x3s1: return armConv3x3s1(layer, choice, fp16);
    case ConvKernel::kArmPointwise: return armPointwise(layer, choice, fp16);
    // Any family not listed above lands here, so a new ARM family needs its own case.
    default: return armDirectConv(layer, choice, fp16);
  }
}

}  // namespace conv_kernels
}  // namespace face_roi
