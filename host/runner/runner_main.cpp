// portrait_rhythm_runner: plays the role of the host for the portrait rhythm extension on a Y4M clip.
//
// It loads the extension library with dlopen (so the provider registers itself at load), lets the
// provider create "portrait_rhythm", starts it, sets "configs" and then "mode" (the scales reach the
// keyframes when a mode is applied, so a host must set them in this order) and pushes every frame
// through processFrame. The host clock follows the clip: frame k is at start + k * 1000 / fps
// milliseconds, so animations follow video time. The filter's per-frame diagnostics come through
// the substitute host (frame_trace.h) and feed --trace, --draw-boxes and the summary.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_trace.h"
#include "options.h"
#include "overlay.h"
#include "tavri/substitute_host.h"
#include "y4m.h"

namespace {

using runner::Options;

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "portrait_rhythm_runner: error: %s\n", message.c_str());
  return code;
}

// Temporary files to remove when a signal ends the run; written before the handlers are installed.
constexpr int kMaxTemps = 2;
char gTemps[kMaxTemps][4096];
volatile sig_atomic_t gTempCount = 0;

extern "C" void removeTempsAndDie(int sig) {
  for (int i = 0; i < gTempCount; ++i) unlink(gTemps[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

void installSignalCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
    struct sigaction sa {};
    sa.sa_handler = removeTempsAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// A file written under NAME.partial and renamed into place on success, so a failed or interrupted
// run leaves no half-written file behind. "-" writes to standard output; an empty path writes nothing.
class Output {
 public:
  bool open(const std::string& path, std::string& error) {
    path_ = path;
    if (path.empty()) return true;
    if (path == "-") {
      file_ = stdout;
      return true;
    }
    temp_ = path + ".partial";
    if (temp_.size() >= sizeof gTemps[0] || gTempCount >= kMaxTemps) {
      error = "output path too long: '" + path + "'";
      return false;
    }
    std::strcpy(gTemps[gTempCount], temp_.c_str());
    gTempCount = gTempCount + 1;
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) error = "cannot write '" + path + "': " + std::strerror(errno);
    return file_ != nullptr;
  }
  bool write(const void* data, size_t n) { return !file_ || std::fwrite(data, 1, n, file_) == n; }
  bool print(const std::string& text) { return write(text.data(), text.size()); }
  bool commit(std::string& error) {
    if (!file_) return true;
    if (file_ == stdout) return std::fflush(stdout) == 0;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || std::rename(temp_.c_str(), path_.c_str()) != 0) {
      error = "cannot write '" + path_ + "': " + std::strerror(errno);
      std::remove(temp_.c_str());
      return false;
    }
    return true;
  }
  ~Output() {
    if (file_ && file_ != stdout) {
      std::fclose(file_);
      std::remove(temp_.c_str());
    }
  }

 private:
  std::string path_, temp_;
  FILE* file_ = nullptr;
};

bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == "-" || b == "-") return false;
  if (a == b) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

const char kTraceHeader[] =
    "frame,host_ms,template_ms,mode,width,height,x,y,size,pulse_zoom,pulse_strength,box_x0,box_y0,box_x1,box_y1,"
    "box_score,smooth_x,smooth_y,ellipse_quality,bilinear_quality,cost_us\n";

// One trace row. Frames without a record (passed through untouched) have only frame, host_ms, mode
// and cost_us; a frame of a tracking mode without a box leaves the box fields empty, and other modes
// leave the box and centre fields empty.
std::string traceRow(long long frame, uint64_t hostMs, int32_t mode, const PrFrameTrace* r, double costUs) {
  char buf[512];
  if (!r) {
    std::snprintf(buf, sizeof buf, "%lld,%llu,,%d,,,,,,,,,,,,,,,,,%.3f\n", frame,
                  static_cast<unsigned long long>(hostMs), mode, costUs);
    return buf;
  }
  std::string row;
  std::snprintf(buf, sizeof buf, "%lld,%llu,%llu,%d,%d,%d,%.7g,%.7g,%.7g,", frame,
                static_cast<unsigned long long>(r->hostMs), static_cast<unsigned long long>(r->templateMs), r->mode,
                r->width, r->height, r->windowX, r->windowY, r->windowSize);
  row += buf;
  if (r->pulse)
    std::snprintf(buf, sizeof buf, "%.7g,%.7g,", r->pulseZoom, r->pulseStrength);
  else
    std::snprintf(buf, sizeof buf, ",,");
  row += buf;
  if (r->boxFound)
    std::snprintf(buf, sizeof buf, "%d,%d,%d,%d,%.5g,", r->boxX0, r->boxY0, r->boxX1, r->boxY1, r->boxScore);
  else
    std::snprintf(buf, sizeof buf, ",,,,,");
  row += buf;
  if (r->tracked)
    std::snprintf(buf, sizeof buf, "%.7g,%.7g,", r->smoothX, r->smoothY);
  else
    std::snprintf(buf, sizeof buf, ",,");
  row += buf;
  std::snprintf(buf, sizeof buf, "%d,%d,%.3f\n", r->ellipseQuality, r->bilinearQuality, costUs);
  return row + buf;
}

// The summary line of a quality drop, as seen in the frame's record (empty when there was none).
std::string qualityDrop(long long frame, const PrFrameTrace& r, int32_t& ellipse, int32_t& bilinear) {
  const char* what = nullptr;
  if (ellipse == 1 && r.ellipseQuality == 0) what = "the pulse blend is now the full-plane kernel";
  if (bilinear == 1 && r.bilinearQuality == 0) what = "the zoom is now nearest-neighbour";
  ellipse = r.ellipseQuality;
  bilinear = r.bilinearQuality;
  if (!what) return "";
  char line[512];
  std::snprintf(line, sizeof line,
                "portrait_rhythm_runner: quality lowered at frame %lld (host %llu ms): the filter measured %.3f ms, "
                "over its 30 ms budget, and %s for the rest of the run; this output depends on the machine's speed\n",
                frame, static_cast<unsigned long long>(r.hostMs), static_cast<double>(r.costMs), what);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.library = PR_DEFAULT_EXTENSION;
  std::string error;
  const int parsed = runner::parseOptions(argc, argv, o, error);
  if (parsed == -1) {
    std::fputs(runner::kUsage, stdout);
    return 0;
  }
  if (parsed != 0) return fail(parsed, error);

  struct stat st {};
  if (o.input != "-" && stat(o.input.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fail(1, "cannot read '" + o.input + "': it is a directory");
  if (sameFile(o.input, o.output)) return fail(2, "the output '" + o.output + "' is the input file");
  if (sameFile(o.input, o.trace)) return fail(2, "the trace '" + o.trace + "' is the input file");
  if (sameFile(o.output, o.trace)) return fail(2, "the trace and the output are the same file");
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (!in) return fail(1, "cannot open '" + o.input + "': " + std::strerror(errno));
  runner::Y4mReader reader(in);
  runner::Y4mHeader header;
  if (!reader.readHeader(header, error)) return fail(1, o.input + ": " + error);
  if (!header.rateGiven)
    std::fprintf(stderr, "portrait_rhythm_runner: note: %s gives no frame rate (F); taking 25 fps\n", o.input.c_str());

  Output out, trace;
  if (!out.open(o.output, error) || !trace.open(o.trace, error)) return fail(1, error);
  installSignalCleanup();

  tavri::sim::setEchoLogs(!o.quiet);
  tavri::sim::setTimeMs(static_cast<uint64_t>(o.startMs));
  void* library = dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(1, std::string("cannot load the extension: ") + dlerror());
  tavri::sim::runProviderEntries();
  tavri::ExtensionProvider* provider = tavri::sim::acceptedProvider("tavri_video_filters_portrait_rhythm");
  if (!provider) return fail(1, "the extension registered no provider");
  tavri::VideoFilter* filter = provider->createVideoFilter("portrait_rhythm");
  provider->release();
  if (!filter) return fail(1, "the provider did not create \"portrait_rhythm\"");
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  filter->start(&control);

  int code = 0;
  if (o.haveConfigs && filter->setProperty("configs", o.configs.c_str()) != 0) {
    code = fail(2, "the filter rejected the configs");
  } else if (o.haveMode && filter->setProperty("mode", o.mode.c_str()) != 0) {
    code = fail(2, "the filter rejected mode '" + o.mode + "'");
  }
  const int32_t mode = o.haveMode ? std::atoi(o.mode.c_str()) : 0;
  if (code == 0 && !(out.print(header.line + "\n") && trace.print(kTraceHeader))) code = fail(1, "write failed");

  std::vector<uint8_t> pixels;
  std::vector<double> costsMs;
  long long frames = 0;
  int32_t ellipse = 1, bilinear = 1;
  std::string drops;  // printed with the summary
  while (code == 0 && (o.maxFrames < 0 || frames < o.maxFrames)) {
    const int got = reader.readFrame(header, pixels, error);
    if (got == 0) break;
    if (got < 0) {
      code = fail(1, o.input + ": " + error);
      break;
    }
    const uint64_t now = static_cast<uint64_t>(o.startMs) +
                         static_cast<uint64_t>(frames) * 1000ULL * static_cast<uint64_t>(header.fpsDen) /
                             static_cast<uint64_t>(header.fpsNum);
    tavri::sim::setTimeMs(now);
    tavri::FrameBuffer* frame = tavri::sim::createFrame(header.width, header.height, static_cast<int32_t>(o.rotation));
    std::memcpy(tavri::sim::frameData(frame), pixels.data(), pixels.size());
    tavri::FrameBuffer* result = nullptr;
    PrFrameTrace record{};
    tavri::sim::takeFrameTrace(record);  // drops a record left by anything before this frame
    if (o.slowFrames.count(frames)) tavri::sim::stallNextClockRead(runner::kSlowFrameMs * 1000);
    const auto t0 = std::chrono::steady_clock::now();
    filter->processFrame(&frame, &result);
    const auto t1 = std::chrono::steady_clock::now();
    tavri::sim::stallNextClockRead(0);
    const double costUs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1000.0;
    costsMs.push_back(costUs / 1000.0);
    const bool haveRecord = tavri::sim::takeFrameTrace(record);
    uint8_t* data = tavri::sim::frameData(result ? result : frame);
    if (haveRecord) {
      drops += qualityDrop(frames, record, ellipse, bilinear);
      if (o.drawBoxes) runner::drawTraceMarks(record, data, header.width, header.height);
    }
    if (!out.print("FRAME\n") || !out.write(data, pixels.size()) ||
        !trace.print(traceRow(frames, now, mode, haveRecord ? &record : nullptr, costUs)))
      code = fail(1, "write failed");
    if (result) result->release();
    frame->release();
    ++frames;
  }

  filter->release();
  control->release();
  tavri::sim::releaseAcceptedProviders();
  if (in != stdin) std::fclose(in);
  if (code != 0) return code;
  if (!out.commit(error) || !trace.commit(error)) return fail(1, error);

  std::fprintf(stderr, "portrait_rhythm_runner: %lld frames %dx%d, mode %d", frames, header.width, header.height, mode);
  if (!costsMs.empty()) {
    std::fprintf(stderr, ", cost ms per frame (around processFrame): median %.4g, p95 %.4g, max %.4g",
                 percentile(costsMs, 0.5), percentile(costsMs, 0.95), percentile(costsMs, 1.0));
  }
  std::fprintf(stderr, "\n%s", drops.c_str());
  if (tavri::sim::liveObjects() != 0)
    std::fprintf(stderr, "portrait_rhythm_runner: warning: %d host objects still referenced\n",
                 tavri::sim::liveObjects());
  return 0;
}
