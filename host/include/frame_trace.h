// The substitute host's end of the filter's per-frame diagnostics (extension/frame_trace.h): a hook
// that keeps the last record, bound explicitly to the extension that is to report to it.
#pragma once

#include "extension/frame_trace.h"
#include "tavri/extension_sdk.h"

namespace tavri {
namespace sim {

// The substitute host's hook: keeps the record of the last processed frame.
TAVRI_SDK_API PrFrameTraceHook frameTraceHook();
// Sets the substitute host's hook in the extension loaded as `library` (a dlopen handle), through the
// function the extension exports for it. False when the library offers none.
TAVRI_SDK_API bool bindFrameTrace(void* library);
// The record of the last processed frame since the last take, if any. The record is cleared by taking
// it, so a frame that produced none is seen as such.
TAVRI_SDK_API bool takeFrameTrace(PrFrameTrace& record);

}  // namespace sim
}  // namespace tavri
