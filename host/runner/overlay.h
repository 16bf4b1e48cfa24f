// Marks drawn on the runner's output with --draw-boxes: the detector's first box and the smoothed
// face centre of a frame, placed where they fall in the output picture.
#pragma once

#include <cstdint>

#include "frame_trace.h"

namespace runner {

struct Point {
  double x, y;
};

// Maps a point of the working (upright) frame of the record, in pixels, to the output picture of
// width x height as presented: through the frame's crop window (the zoom scales that window to the
// full frame), then back into the presented rotation.
Point workingToOutput(const PrFrameTrace& record, Point p, int32_t width, int32_t height);

// Draws the marks of a tracked frame into the I420 picture (host layout, even or odd size): a green
// rectangle for the box when one was found and a red cross at the smoothed centre. Nothing for frames
// that were not tracked.
void drawTraceMarks(const PrFrameTrace& record, uint8_t* picture, int32_t width, int32_t height);

}  // namespace runner
