/*
 * Reads a Y4M stream into frames and converts pictures between its chroma layout and the filter's.
 * A caller runs readHeader once, then readFrame with that header until it returns 0 or -1; both
 * take their bytes from the same FILE through readLine, so the stream position carries over from
 * call to call. The reader never closes the file. The two conversion functions keep no state and
 * expect buffers the caller has already sized.
 */
#include "y4m.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace runner {
namespace {

bool parseInt(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  // strtoll reports overflow through errno and never clears it, so an older error would otherwise
  // reject a good number. The test on end refuses trailing text: "30x" stops at the x.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

}  // namespace

bool parseY4mHeader(const std::string& line, Y4mHeader& header, std::string& error) {
  std::istringstream tokens(line);
  std::string magic;
  tokens >> magic;
  if (magic != "YUV4MPEG2") {
    error = "not a Y4M stream (missing YUV4MPEG2 signature)";
    return false;
  }
  // Clears what an earlier parse left. A failure further down leaves the header partly filled, so
  // its values count only when the result is true.
  header = Y4mHeader();
  header.line = line;
  bool haveW = false, haveH = false;
  std::string token;
  while (tokens >> token) {
    const char tag = token[0];
    const std::string value = token.substr(1);
    int64_t v = 0;
    switch (tag) {
      case 'W':
      case 'H':
        if (!parseInt(value, v)) {
          error = std::string("bad ") + (tag == 'W' ? "width" : "height") + " '" + value + "'";
          return false;
        }
        if (v <= 0) {
          error = "invalid frame size: width and height must be positive";
          return false;
        }
        // Checked while v is still 64 bits wide, so the cast below cannot lose digits. At the
        // limit, 8192x8192, a frame takes 67108864 + 2 * 16777216 = 100663296 bytes.
        if (v > kMaxY4mSide) {
          error = "frame size too large (at most " + std::to_string(kMaxY4mSide) + " pixels a side)";
          return false;
        }
        (tag == 'W' ? header.width : header.height) = static_cast<int32_t>(v);
        (tag == 'W' ? haveW : haveH) = true;
        break;
      case 'F': {
        const size_t colon = value.find(':');
        int64_t num = 0, den = 0;
        // The colon test must come first, as the substr calls rely on its position. "30000:1001"
        // gives 30000 and 1001; "25" and "0:0" are refused.
        if (colon == std::string::npos || !parseInt(value.substr(0, colon), num) ||
            !parseInt(value.substr(colon + 1), den) || num <= 0 || den <= 0 || num > INT32_MAX || den > INT32_MAX) {
          error = "bad frame rate '" + value + "'";
          return false;
        }
        header.fpsNum = static_cast<int32_t>(num);
        header.fpsDen = static_cast<int32_t>(den);
        header.rateGiven = true;
        break;
      }
      case 'I':
        // Fields of an interlaced picture would be zoomed and shifted together as one picture.
        if (value != "p" && value != "?") {
          error = "interlaced input (I" + value + ") is not supported: only progressive (Ip) clips are";
          return false;
        }
        break;
      case 'C':
        // These variants share plane sizes and differ only in where chroma samples sit, which is
        // ignored here. A header without a C tag passes as 4:2:0.
        if (value != "420jpeg" && value != "420paldv" && value != "420mpeg2" && value != "420") {
          error = "colour space '" + value + "' is not 8-bit 4:2:0";
          return false;
        }
        break;
      default:
        break;  // A, X: not needed
    }
  }
  if (!haveW || !haveH) {
    error = "Y4M header lacks the frame width or height";
    return false;
  }
  return true;
}

Y4mReader::Line Y4mReader::readLine(std::string& line, size_t limit) {
  line.clear();
  for (;;) {
    const int c = std::fgetc(in_);
    if (c == EOF) return line.empty() ? Line::kEnd : Line::kUnterminated;
    if (c == '\n') return Line::kOk;
    // Tested after the newline, so a line of exactly limit bytes is still accepted.
    if (line.size() >= limit) return Line::kTooLong;
    line.push_back(static_cast<char>(c));
  }
}

bool Y4mReader::readHeader(Y4mHeader& header, std::string& error) {
  std::string line;
  const Line got = readLine(line, kMaxY4mHeaderLine);
  if (got == Line::kOk) return parseY4mHeader(line, header, error);
  // compare stops at the end of a shorter line and reports a difference. The signature is judged
  // before the length, so a long binary file is called "not Y4M" and not "too long".
  const bool hasSignature = line.compare(0, 9, "YUV4MPEG2") == 0;
  if (got == Line::kEnd) {
    error = "empty input (no Y4M header)";
  } else if (!hasSignature) {
    error = "not a Y4M stream (missing YUV4MPEG2 signature)";
  } else if (got == Line::kTooLong) {
    error = "Y4M header line longer than " + std::to_string(kMaxY4mHeaderLine) + " bytes";
  } else {
    error = "Y4M header line has no end (no newline and no frames)";
  }
  return false;
}

int Y4mReader::readFrame(const Y4mHeader& header, std::vector<uint8_t>& pixels, std::string& error) {
  std::string line;
  const Line got = readLine(line, kMaxY4mFrameLine);
  if (got == Line::kEnd) return 0;
  if (got == Line::kTooLong) {
    error = "frame " + std::to_string(frames_) + ": frame header line longer than " +
            std::to_string(kMaxY4mFrameLine) + " bytes";
    return -1;
  }
  if (got == Line::kUnterminated) {
    error = "frame " + std::to_string(frames_) + ": damaged frame header";
    return -1;
  }
  // Only the first five bytes count; frame parameters after them are ignored.
  if (line.compare(0, 5, "FRAME") != 0) {
    error = "frame " + std::to_string(frames_) + ": expected FRAME marker";
    return -1;
  }
  pixels.resize(header.frameBytes());
  const size_t read = std::fread(pixels.data(), 1, pixels.size(), in_);
  if (read != pixels.size()) {
    error = "frame " + std::to_string(frames_) + " is truncated (" + std::to_string(read) + " of " +
            std::to_string(pixels.size()) + " bytes)";
    return -1;
  }
  // Counts complete frames only, so error messages number the failing frame from zero.
  ++frames_;
  return 1;
}

void y4mToFilter(const uint8_t* y4m, int32_t width, int32_t height, uint8_t* frame) {
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  // For 5x3 the filter's chroma planes are 2x1 (cw, ch) and Y4M's are 3x2 (yw, yh).
  const size_t cw = w / 2, ch = h / 2, yw = (w + 1) / 2, yh = (h + 1) / 2;
  std::memcpy(frame, y4m, w * h);
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* src = y4m + w * h + plane * yw * yh;
    uint8_t* dst = frame + w * h + plane * cw * ch;
    for (size_t r = 0; r < ch; ++r) std::memcpy(dst + r * cw, src + r * yw, cw);
  }
}

void filterToY4m(const uint8_t* frame, int32_t width, int32_t height, uint8_t* y4m) {
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const size_t cw = w / 2, ch = h / 2, yw = (w + 1) / 2, yh = (h + 1) / 2;
  std::memcpy(y4m, frame, w * h);
  // Without chroma there is nothing to repeat, and ch - 1 or cw - 1 would wrap around below.
  if (cw == 0 || ch == 0) return;
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* src = frame + w * h + plane * cw * ch;
    uint8_t* dst = y4m + w * h + plane * yw * yh;
    for (size_t r = 0; r < yh; ++r) {
      uint8_t* row = dst + r * yw;
      // The row index is held at the filter's last row: with height 3, ch is 1 and yh is 2, so
      // both rows copy row 0.
      std::memcpy(row, src + std::min(r, ch - 1) * cw, cw);
      if (yw > cw) row[cw] = row[cw - 1];
    }
  }
}

}  // namespace runner
