// The hook of the per-frame diagnostics.
#include "extension/frame_trace.h"

#include <atomic>

namespace pr {
namespace {
std::atomic<PrFrameTraceHook> gHook{nullptr};
}  // namespace

PrFrameTraceHook frameTraceHook() { return gHook.load(std::memory_order_acquire); }

}  // namespace pr

extern "C" void pr_set_frame_trace_hook(PrFrameTraceHook hook) { pr::gHook.store(hook, std::memory_order_release); }
