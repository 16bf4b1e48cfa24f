// The substitute host's end of the filter's per-frame diagnostics: keeps the last record.
#include "frame_trace.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {
std::mutex gTraceMutex;
PrFrameTrace gLast{};
bool gHave = false;
}  // namespace

extern "C" void pr_frame_trace(const PrFrameTrace* record) {
  if (!record) return;
  PrFrameTrace copy{};
  // A filter built with a shorter record leaves the newer fields zero.
  std::memcpy(&copy, record, std::min<size_t>(record->size, sizeof copy));
  copy.size = sizeof copy;
  std::lock_guard<std::mutex> lock(gTraceMutex);
  gLast = copy;
  gHave = true;
}

namespace tavri {
namespace sim {

bool takeFrameTrace(PrFrameTrace& record) {
  std::lock_guard<std::mutex> lock(gTraceMutex);
  if (!gHave) return false;
  record = gLast;
  gHave = false;
  return true;
}

}  // namespace sim
}  // namespace tavri
