// The runner's Y4M reader on arbitrary streams: header parsing and frame reading must end with a frame,
// the end of the stream or a one-line error, and never read or write outside the buffers.
#include <cstdio>
#include <string>
#include <vector>

#include "y4m.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  runner::Y4mReader reader(f);
  runner::Y4mHeader header;
  std::string error;
  if (reader.readHeader(header, error)) {
    if (header.width <= 0 || header.height <= 0 || header.width > runner::kMaxY4mSide ||
        header.height > runner::kMaxY4mSide)
      __builtin_trap();
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 64; ++i) {
      error.clear();
      const int rc = reader.readFrame(header, pixels, error);
      if (rc == 1 && pixels.size() != header.frameBytes()) __builtin_trap();
      if (rc == -1 && (error.empty() || error.find('\n') != std::string::npos)) __builtin_trap();
      if (rc != 1) break;
    }
  } else if (error.empty() || error.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  std::fclose(f);
  // The header parser alone, on the input's first line.
  const std::string text(reinterpret_cast<const char*>(data), size);
  runner::Y4mHeader h;
  runner::parseY4mHeader(text.substr(0, text.find('\n')), h, error);
  return 0;
}
