// Substitute host: a library that provides the SDK's exported functions and objects for real, so the
// extension can be loaded and driven without the closed SDK (tests and the runner program).
//
// What it does:
//   - keeps the provider entries registered at load and calls them on request (as a host does);
//   - offers one ExtensionControl (which can be made unavailable), FilterControl objects that record
//     log lines and reported values, a BufferAllocator handing out I420 FrameBuffers;
//   - counts live reference-counted host objects, so a test can check every reference was released;
//   - a millisecond clock that follows the monotonic clock until a test or the runner sets it.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavri/extension_sdk.h"

namespace tavri {
namespace sim {

// ---- Registration and providers -------------------------------------------------------------------
// Names registered through registerProviderEntry, in order.
TAVRI_SDK_API std::vector<std::string> registeredEntries();
// Calls every registered entry once (again on each call). Returns how many were called.
TAVRI_SDK_API int runProviderEntries();
// The provider accepted under this name (a new held reference) or null.
TAVRI_SDK_API ExtensionProvider* acceptedProvider(const char* name);
// Releases every provider reference the host holds.
TAVRI_SDK_API void releaseAcceptedProviders();
// Versions declared through declareProviderVersion: name and the three numbers.
TAVRI_SDK_API std::vector<std::pair<std::string, std::vector<int32_t>>> declaredVersions();
// getTavriExtensionControl returns null while this is false (default true).
TAVRI_SDK_API void setExtensionControlAvailable(bool available);
TAVRI_SDK_API ExtensionControl* extensionControl();

// ---- Logs and reports -------------------------------------------------------------------------------
struct LogLine {
  int32_t level;
  std::string text;
};
struct ReportedValue {
  int32_t key;
  int32_t value;
};
// Log lines of the ExtensionControl and of every FilterControl, in order.
TAVRI_SDK_API std::vector<LogLine> logLines();
TAVRI_SDK_API std::vector<ReportedValue> reportedValues();
TAVRI_SDK_API void clearRecords();
// When set, every log line is also written to standard error as it arrives.
TAVRI_SDK_API void setEchoLogs(bool echo);

// ---- Objects ----------------------------------------------------------------------------------------
// A new FilterControl (held reference).
TAVRI_SDK_API FilterControl* createFilterControl();
// A new frame of w x h pixels in the I420 layout of VideoFrameDescription, with the given rotation,
// filled with zeros (held reference). Its pixels are at frameData(frame).
TAVRI_SDK_API FrameBuffer* createFrame(int32_t width, int32_t height, int32_t rotation);
// Pixel data of a frame made by createFrame or the allocator; its size in bytes.
TAVRI_SDK_API uint8_t* frameData(FrameBuffer* frame);
TAVRI_SDK_API size_t frameSize(FrameBuffer* frame);
// Bytes of a w x h I420 picture in the host layout: Y w*h, U at w*h, V at w*h + (w/2)*(h/2), each
// chroma plane (w/2) x (h/2): w*h + 2*(w/2)*(h/2), w*h*3/2 for even sizes. Frames and allocated
// buffers hold exactly this many bytes.
TAVRI_SDK_API size_t i420Size(int32_t width, int32_t height);
// With guard pages on, every frame and buffer made from then on ends right before an inaccessible
// page, so a write past its end faults (default off: plain heap memory of exactly that size).
TAVRI_SDK_API void setGuardPages(bool on);
// While set, the allocator refuses every request (returns null).
TAVRI_SDK_API void setRefuseAllocations(bool refuse);
// While off, log lines, reported values and allocation requests are not stored (so host calls
// allocate nothing); default on.
TAVRI_SDK_API void setRecording(bool on);
// How many buffers the allocator has handed out since the last clearRecords.
TAVRI_SDK_API int allocationCount();
// Every allocate call since the last clearRecords, in order: the description as passed, whether an
// option was given and its value, and the flag.
struct AllocationRequest {
  VideoFrameDescription description;
  bool hasOption;
  int32_t option;
  int32_t flag;
};
TAVRI_SDK_API std::vector<AllocationRequest> allocationRequests();
// Sets the words a frame copies into descriptions (offsets 0, 8 and 128).
TAVRI_SDK_API void setFrameWords(FrameBuffer* frame, int32_t copied0, int32_t copied8, const uint8_t copied128[8]);
// Live reference-counted host objects (controls, allocators, frames).
TAVRI_SDK_API int liveObjects();

// ---- Clock ------------------------------------------------------------------------------------------
// Makes vkrn_time_ms return this value from now on.
TAVRI_SDK_API void setTimeMs(uint64_t ms);
// Back to the monotonic clock.
TAVRI_SDK_API void useMonotonicClock();
// The next vkrn_time_ms call sleeps this long first: the filter reads the clock while it measures its
// own cost, so this makes one frame that much slower (how a busy device looks to it).
TAVRI_SDK_API void stallNextClockRead(int64_t microseconds);

}  // namespace sim
}  // namespace tavri
