// Memory and start-up of the extension:
//   - the memory planner's activation bytes against the sum of all activation tensor sizes;
//   - the time from loading the library (dlopen, as the host does) to the first processed frame in
//     mode 6, step by step, and the cost of every further filter: created (the network is built once
//     per process, so only the first creation pays for it), started in a mode without faces, then
//     switched to a face mode (which builds the filter's own network state);
//   - peak resident memory of the runner program playing a clip in mode 6 (a child process).
//
//   bench_startup [--filters N] [--runner PATH] [--library PATH]
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "engine/core/memory_planner.h"
#include "engine/core/net.h"
#include "engine/model/embedded_model.h"
#include "tavri/substitute_host.h"
#include "engine/model/embedded_network.h"

namespace {

// Resident set of this process in kB (from /proc/self/statm).
long residentKb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void plannerFigures() {
  std::unique_ptr<face_roi::Net> net(face_roi::buildNetwork());
  net->env->fp16 = false;
  float* rows = nullptr;
  net->runImage(nullptr, &rows);
  // Every activation the run touched (it has a float buffer), each at its own size: what running
  // without a plan needs. Outside the plan: the ones owning their buffer that no block holds.
  std::set<std::string> blockNames;
  int64_t all = 0, lazy = 0;
  int used = 0;
  std::vector<std::pair<int64_t, std::string>> outside;
  for (auto& e : net->activations) {
    const face_roi::Tensor& t = e.second;
    if (!t.dataF32) continue;
    const int64_t bytes = int64_t(t.n) * t.h * t.w * t.c * 4;
    all += bytes;
    ++used;
    if (!t.planned && !t.borrowed[0]) outside.push_back({bytes, e.first});
  }
  // The plan itself, recomputed without materialising (prepare already placed the buffers).
  face_roi::MemoryPlanner plan(net.get(), false);
  plan.renumber();
  plan.computeLifetimes();
  plan.groupBlocks();
  plan.packBlocks();
  int64_t planned = 0, members = 0, blocks = 0, plannedSum = 0;
  for (const auto& b : plan.blocks)
    if (!b.members.empty()) {
      planned += b.size;
      members += int64_t(b.members.size());
      ++blocks;
    }
  for (const auto& l : plan.lifetimes) plannedSum += l.second.bytes;
  for (const auto& b : plan.blocks) blockNames.insert(b.name);
  std::sort(outside.rbegin(), outside.rend());
  std::string largest;
  for (const auto& o : outside) {
    if (blockNames.count(o.second)) continue;  // a block's own buffer
    lazy += o.first;
    if (largest.size() < 60) largest += " " + o.second + " (" + std::to_string(o.first) + ")";
  }
  // Distinct buffers the activations really point at after prepare (blocks plus lazily owned ones).
  std::printf("activation memory (fp32, %d activation tensors in use of %zu):\n", used, net->activations.size());
  std::printf("  sum of all activation tensor sizes      %9lld bytes\n", static_cast<long long>(all));
  std::printf("  planned tensors: %lld in %lld blocks     %9lld bytes (their unplanned sum %lld)\n",
              static_cast<long long>(members), static_cast<long long>(blocks), static_cast<long long>(planned),
              static_cast<long long>(plannedSum));
  std::printf("  outside the plan (input, graph output, reshapes) %lld bytes, largest:%s\n",
              static_cast<long long>(lazy), largest.c_str());
  std::printf("  planned + outside / all = %.3f  (goal <= 0.5)\n", double(planned + lazy) / double(all));
}

void startupFigures(const std::string& libraryPath, int filters) {
  const int w = 1280, h = 720;
  const long rss0 = residentKb();
  const double t0 = prbench::nowMs();
  void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::printf("cannot load %s: %s\n", libraryPath.c_str(), dlerror());
    return;
  }
  const double tLoad = prbench::nowMs();
  tavri::sim::runProviderEntries();
  tavri::ExtensionProvider* provider = tavri::sim::acceptedProvider("tavri_video_filters_portrait_rhythm");
  if (!provider) {
    std::printf("the extension registered no provider\n");
    return;
  }
  const double tProvider = prbench::nowMs();
  // One step of a filter's life: its time and the resident memory it added.
  struct Step {
    double ms;
    long kb;
  };
  const auto measure = [](auto&& step) {
    const long r = residentKb();
    const double a = prbench::nowMs();
    step();
    return Step{prbench::nowMs() - a, residentKb() - r};
  };
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  std::vector<tavri::VideoFilter*> made(filters, nullptr);
  // Filter 1: created, started, mode 6, first frame. The others: created, started in mode 1 (no face),
  // then switched to mode 6 (the face mode builds the detector's network state).
  std::vector<Step> created(filters), plain(filters), face(filters);
  created[0] = measure([&] { made[0] = provider->createVideoFilter("portrait_rhythm"); });
  tavri::VideoFilter* filter = made[0];
  const Step modeStep = measure([&] {
    filter->start(&control);
    filter->setProperty("mode", "6");
  });
  tavri::FrameBuffer* frame = tavri::sim::createFrame(w, h, 0);
  std::memset(tavri::sim::frameData(frame), 100, tavri::sim::frameSize(frame));
  tavri::sim::setTimeMs(1000);
  tavri::FrameBuffer* out = nullptr;
  const Step firstFrame = measure([&] { filter->processFrame(&frame, &out); });
  if (out) out->release();
  out = nullptr;
  tavri::sim::setTimeMs(1033);
  const Step second = measure([&] { filter->processFrame(&frame, &out); });
  if (out) out->release();
  const long afterFirstFrameKb = residentKb() - rss0;
  for (int i = 1; i < filters; ++i) {
    created[i] = measure([&] { made[i] = provider->createVideoFilter("portrait_rhythm"); });
    plain[i] = measure([&] {
      made[i]->start(&control);
      made[i]->setProperty("mode", "1");
    });
    face[i] = measure([&] { made[i]->setProperty("mode", "6"); });
  }

  std::printf("\nstart-up, mode 6 at %dx%d:\n", w, h);
  std::printf("  dlopen (static initialisers)           %8.3f ms\n", tLoad - t0);
  std::printf("  provider entry                         %8.3f ms\n", tProvider - tLoad);
  std::printf("  first filter (network build, rewrites) %8.3f ms\n", created[0].ms);
  std::printf("  start and mode 6 (network state)       %8.3f ms\n", modeStep.ms);
  std::printf("  first frame                            %8.3f ms\n", firstFrame.ms);
  std::printf("  library load to first processed frame  %8.3f ms  (goal <= 20)\n",
              (tProvider - t0) + created[0].ms + modeStep.ms + firstFrame.ms);
  std::printf("  a later frame, for comparison          %8.3f ms\n", second.ms);
  std::printf("  resident memory after the first frame  %+8ld kB\n", afterFirstFrameKb);
  std::printf("\nfilters created in one process (the network is built by the first only):\n");
  std::printf("  filter 1: created %8.3f ms, %+6ld kB resident\n", created[0].ms, created[0].kb);
  for (int i = 1; i < filters; ++i)
    std::printf("  filter %d: created %8.3f ms, %+6ld kB; start, mode 1 %8.3f ms, %+6ld kB; then mode 6 %8.3f ms, "
                "%+6ld kB\n",
                i + 1, created[i].ms, created[i].kb, plain[i].ms, plain[i].kb, face[i].ms, face[i].kb);
  frame->release();
  for (auto* f : made) f->release();
  control->release();
  provider->release();
  tavri::sim::releaseAcceptedProviders();
}

// Writes a Y4M clip of `frames` frames (a moving bright oval on a gradient).
bool writeClip(const std::string& path, int w, int h, int frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", w, h);
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2, 128);
  for (int k = 0; k < frames; ++k) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float dx = (x - (0.45f + 0.002f * k) * w) / (0.12f * w), dy = (y - 0.42f * h) / (0.22f * h);
        pic[size_t(y) * w + x] = uint8_t(30 + (x * 100) / w + (dx * dx + dy * dy < 1 ? 100 : 0));
      }
    std::fputs("FRAME\n", f);
    std::fwrite(pic.data(), 1, pic.size(), f);
  }
  return std::fclose(f) == 0;
}

void runnerFigures(const std::string& runner) {
  const int w = 1280, h = 720, frames = 90;
  char dir[] = "/tmp/bench_startupXXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string clip = std::string(dir) + "/in.y4m", outClip = std::string(dir) + "/out.y4m";
  if (!writeClip(clip, w, h, frames)) return;
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execl(runner.c_str(), runner.c_str(), "--mode", "6", "--quiet", "--input", clip.c_str(), "--output",
          outClip.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  unlink(clip.c_str());
  unlink(outClip.c_str());
  rmdir(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("\nrunner failed (status %d)\n", status);
    return;
  }
  std::printf("\nrunner, mode 6, %d frames %dx%d: peak resident memory %ld kB\n", frames, w, h, usage.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  int filters = 4;
  std::string runner = PR_RUNNER_PATH, library = PR_EXTENSION_PATH;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--filters") && i + 1 < argc) filters = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--runner") && i + 1 < argc) runner = argv[++i];
    else if (!std::strcmp(argv[i], "--library") && i + 1 < argc) library = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--filters N] [--runner PATH] [--library PATH]\n", argv[0]);
      return 2;
    }
  }
  // Start-up first, while the process is fresh (nothing of the extension loaded yet).
  startupFigures(library, filters);
  if (face_roi::embeddedModelTables().nodeCount != 0) {
    std::printf("\n");
    plannerFigures();
  }
  runnerFigures(runner);
  return 0;
}
