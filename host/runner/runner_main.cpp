// portrait_rhythm_runner: plays the role of the host for the portrait rhythm extension on a Y4M clip.
//
// It loads the extension library with dlopen (so the provider registers itself at load), lets the
// provider create "portrait_rhythm", starts it, passes --mode and --configs as properties and pushes
// every frame through processFrame. The host clock follows the clip: frame k is at
// start + k * 1000 / fps milliseconds, so runs are deterministic and animations follow video time.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavri/substitute_host.h"
#include "y4m.h"

namespace {

const char kUsage[] =
    "usage: portrait_rhythm_runner [options] INPUT.y4m|- [OUTPUT.y4m|-]\n"
    "  --input PATH      input clip, Y4M 8-bit 4:2:0 ('-' = standard input)\n"
    "  --output PATH     output clip ('-' = standard output; default: no output)\n"
    "  --mode N          value of the \"mode\" property (default: not set, frames pass through)\n"
    "  --configs JSON    value of the \"configs\" property\n"
    "  --rotation R      present frames with rotation 0, 90, 180 or 270 (default 0)\n"
    "  --start-ms N      host clock of the first frame, non-zero (default 1000)\n"
    "  --frames N        process at most N frames\n"
    "  --library PATH    extension library to load (default: the one built with the runner)\n"
    "  --quiet           do not print the host's log lines\n"
    "  --help            this text\n";

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "portrait_rhythm_runner: error: %s\n", message.c_str());
  return code;
}

bool parseNumber(const char* text, long long lo, long long hi, long long& out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

struct Options {
  std::string input, output, mode, configs, library = PR_DEFAULT_EXTENSION;
  bool haveMode = false, haveConfigs = false, quiet = false;
  long long rotation = 0, startMs = 1000, maxFrames = -1;
};

// Returns 0 when parsed, 2 on a usage error (reported), -1 for --help.
int parseOptions(int argc, char** argv, Options& o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fail(2, std::string("option ") + name + " needs a value");
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") return -1;
    if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--input" || a == "--output" || a == "--mode" || a == "--configs" || a == "--library") {
      const char* v = value(a.c_str());
      if (!v) return 2;
      if (a == "--input") o.input = v;
      if (a == "--output") o.output = v;
      if (a == "--library") o.library = v;
      if (a == "--mode") o.mode = v, o.haveMode = true;
      if (a == "--configs") o.configs = v, o.haveConfigs = true;
    } else if (a == "--rotation" || a == "--start-ms" || a == "--frames") {
      const char* v = value(a.c_str());
      if (!v) return 2;
      long long n = 0;
      if (a == "--rotation") {
        if (!parseNumber(v, 0, 270, n) || n % 90 != 0) return fail(2, "--rotation must be 0, 90, 180 or 270");
        o.rotation = n;
      } else if (a == "--start-ms") {
        if (!parseNumber(v, 1, 1LL << 53, n)) return fail(2, "--start-ms must be a positive integer");
        o.startMs = n;
      } else {
        if (!parseNumber(v, 0, 1LL << 40, n)) return fail(2, "--frames must be a non-negative integer");
        o.maxFrames = n;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return fail(2, "unknown option '" + a + "' (see --help)");
    } else {
      positional.push_back(a);
    }
  }
  if (!positional.empty() && o.input.empty()) o.input = positional[0], positional.erase(positional.begin());
  if (!positional.empty() && o.output.empty()) o.output = positional[0], positional.erase(positional.begin());
  if (!positional.empty()) return fail(2, "unexpected argument '" + positional[0] + "'");
  if (o.input.empty()) return fail(2, "no input clip given (see --help)");
  return 0;
}

double percentile(std::vector<int32_t> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Output written to a temporary file renamed into place on success, so a failed run leaves no
// half-written clip behind.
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
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) error = "cannot write '" + path + "': " + std::strerror(errno);
    return file_ != nullptr;
  }
  bool write(const void* data, size_t n) { return !file_ || std::fwrite(data, 1, n, file_) == n; }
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = parseOptions(argc, argv, o);
  if (parsed == -1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parsed != 0) return parsed;

  struct stat st {};
  if (o.input != "-" && stat(o.input.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fail(1, "cannot read '" + o.input + "': it is a directory");
  FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
  if (!in) return fail(1, "cannot open '" + o.input + "': " + std::strerror(errno));
  runner::Y4mReader reader(in);
  runner::Y4mHeader header;
  std::string error;
  if (!reader.readHeader(header, error)) return fail(1, o.input + ": " + error);

  Output out;
  if (!out.open(o.output, error)) return fail(1, error);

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
  if (o.haveMode && filter->setProperty("mode", o.mode.c_str()) != 0) {
    code = fail(2, "the filter rejected mode '" + o.mode + "'");
  } else if (o.haveConfigs && filter->setProperty("configs", o.configs.c_str()) != 0) {
    code = fail(2, "the filter rejected the configs");
  }
  if (code == 0 && !out.write(header.line.data(), header.line.size())) code = fail(1, "write failed");
  if (code == 0 && !out.write("\n", 1)) code = fail(1, "write failed");

  std::vector<uint8_t> pixels;
  long long frames = 0;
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
    filter->processFrame(&frame, &result);
    const uint8_t* data = tavri::sim::frameData(result ? result : frame);
    if (!out.write("FRAME\n", 6) || !out.write(data, pixels.size())) code = fail(1, "write failed");
    if (result) result->release();
    frame->release();
    ++frames;
  }

  filter->release();
  control->release();
  tavri::sim::releaseAcceptedProviders();
  if (in != stdin) std::fclose(in);
  if (code != 0) return code;
  if (!out.commit(error)) return fail(1, error);

  std::vector<int32_t> costs;
  for (const auto& r : tavri::sim::reportedValues())
    if (r.key == 993) costs.push_back(r.value);
  std::fprintf(stderr, "portrait_rhythm_runner: %lld frames %dx%d", frames, header.width, header.height);
  if (!costs.empty()) {
    std::fprintf(stderr, ", cost ms: median %.0f, p95 %.0f, max %.0f",
                 percentile(costs, 0.5), percentile(costs, 0.95), percentile(costs, 1.0));
  }
  std::fprintf(stderr, "\n");
  if (tavri::sim::liveObjects() != 0)
    std::fprintf(stderr, "portrait_rhythm_runner: warning: %d host objects still referenced\n",
                 tavri::sim::liveObjects());
  return 0;
}
