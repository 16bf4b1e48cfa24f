// Per-frame diagnostics of the portrait rhythm filter, for programs that play the host (the runner,
// tests). This is not part of the host SDK.
//
// How the record travels: the extension refers to pr_frame_trace as a weak, undefined, C-linkage
// symbol and calls it once per processed frame only when the symbol resolves to a function. The
// substitute host library defines it and keeps the last record for its process; the real SDK does
// not define it, so there the reference stays null, the filter makes no call and builds no record,
// and the host sees exactly the same calls and pixels. The extension still exports nothing.
//
// Frames that pass through untouched (mode 0, no control, no data) produce no record.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#define PR_FRAME_TRACE_API
#else
#define PR_FRAME_TRACE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PrFrameTrace {
  uint32_t size;          // sizeof(PrFrameTrace) as the filter was built; readers copy at most this much
  int32_t mode;           // template the frame ran
  uint64_t hostMs;        // host clock of the frame (vkrn_time_ms)
  uint64_t templateMs;    // time into the template's period
  int32_t width, height;  // working (upright) frame
  int32_t rotation;       // rotation of the frame as presented
  float windowX, windowY, windowSize;  // crop window, fractions of the working frame
  int32_t pulse;          // 1 when a pulse was drawn (mode 2 with a portrait)
  float pulseZoom, pulseStrength;
  int32_t tracked;        // 1 when the detector ran (modes 2, 6, 7)
  int32_t boxFound;       // 1 when it found a box; the first (best) box follows, working-frame pixels
  int32_t boxX0, boxY0, boxX1, boxY1;
  float boxScore;
  float smoothX, smoothY; // smoothed portrait centre after this frame, fractions of the working frame
  int32_t ellipseQuality, bilinearQuality;  // quality flags after this frame (1 high, 0 lowered)
  float costMs;           // the filter's own measurement of the frame
} PrFrameTrace;

// Called by the filter once per processed frame when defined (see above).
PR_FRAME_TRACE_API void pr_frame_trace(const PrFrameTrace* record);

#ifdef __cplusplus
}  // extern "C"

namespace tavri {
namespace sim {
// Substitute host side: the record of the last processed frame since the last take, if any. The
// record is cleared by taking it, so a frame that produced none is seen as such.
PR_FRAME_TRACE_API bool takeFrameTrace(PrFrameTrace& record);
}  // namespace sim
}  // namespace tavri
#endif
