// portrait_detect: runs the filter's face detector on pictures and prints what it finds.
//
//   portrait_detect [--threshold T] [--max N] [--small-faces] [--draw DIR] FILE...
//
// FILE is a JPEG or PNG image or a Y4M clip (8-bit 4:2:0). Each picture is converted to I420 and
// given to a PortraitDetector as the filter would: a fresh detector per image, one detector across
// the frames of a clip (its face tracks carry over). One line per image or frame on standard output:
//
//   PATH N x0 y0 x1 y1 score ...        (N boxes in frame pixels, best first; PATH is FILE#k for frame k)
//
// --small-faces runs the detector on each image once more per tile of a 2 x 2 overlapping scan (a small
// face is larger in its tile; a tile's box counts from --tile-threshold on) and merges every pass's
// boxes with the decoder's suppression; on a clip the detector looks for small faces as the filter's
// does with "small_faces" on (at most one extra pass a frame: a crop around a small track or the next
// tile while nobody is tracked, before tracking). --draw DIR writes every picture with its boxes as
// DIR/<name>.png. A file that cannot be read gets
// one line on standard error and the tool goes on; the exit status is then 1. The engine's own
// diagnostics go to standard error too, so standard output carries only result lines.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it needs FILE and size_t
#include <jerror.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <png.h>

#include "detector/portrait_detector.h"
#include "detector/small_faces.h"
#include "y4m.h"

namespace {

// Pictures above this many pixels a side are refused (the detector takes up to 32768).
constexpr int kMaxSide = 16384;

struct Options {
  float threshold = pr::kFilterScoreThreshold;
  int maxBoxes = pr::kMaxKept;
  bool smallFaces = false;
  float tileThreshold = pr::kStillTileScoreThreshold;
  std::string drawDir;
  std::vector<std::string> files;
};

// An interleaved R, G, B picture.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// An I420 picture with chroma planes ((w + 1) / 2) x ((h + 1) / 2).
struct I420Image {
  int width = 0, height = 0;
  std::vector<uint8_t> data;
  int chromaStride() const { return (width + 1) / 2; }
  uint8_t* u() { return data.data() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + static_cast<size_t>(chromaStride()) * ((height + 1) / 2); }
  void resize(int w, int h) {
    width = w;
    height = h;
    data.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 0);
  }
  pr::I420View view() const { return pr::contiguousI420(data.data(), width, height, chromaStride(), (height + 1) / 2); }
};

FILE* gOut = stdout;  // result lines
bool gFailed = false;

void fileError(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "portrait_detect: %s: %s\n", path.c_str(), reason.c_str());
  gFailed = true;
}

// ---- JPEG ---------------------------------------------------------------------------------------
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

// Warnings pass (the decoder copes with them), except a premature end: that picture is incomplete.
void jpegMessage(j_common_ptr info, int level) {
  JpegError* e = reinterpret_cast<JpegError*>(info->err);
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) e->truncated = true;
}

void jpegFail(j_common_ptr info) {
  JpegError* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

bool readJpeg(FILE* f, RgbImage& image, std::string& error) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegMessage;
  err.message[0] = '\0';
  err.truncated = false;
  if (setjmp(err.jump)) {
    error = std::string("bad JPEG: ") + err.message;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&info);
    error = "unsupported JPEG colour space (CMYK)";
    return false;
  }
  if (info.image_width > static_cast<JDIMENSION>(kMaxSide) || info.image_height > static_cast<JDIMENSION>(kMaxSide)) {
    jpeg_destroy_decompress(&info);
    error = "picture too large";
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.pixels.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + static_cast<size_t>(info.output_scanline) * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (err.truncated) {
    error = "bad JPEG: truncated";
    return false;
  }
  return true;
}

// ---- PNG ----------------------------------------------------------------------------------------
bool readPng(FILE* f, RgbImage& image, std::string& error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&png, f)) {
    error = std::string("bad PNG: ") + png.message;
    return false;
  }
  if (png.width > static_cast<png_uint_32>(kMaxSide) || png.height > static_cast<png_uint_32>(kMaxSide)) {
    png_image_free(&png);
    error = "picture too large";
    return false;
  }
  png.format = PNG_FORMAT_RGB;  // transparency is composed on black
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.pixels.assign(PNG_IMAGE_SIZE(png), 0);
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    error = std::string("bad PNG: ") + png.message;
    png_image_free(&png);
    return false;
  }
  return true;
}

bool writePng(const std::string& path, const RgbImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
}

// ---- drawing ------------------------------------------------------------------------------------
void drawBoxes(RgbImage& image, const std::vector<pr::DetectionBox>& boxes) {
  static const uint8_t kColours[3][3] = {{0, 255, 0}, {255, 255, 0}, {0, 255, 255}};
  for (size_t i = 0; i < boxes.size(); ++i) {
    const uint8_t* colour = kColours[i == 0 ? 0 : (i == 1 ? 1 : 2)];
    const pr::DetectionBox& b = boxes[i];
    auto put = [&](long x, long y) {
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
      std::memcpy(&image.pixels[(static_cast<size_t>(y) * image.width + x) * 3], colour, 3);
    };
    const long x0 = b.x0, y0 = b.y0, x1 = std::min<long>(b.x1, image.width), y1 = std::min<long>(b.y1, image.height);
    for (int t = 0; t < 2; ++t) {
      for (long x = x0; x <= x1; ++x) {
        put(x, y0 + t);
        put(x, y1 - t);
      }
      for (long y = y0; y <= y1; ++y) {
        put(x0 + t, y);
        put(x1 - t, y);
      }
    }
  }
}

// Output names: <stem>.png, or <stem>_<frame>.png for clips; a repeated stem gets a number.
std::string drawName(const std::string& path, long frame) {
  static std::set<std::string> used;
  static std::set<std::string> stemsSeen;
  std::string stem = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = stem.find_last_of('.');
  if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
  if (stem.empty()) stem = "picture";
  std::string name = frame >= 0 ? stem + "_" + std::to_string(frame) : stem;
  for (int k = 2; used.count(name) != 0; ++k) name = (frame >= 0 ? stem + "_" + std::to_string(frame) : stem) + "-" + std::to_string(k);
  used.insert(name);
  return name + ".png";
}

// ---- one picture --------------------------------------------------------------------------------
void report(const std::string& label, const std::vector<pr::DetectionBox>& boxes) {
  std::fprintf(gOut, "%s %zu", label.c_str(), boxes.size());
  for (const pr::DetectionBox& b : boxes) std::fprintf(gOut, " %d %d %d %d %.4f", b.x0, b.y0, b.x1, b.y1, b.score);
  std::fputc('\n', gOut);
  std::fflush(gOut);
}

void drawTo(const Options& o, const std::string& path, long frame, RgbImage& rgb,
            const std::vector<pr::DetectionBox>& boxes) {
  if (o.drawDir.empty()) return;
  drawBoxes(rgb, boxes);
  const std::string out = o.drawDir + "/" + drawName(path, frame);
  if (!writePng(out, rgb)) fileError(out, "cannot write the drawing");
}

std::unique_ptr<pr::PortraitDetector> newDetector(const Options& o) {
  auto d = std::make_unique<pr::PortraitDetector>();
  d->setMaxBoxes(o.maxBoxes);
  d->init(o.threshold);
  return d;
}

// One picture with a fresh detector; with --small-faces also each tile of the 2 x 2 scan: the faces
// only a tile found (see keepTileBoxes) join the whole picture's, merged by the decoder's suppression.
bool detectStill(const Options& o, const pr::I420View& view, std::vector<pr::DetectionBox>& boxes) {
  boxes.clear();
  std::vector<pr::DetectionBox> found, whole;
  const int passes = o.smallFaces ? 1 + pr::kTileCount : 1;
  for (int pass = 0; pass < passes; ++pass) {
    pr::CropRect r{0, 0, view.width, view.height};
    if (pass > 0) r = pr::tile(pass - 1, view.width, view.height);
    newDetector(o)->detect(pr::subView(view, r), 0, found);
    pr::mapToFrame(found, r);
    if (pass == 0) whole = found;
    else pr::keepTileBoxes(found, r, view.width, view.height, whole, o.tileThreshold,
                             pr::kStillMinTileFaceLetterboxPx);
    boxes.insert(boxes.end(), found.begin(), found.end());
  }
  if (passes > 1) {
    std::vector<pr::Candidate> work, kept;
    pr::mergeDetections(boxes, o.maxBoxes, work, kept);
  }
  return true;
}

void runImage(const Options& o, const std::string& path, FILE* f, bool jpeg) {
  RgbImage rgb;
  std::string error;
  if (!(jpeg ? readJpeg(f, rgb, error) : readPng(f, rgb, error))) return fileError(path, error);
  if (rgb.width <= 0 || rgb.height <= 0) return fileError(path, "empty picture");
  I420Image yuv;
  yuv.resize(rgb.width, rgb.height);
  libyuv::RAWToI420(rgb.pixels.data(), rgb.width * 3, yuv.data.data(), yuv.width, yuv.u(), yuv.chromaStride(), yuv.v(),
                    yuv.chromaStride(), yuv.width, yuv.height);
  std::vector<pr::DetectionBox> boxes;
  if (!detectStill(o, yuv.view(), boxes)) return fileError(path, "out of memory");
  report(path, boxes);
  drawTo(o, path, -1, rgb, boxes);
}

void runClip(const Options& o, const std::string& path, FILE* f) {
  runner::Y4mReader reader(f);
  runner::Y4mHeader header;
  std::string error;
  if (!reader.readHeader(header, error)) return fileError(path, error);
  const std::unique_ptr<pr::PortraitDetector> d = newDetector(o);
  d->lookForSmallFaces(o.smallFaces);
  std::vector<uint8_t> frame;
  std::vector<pr::DetectionBox> boxes;
  const int w = header.width, h = header.height;
  for (long k = 0;; ++k) {
    const int got = reader.readFrame(header, frame, error);
    if (got == 0) break;
    if (got < 0) {
      fileError(path + "#" + std::to_string(k), error);
      break;
    }
    // Y4M frames keep the last chroma column and row of odd sizes.
    const pr::I420View view = pr::contiguousI420(frame.data(), w, h, (w + 1) / 2, (h + 1) / 2);
    d->detect(view, 0, boxes);
    report(path + "#" + std::to_string(k), boxes);
    if (!o.drawDir.empty()) {
      RgbImage rgb;
      rgb.width = w;
      rgb.height = h;
      rgb.pixels.assign(static_cast<size_t>(w) * h * 3, 0);
      libyuv::I420ToRAW(view.y, w, view.u, view.chromaStride, view.v, view.chromaStride, rgb.pixels.data(), w * 3, w,
                        h);
      drawTo(o, path, k, rgb, boxes);
    }
  }
}

void runFile(const Options& o, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fileError(path, std::strerror(errno));
  unsigned char magic[10] = {0};
  const size_t n = std::fread(magic, 1, sizeof magic, f);
  const int readError = std::ferror(f) ? errno : 0;
  std::rewind(f);
  if (readError != 0) {
    fileError(path, std::string("cannot read: ") + std::strerror(readError));
  } else if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
    runImage(o, path, f, true);
  } else if (n >= 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) {
    runImage(o, path, f, false);
  } else if (n >= 9 && std::memcmp(magic, "YUV4MPEG2", 9) == 0) {
    runClip(o, path, f);
  } else {
    fileError(path, "not a JPEG, PNG or Y4M file");
  }
  std::fclose(f);
}

const char kUsage[] =
    "usage: portrait_detect [--threshold T] [--max N] [--small-faces] [--tile-threshold T] [--draw DIR] FILE...\n"
    "  FILE           JPEG or PNG image, or Y4M clip (8-bit 4:2:0)\n"
    "  --threshold T  objectness threshold, 0 < T < 1 (default 0.55)\n"
    "  --max N        at most N boxes per picture, 1 to 1008 (default 3)\n"
    "  --small-faces  images: also look at each of 2 x 2 overlapping tiles, merge the boxes;\n"
    "                 clips: the filter's small-face passes (a crop around a small track, in place\n"
    "                 of the whole frame while it misses the face; tiles in turn while nobody is tracked)\n"
    "  --tile-threshold T  images with --small-faces: score a tile's box needs, 0 < T < 1 (default %.2f)\n"
    "  --draw DIR     write each picture with its boxes to DIR/<name>.png\n"
    "prints one line per image or clip frame: PATH N x0 y0 x1 y1 score ...\n";

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        error = std::string(name) + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--threshold") {
      const char* v = value("--threshold");
      if (!v) return false;
      char* end = nullptr;
      const double t = std::strtod(v, &end);
      if (*v == '\0' || *end != '\0' || !(t > 0.0 && t < 1.0)) {
        error = std::string("bad threshold '") + v + "' (0 < T < 1)";
        return false;
      }
      o.threshold = static_cast<float>(t);
    } else if (a == "--max") {
      const char* v = value("--max");
      if (!v) return false;
      char* end = nullptr;
      const long m = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || m < 1 || m > pr::kCandidateRows) {
        error = std::string("bad --max '") + v + "' (1 to 1008)";
        return false;
      }
      o.maxBoxes = static_cast<int>(m);
    } else if (a == "--tile-threshold") {
      const char* v = value("--tile-threshold");
      if (!v) return false;
      char* end = nullptr;
      const double t = std::strtod(v, &end);
      if (*v == '\0' || *end != '\0' || !(t > 0.0 && t < 1.0)) {
        error = std::string("bad --tile-threshold '") + v + "' (0 < T < 1)";
        return false;
      }
      o.tileThreshold = static_cast<float>(t);
    } else if (a == "--small-faces") {
      o.smallFaces = true;
    } else if (a == "--draw") {
      const char* v = value("--draw");
      if (!v) return false;
      o.drawDir = v;
    } else if (a == "--help" || a == "-h") {
      std::printf(kUsage, pr::kStillTileScoreThreshold);
      std::exit(0);
    } else if (a == "--") {
      for (++i; i < argc; ++i) o.files.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else {
      o.files.push_back(a);
    }
  }
  if (o.files.empty()) {
    error = "no input files";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parseOptions(argc, argv, o, error)) {
    std::fprintf(stderr, "portrait_detect: %s\n", error.c_str());
    std::fprintf(stderr, kUsage, pr::kStillTileScoreThreshold);
    return 2;
  }
  if (!o.drawDir.empty() && access(o.drawDir.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "portrait_detect: %s: cannot write there\n", o.drawDir.c_str());
    return 2;
  }
  // Results on the original standard output; everything else the engine prints goes to stderr.
  std::fflush(stdout);
  const int resultFd = dup(1);
  if (resultFd >= 0 && dup2(2, 1) >= 0) gOut = fdopen(resultFd, "w");
  if (gOut == nullptr) gOut = stdout;
  for (const std::string& path : o.files) runFile(o, path);
  std::fflush(gOut);
  return gFailed ? 1 : 0;
}
