/* Per-frame diagnostics of the portrait rhythm filter, for programs that play the host (the runner,
 * tests). This is not part of the host SDK.
 *
 * The extension calls a hook once per processed frame when one has been set, and makes no call and
 * builds no record otherwise. The hook is set only explicitly, through the one function the extension
 * exports (pr_set_frame_trace_hook); a host that never calls it sees exactly the same calls and pixels
 * as without diagnostics. Frames that pass through untouched (mode 0, no control, no data) produce no
 * record.
 */
#ifndef PR_EXTENSION_FRAME_TRACE_H
#define PR_EXTENSION_FRAME_TRACE_H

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
  uint32_t size;          /* sizeof(PrFrameTrace) as the filter was built; readers copy at most this much */
  int32_t mode;           /* template the frame ran */
  uint64_t hostMs;        /* host clock of the frame (vkrn_time_ms) */
  uint64_t templateMs;    /* time into the template's period */
  int32_t width, height;  /* working (upright) frame */
  int32_t rotation;       /* rotation of the frame as presented */
  float windowX, windowY, windowSize; /* crop window, fractions of the working frame */
  int32_t pulse;          /* 1 when a pulse was drawn (mode 2 with a portrait) */
  float pulseZoom, pulseStrength;
  int32_t tracked;        /* 1 when the detector ran (modes 2, 6, 7) */
  int32_t boxFound;       /* 1 when it found a box; the first (best) box follows, working-frame pixels */
  int32_t boxX0, boxY0, boxX1, boxY1;
  float boxScore;
  float smoothX, smoothY; /* smoothed portrait centre after this frame, fractions of the working frame */
  int32_t ellipseQuality, bilinearQuality; /* quality flags after this frame (1 high, 0 lowered) */
  float costMs;           /* the filter's own measurement of the frame */
} PrFrameTrace;

/* Called on the video thread of the filter that made the record; the record lives for the call. */
typedef void (*PrFrameTraceHook)(const PrFrameTrace* record);

/* Sets the hook of every filter of the process (null: none, the default). Thread-safe; a frame running
 * meanwhile reports to the old hook or the new one. */
PR_FRAME_TRACE_API void pr_set_frame_trace_hook(PrFrameTraceHook hook);

#ifdef __cplusplus
} /* extern "C" */

namespace pr {
/* The hook set last, or null (the filter's side). */
PrFrameTraceHook frameTraceHook();
}  // namespace pr
#endif

#endif
