// The portrait detector: letterbox into the network's 128 x 128 RGB input, run the process-wide
// network, decode and thin its candidates, smooth them over time. At most three boxes come out, in
// frame pixels, best score first.
//
// Lifecycle: create -> init -> any number of detect -> destroy. detect is not re-entrant (it uses the
// detector's buffers and the shared network without locking); call it from one thread at a time
// for all detectors of the process.
#pragma once

#include <cstdint>
#include <vector>

#include "detector/decode.h"
#include "detector/detection_box.h"
#include "detector/face_tracking.h"

namespace face_roi {
class Net;
}

namespace pr {

// An I420 picture as the detector reads it; chroma planes are (width / 2) x (height / 2).
struct I420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t yStride = 0;
  int32_t chromaStride = 0;  // of U and V
};

// Largest accepted frame width or height.
constexpr int32_t kMaxDetectSide = 32768;
// Score threshold the filter uses.
constexpr float kFilterScoreThreshold = 0.55f;

struct PortraitDetector {
  int32_t initialised = 0;
  int32_t inputWidth = 128;
  int32_t inputHeight = 128;
  uint8_t* i420Buffer = nullptr;       // inputWidth * inputHeight * 1.5 bytes
  uint8_t* rgbBuffer = nullptr;        // inputWidth * inputHeight * 3 bytes
  uint8_t* letterboxBuffer = nullptr;  // inputWidth * inputHeight * 3 bytes, the network input
  std::vector<FaceTrack> tracks;
  float scoreThreshold = 0.6f;
  // Boxes kept by decoding and reported by tracking (the filter's 3; the detection tool raises it).
  int32_t maxBoxes = kMaxKept;
  // The network run by detect: the process-wide one unless set (tests give a stand-in).
  face_roi::Net* network = nullptr;

  // A new detector with the values above (null when out of memory).
  static PortraitDetector* create();
  // Sets the threshold, allocates the buffers still missing, builds the shared network on first use.
  // True when the shared network exists.
  bool init(float threshold);
  // Faces in the picture, best first; empty (after printing the reason) when the call is invalid.
  std::vector<DetectionBox> detect(const I420View& view);
  // The same into a caller's vector (cleared first, capacity reused). False, with no boxes and the
  // tracks as they were, when the call is invalid or the network run failed.
  bool detect(const I420View& view, std::vector<DetectionBox>& boxes);
  static void destroy(PortraitDetector* detector);

 private:
  // Scratch of decode and tracking, kept to avoid allocating per frame.
  std::vector<Candidate> candidates;
  std::vector<Candidate> kept;
  std::vector<DetectionBox> detections;
  std::vector<DetectionBox> unmatched;
};

// The process-wide network, built from the embedded model on first call (thread-safe, once; the
// layer registry is filled first, whatever order the library's static initialisers run in). Never
// released.
face_roi::Net* sharedPortraitNetwork();

}  // namespace pr
