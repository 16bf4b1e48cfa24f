// The portrait detector: letterbox into the network's 128 x 128 RGB input, run the process-wide
// network, decode and thin its candidates, smooth them over time. At most maxBoxes() boxes come out
// (3 unless set), in frame pixels, best score first.
//
// Lifecycle: construct -> init -> any number of detect; the destructor frees what init allocated and
// never builds the network. Each detector runs a network state of its own over the process-wide
// network's constants, so detectors on different threads do not wait for each other; one detector is
// used from one thread at a time, except prepare, which may run while another thread detects. The state
// (about 0.9 MB) is built by prepare or else by the first detect, never by init: a detector that never
// detects does not pay for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector/decode.h"
#include "detector/detection_box.h"
#include "detector/face_detector.h"
#include "detector/face_tracking.h"
#include "detector/i420_view.h"
#include "detector/letterbox.h"
#include "detector/small_faces.h"

namespace face_roi {
class Net;
}

namespace pr {

// Largest accepted frame width or height.
constexpr int32_t kMaxDetectSide = 32768;
// Score threshold the filter uses.
constexpr float kFilterScoreThreshold = 0.55f;
// Input size of the network.
constexpr int32_t kNetworkInputSide = 128;
// Tracks per reported box the list holds without growing: a frame adds at most maxBoxes tracks and an
// unmatched track goes on its tenth miss, so ten frames' births plus the matched ones.
constexpr int32_t kTracksPerBox = kMaxMisses + 3;

class PortraitDetector final : public FaceDetector {
 public:
  // Runs the given network (tests give a stand-in), or when null a state of its own over the
  // process-wide network.
  explicit PortraitDetector(face_roi::Net* network = nullptr);
  ~PortraitDetector() override;
  PortraitDetector(const PortraitDetector&) = delete;
  PortraitDetector& operator=(const PortraitDetector&) = delete;

  // Sets the threshold, allocates what is still missing and builds the shared network on first use.
  // True when the buffers and the shared network exist.
  bool init(float threshold);
  // Builds the detector's network state over the shared network, to be taken over by the next detect.
  // True when the state exists (or a stand-in network is run); false when it could not be built (memory
  // ran out), in which case detect tries again.
  bool prepare() override;

  // Reasons are printed on standard output once per detector ("threshold not set, pls check",
  // "stride should be larger than input w, pls check", "input is invalid or initialization failed,
  // pls check", "pls init before execute"), then counted. A failed network run decodes nothing and
  // leaves the tracks as they were.
  DetectStatus detect(const I420View& view, int32_t rotation, std::vector<DetectionBox>& boxes) override;
  // Upright pictures, result only.
  std::vector<DetectionBox> detect(const I420View& view);
  // While on, a detect may run the network once more where SmallFaceScan says: a crop of the picture
  // around the track under kSmallFaceLetterboxPx in the whole picture's letterbox when the whole picture
  // did not find it again (boxes from kCropScoreThreshold on; while the whole picture keeps missing it,
  // the crop alone on most frames), or while nobody is tracked a tile of the 2 x 2 scan in place of the
  // whole picture every second frame; the boxes of the passes join through the decoder's suppression
  // before tracking. Off (the default), detection is as without it.
  void lookForSmallFaces(bool on) override;

  // Boxes kept by decoding and reported by tracking; takes effect at the next init.
  void setMaxBoxes(int32_t n) { maxBoxes_ = n; }
  int32_t maxBoxes() const { return maxBoxes_; }
  float scoreThreshold() const { return scoreThreshold_; }
  bool initialised() const { return initialised_; }
  const std::vector<FaceTrack>& tracks() const { return tracks_; }
  // Forgets every track: the next detect reports its decoded boxes as they are.
  void clearTracks() { tracks_.clear(); }
  // The network input of the last detect (inputSide x inputSide x 3 bytes), null before init.
  const uint8_t* networkInput() const { return networkInput_.get(); }
  const Letterboxer& letterboxer() const { return letterboxer_; }
  // Network runs of the detects made with small faces on, every pass counted.
  uint64_t smallFaceRuns() const { return smallFaceRuns_; }
  // Failed calls whose reason had been printed before.
  uint64_t unprintedFailures() const { return unprintedFailures_; }
  // Whether the network state has been built (by prepare or by a detect); true with a stand-in.
  bool networkStateBuilt() const;

 private:
  DetectStatus fail(int reason, DetectStatus status);
  // Letterbox, network run and decoding of a checked view into found (boxes from threshold on).
  DetectStatus find(const I420View& view, int32_t rotation, std::vector<DetectionBox>& found, float threshold);
  // The passes SmallFaceScan chooses for this picture (the whole picture's, at most one more), their
  // boxes merged into detections_.
  DetectStatus findWithSmallFaces(const I420View& view, int32_t rotation);

  face_roi::Net* network_;
  bool initialised_ = false;
  float scoreThreshold_ = 0.6f;
  int32_t maxBoxes_ = kMaxKept;
  Letterboxer letterboxer_;
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> networkInput_;
  std::vector<FaceTrack> tracks_;
  // Scratch of decode and tracking, kept to avoid allocating per frame.
  std::vector<Candidate> candidates_;
  std::vector<Candidate> kept_;
  std::vector<DetectionBox> detections_;
  std::vector<DetectionBox> unmatched_;
  // The small-face pass: its plan, boxes and merge scratch; the last frame's first reported box.
  bool smallFaces_ = false;
  SmallFaceScan scan_;
  std::vector<DetectionBox> extra_;
  std::vector<Candidate> mergeWork_;
  std::vector<Candidate> mergeKept_;
  DetectionBox lastReported_{};
  bool reported_ = false;
  uint64_t smallFaceRuns_ = 0;
  uint32_t printedReasons_ = 0;  // bit per reason
  uint64_t unprintedFailures_ = 0;
  // The detector's network state (buildRunState over the shared network) when no stand-in is given;
  // detect's thread alone uses it.
  std::unique_ptr<face_roi::Net> runState_;
  // A state prepare built, not yet taken over; stateBuilt_: one was built (runState_ or prepared_ holds
  // it). Both under stateLock_, which detect takes only while it has no state.
  mutable std::mutex stateLock_;
  std::unique_ptr<face_roi::Net> prepared_;
  bool stateBuilt_ = false;

  // The network detect runs: the stand-in, else the state (taken over from prepare, or built here).
  face_roi::Net* networkToRun();
};

// The process-wide network, built from the embedded model on first call (thread-safe, once; the
// layer registry is filled first, whatever order the library's static initialisers run in). Never
// released.
face_roi::Net* sharedPortraitNetwork();

}  // namespace pr
