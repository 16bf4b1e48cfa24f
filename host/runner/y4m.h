// Minimal Y4M (YUV4MPEG2) reading and writing of 8-bit 4:2:0 pictures.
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
  size_t frameBytes() const { return static_cast<size_t>(width) * height * 3 / 2; }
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

}  // namespace runner
