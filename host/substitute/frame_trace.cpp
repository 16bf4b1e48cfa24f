// The substitute host's end of the filter's per-frame diagnostics: keeps the last record.
#include "frame_trace.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tavri {
namespace sim {
namespace {

std::mutex gTraceMutex;
PrFrameTrace gLast{};
bool gHave = false;

void keep(const PrFrameTrace* record) {
  if (!record) return;
  PrFrameTrace copy{};
  // A filter built with a shorter record leaves the newer fields zero.
  std::memcpy(&copy, record, std::min<size_t>(record->size, sizeof copy));
  copy.size = sizeof copy;
  std::lock_guard<std::mutex> lock(gTraceMutex);
  gLast = copy;
  gHave = true;
}

}  // namespace

PrFrameTraceHook frameTraceHook() { return &keep; }

bool bindFrameTrace(void* library) {
  if (!library) return false;
  using SetHook = void (*)(PrFrameTraceHook);
  auto set = reinterpret_cast<SetHook>(dlsym(library, "pr_set_frame_trace_hook"));
  if (!set) return false;
  set(&keep);
  return true;
}

bool takeFrameTrace(PrFrameTrace& record) {
  std::lock_guard<std::mutex> lock(gTraceMutex);
  if (!gHave) return false;
  record = gLast;
  gHave = false;
  return true;
}

}  // namespace sim
}  // namespace tavri
