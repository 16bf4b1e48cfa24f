// Minimal Y4M (YUV4MPEG2) reading and writing of 8-bit 4:2:0 pictures.
//
// Frame layouts (identical for even sizes):
//   Y4M     Y w x h, then U and V ((w + 1) / 2) x ((h + 1) / 2); the last chroma column (row) of an odd
//           width (height) covers one pixel column (row)
//   filter  Y w x h, then U and V (w / 2) x (h / 2); an odd width's (height's) last pixel column (row)
//           has no chroma sample of its own
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace runner {

struct Y4mHeader {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fpsNum = 25;  // frame rate F<num>:<den>; 25:1 when absent, as other Y4M tools take it
  int32_t fpsDen = 1;
  bool rateGiven = false;
  std::string line;     // the header line as read, without its newline
  // Bytes of one frame as the clip stores it, and in the filter's layout.
  size_t frameBytes() const {
    return static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  }
  size_t filterFrameBytes() const {
    return static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
  }
};

// Largest accepted width or height.
constexpr int32_t kMaxY4mSide = 8192;
// Longest accepted stream header and frame header lines, without the newline.
constexpr size_t kMaxY4mHeaderLine = 4096;
constexpr size_t kMaxY4mFrameLine = 1024;

class Y4mReader {
 public:
  explicit Y4mReader(FILE* in) : in_(in) {}
  // Reads and checks the stream header. On failure returns false with a one-line reason in error.
  bool readHeader(Y4mHeader& header, std::string& error);
  // Reads the next frame into pixels (frameBytes long). Returns 1 for a frame, 0 at the end of the
  // stream, -1 on a damaged or truncated frame (reason in error).
  int readFrame(const Y4mHeader& header, std::vector<uint8_t>& pixels, std::string& error);

 private:
  enum class Line { kOk, kEnd, kTooLong, kUnterminated };
  Line readLine(std::string& line, size_t limit);
  FILE* in_;
  int64_t frames_ = 0;
};

// Parses a header line (without newline); used by the reader and by tests.
bool parseY4mHeader(const std::string& line, Y4mHeader& header, std::string& error);

// A Y4M frame to the filter's layout: Y as it is, the chroma planes without their odd last column and row.
void y4mToFilter(const uint8_t* y4m, int32_t width, int32_t height, uint8_t* frame);

// A frame in the filter's layout to Y4M. The last chroma column (row) of an odd width (height) repeats
// the filter's last one; where the filter has no chroma at all (width or height 1), y4m keeps the chroma
// it holds.
void filterToY4m(const uint8_t* frame, int32_t width, int32_t height, uint8_t* y4m);

}  // namespace runner
