// Letterbox pre-processing: the I420 picture scaled to fit the network's square RGB input without
// distortion, centred on grey.
#pragma once

#include <cstdint>

namespace pr {

struct I420View;
struct PortraitDetector;

// Placement of the scaled picture inside the network input.
struct Letterbox {
  float scale = 0.0f;        // min(inputHeight / height, inputWidth / width)
  int32_t scaledWidth = 0;   // int(scale * width)
  int32_t scaledHeight = 0;  // int(scale * height)
  int32_t padLeft = 0;       // (inputWidth - scaledWidth) / 2
  int32_t padTop = 0;        // (inputHeight - scaledHeight) / 2
};

// Grey value of the border around the scaled picture.
constexpr uint8_t kLetterboxGrey = 114;

// Geometry for a frame of width x height (both positive) and a network input of iw x ih.
Letterbox letterboxGeometry(int32_t width, int32_t height, int32_t iw, int32_t ih);

// Scales the view bilinearly into the detector's i420Buffer, converts it to R, G, B bytes in
// rgbBuffer and pastes that centred into letterboxBuffer (inputWidth x inputHeight x 3), filled with
// grey elsewhere. The view must be valid (sizes, strides, planes) and the buffers allocated.
//
// i420Buffer holds the scaled picture as Y (scaledWidth x scaledHeight, stride scaledWidth), then U,
// then V, each ((scaledWidth + 1) / 2) x ((scaledHeight + 1) / 2) with that width as stride: U starts
// at scaledWidth * scaledHeight, V right after U.
Letterbox letterbox(PortraitDetector& detector, const I420View& view);

}  // namespace pr
