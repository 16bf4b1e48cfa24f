// portrait_rhythm_runner: plays the role of the host for the portrait rhythm extension on a Y4M clip.
//
// It loads the extension library with dlopen (so the provider registers itself at load), lets the
// provider create "portrait_rhythm", starts it, sets "configs" and then "mode" (the scales reach the
// keyframes when a mode is applied, so a host must set them in this order) and pushes every frame
// through processFrame. The host clock follows the clip: frame k is at start + k * 1000 / fps
// milliseconds, so animations follow video time. The filter's per-frame diagnostics come through
// the substitute host's trace hook, bound to the loaded extension (frame_trace.h), and feed --trace,
// --draw-boxes and the summary.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

// Where the clip or the trace goes. A regular file, or a name not yet taken, is written under a
// temporary name created afresh in the same folder (never through a link) and renamed over the name
// on success, so a failed or interrupted run leaves no half-written file behind. Devices, FIFOs and
// sockets are written directly; standard output (fd >= 0) is written through the descriptor given.
// Every write and the close are checked: error() gives the first failure as a one-line reason.
class Output {
 public:
  bool open(const std::string& path, int fd, std::string& error) {
    path_ = path == "-" ? "standard output" : path;
    if (path.empty()) return true;
    if (fd >= 0) {
    } else {
      struct stat st {};
      const bool exists = stat(path.c_str(), &st) == 0;
      if (exists && S_ISDIR(st.st_mode)) {
        error = "cannot write '" + path + "': it is a directory";
        return false;
      }
      if (exists && !S_ISREG(st.st_mode)) {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      } else {
        fd = openTemp(error);
        if (fd < 0) return false;
      }
    }
    if (fd >= 0) file_ = fdopen(fd, "wb");
    if (!file_) {
      error = "cannot write '" + path_ + "': " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      discardTemp();
      return false;
    }
    return true;
  }
  bool write(const void* data, size_t n) {
    if (!file_ || errno_ != 0) return errno_ == 0;
    if (std::fwrite(data, 1, n, file_) != n) errno_ = errno != 0 ? errno : EIO;
    return errno_ == 0;
  }
  bool print(const std::string& text) { return write(text.data(), text.size()); }
  // Flushes and closes; then publish() renames the temporary over the name. Both checked.
  bool finish(std::string& error) {
    if (file_) {
      if (std::fflush(file_) != 0 && errno_ == 0) errno_ = errno;
      if (std::fclose(file_) != 0 && errno_ == 0) errno_ = errno;
      file_ = nullptr;
    }
    return ok(error);
  }
  bool publish(std::string& error) {
    if (errno_ == 0 && !temp_.empty()) {
      if (std::rename(temp_.c_str(), path_.c_str()) != 0) errno_ = errno;
      else temp_.clear();
    }
    return ok(error);
  }
  std::string error() const {
    return "cannot write '" + path_ + "': " + std::strerror(errno_ != 0 ? errno_ : EIO);
  }
  ~Output() {
    if (file_) std::fclose(file_);
    discardTemp();
  }

 private:
  // Creates PATH.partial-XXXXXX exclusively; a name already taken (a left-over file, a planted link) is
  // skipped, never opened.
  int openTemp(std::string& error) {
    std::random_device seed;
    std::mt19937 rng(seed());
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = path_ + ".partial-";
      for (int k = 0; k < 6; ++k) name += digits[rng() % 36];
      if (name.size() >= sizeof gTemps[0] || gTempCount >= kMaxTemps) {
        error = "output path too long: '" + path_ + "'";
        return -1;
      }
      // Listed for the signal handler before the file exists: unlinking a name not yet created is harmless.
      std::strcpy(gTemps[gTempCount], name.c_str());
      gTempCount = gTempCount + 1;
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        temp_ = name;
        return fd;
      }
      gTempCount = gTempCount - 1;
      if (errno != EEXIST) {
        error = "cannot write '" + path_ + "': " + std::strerror(errno);
        return -1;
      }
    }
    error = "cannot write '" + path_ + "': no free temporary name beside it";
    return -1;
  }
  bool ok(std::string& error) {
    if (errno_ == 0) return true;
    error = this->error();
    discardTemp();
    return false;
  }
  void discardTemp() {
    if (temp_.empty()) return;
    unlink(temp_.c_str());
    temp_.clear();
  }

  std::string path_, temp_;
  FILE* file_ = nullptr;
  int errno_ = 0;  // first failed write, flush, close or rename
};

// Whether path names what standard output is (/dev/stdout, a terminal, a pipe) rather than a file.
bool isStandardOutput(const std::string& path) {
  if (path == "-") return true;
  if (path.empty()) return false;
  struct stat a {}, b {};
  return fstat(1, &a) == 0 && stat(path.c_str(), &b) == 0 && !S_ISREG(b.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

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

  // A clip on standard output must carry nothing else: what the library prints goes to standard error.
  int stdoutFd = -1;
  if (isStandardOutput(o.output)) {
    std::fflush(stdout);
    stdoutFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (stdoutFd < 0 || dup2(2, 1) < 0) return fail(1, std::string("cannot set up standard output: ") + std::strerror(errno));
  }
  installSignalCleanup();
  Output out, trace;
  if (!out.open(o.output, stdoutFd, error) || !trace.open(o.trace, -1, error))
    return fail(1, error);

  tavri::sim::setEchoLogs(!o.quiet);
  tavri::sim::setTimeMs(static_cast<uint64_t>(o.startMs));
  void* library = dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(1, std::string("cannot load the extension: ") + dlerror());
  if (!tavri::sim::bindFrameTrace(library) && (!o.trace.empty() || o.drawBoxes))
    return fail(1, "the extension offers no frame trace");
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
  if (code == 0 && !out.print(header.line + "\n")) code = fail(1, out.error());
  if (code == 0 && !trace.print(kTraceHeader)) code = fail(1, trace.error());

  std::vector<uint8_t> pixels;  // one frame as the clip lays it out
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
    runner::y4mToFilter(pixels.data(), header.width, header.height, tavri::sim::frameData(frame));
    tavri::FrameBuffer* result = nullptr;
    PrFrameTrace record{};
    tavri::sim::takeFrameTrace(record);  // drops a record left by anything before this frame
    if (o.slowFrames.count(frames)) tavri::sim::stallNextClockRead(runner::kSlowFrameMs * 1000);
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t status = filter->processFrame(&frame, &result);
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
    // A frame passed through untouched goes out as it came in (with its odd chroma column and row).
    if (status != 1 || haveRecord) runner::filterToY4m(data, header.width, header.height, pixels.data());
    if (!out.print("FRAME\n") || !out.write(pixels.data(), pixels.size()))
      code = fail(1, out.error());
    else if (!trace.print(traceRow(frames, now, mode, haveRecord ? &record : nullptr, costUs)))
      code = fail(1, trace.error());
    if (result) result->release();
    frame->release();
    ++frames;
  }

  filter->release();
  control->release();
  tavri::sim::releaseAcceptedProviders();
  if (in != stdin) std::fclose(in);
  if (code != 0) return code;
  if (!out.finish(error) || !trace.finish(error) || !out.publish(error) || !trace.publish(error))
    return fail(1, error);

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
