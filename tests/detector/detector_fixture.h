// Helpers of the detector tests: I420 pictures, a stand-in network whose output rows a test writes,
// and a detector wired to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "detector/decode.h"
#include "detector/portrait_detector.h"
#include "engine/core/net.h"
#include "engine/core/run_env.h"
#include "engine/model/embedded_model.h"
#include "engine/backend/arm_run_env.h"

namespace prtest {

// A contiguous I420 picture with chroma planes (w / 2) x (h / 2), the host's layout, or rounded up.
struct Picture {
  int32_t width, height, chromaWidth, chromaHeight;
  std::vector<uint8_t> data;
  Picture(int32_t w, int32_t h, uint8_t y = 128, uint8_t u = 128, uint8_t v = 128, bool roundUp = false)
      : width(w),
        height(h),
        chromaWidth(roundUp ? (w + 1) / 2 : w / 2),
        chromaHeight(roundUp ? (h + 1) / 2 : h / 2),
        data(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(chromaWidth) * chromaHeight) {
    std::memset(data.data(), y, static_cast<size_t>(w) * h);
    std::memset(uPlane(), u, chromaBytes());
    std::memset(vPlane(), v, chromaBytes());
  }
  size_t chromaBytes() const { return static_cast<size_t>(chromaWidth) * chromaHeight; }
  uint8_t* uPlane() { return data.data() + static_cast<size_t>(width) * height; }
  uint8_t* vPlane() { return uPlane() + chromaBytes(); }
  pr::I420View view() const { return pr::contiguousI420(data.data(), width, height, chromaWidth, chromaHeight); }
};

// A network without layers whose output "output" (1 x 1 x 1008 x 16) holds rows a test writes: what
// runImage returns, whatever the picture.
class StandInNetwork {
 public:
  StandInNetwork() : net_(new face_roi::arm::RunEnv()) {
    net_.addInputName("input");
    net_.addOutputName("output");
    face_roi::Tensor& out = net_.activations["output"];
    out.name = "output";
    face_roi::setDims(out, 1, 1, pr::kCandidateRows, pr::kRowValues);
    rows_ = out.dataAs<float>();
  }
  face_roi::Net* net() { return &net_; }
  void clear() { std::memset(rows_, 0, sizeof(float) * pr::kCandidateRows * pr::kRowValues); }
  // Row i: a box centred at (cx, cy) of w x h network pixels with the given objectness and class score.
  void setRow(int i, float cx, float cy, float w, float h, float objectness, float cls = 1.0f) {
    float* r = rows_ + i * pr::kRowValues;
    r[0] = cx;
    r[1] = cy;
    r[2] = w;
    r[3] = h;
    r[pr::kRowObjectness] = objectness;
    r[pr::kRowClass] = cls;
  }
  // What the network saw on its input at the last run.
  const uint8_t* input() { return reinterpret_cast<const uint8_t*>(net_.activations["input"].dataI8); }

 private:
  face_roi::Net net_;
  float* rows_ = nullptr;
};

using DetectorPtr = std::unique_ptr<pr::PortraitDetector>;

// A detector on the given network, or the process-wide one.
inline DetectorPtr makeDetector(face_roi::Net* net = nullptr) { return std::make_unique<pr::PortraitDetector>(net); }

// Whether the library carries a trained network (the tables may still be an empty stand-in).
inline bool haveEmbeddedModel() { return face_roi::embeddedModelTables().nodeCount > 0; }

}  // namespace prtest
