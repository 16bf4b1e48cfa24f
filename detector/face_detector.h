// The face detector as its users see it: an I420 picture in, boxes out, and whether the detection ran.
// The filter holds one through this interface; the network detector (portrait_detector.h) implements
// it, tests and tools plug in their own.
#pragma once

#include <cstdint>
#include <vector>

#include "detector/detection_box.h"
#include "detector/i420_view.h"

namespace pr {

enum class DetectStatus : int32_t {
  kDone = 0,      // the picture was examined; boxes holds what was found (possibly nothing)
  kInvalidInput,  // the view or the rotation cannot be read
  kNotReady,      // no threshold, buffers or network
  kRunFailed,     // the network did not run to the end
};

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // Faces in the picture as it looks turned clockwise by rotation (0, 90, 180 or 270), in pixels of
  // that upright picture, best score first. boxes is cleared first; it stays empty unless kDone.
  virtual DetectStatus detect(const I420View& view, int32_t rotation, std::vector<DetectionBox>& boxes) = 0;
  // While on, a detector that can look again, closer, for faces too small in the whole picture does so
  // (at most one more look a picture); others ignore it. Off by default.
  virtual void lookForSmallFaces(bool on) {}
  // Builds ahead what the first detect would otherwise build, so that it is not paid on a frame; may
  // run on another thread while detect runs. Whether the detector is ready; true when nothing is needed.
  virtual bool prepare() { return true; }
};

}  // namespace pr
