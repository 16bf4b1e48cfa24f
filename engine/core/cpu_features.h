// Whether half-precision arithmetic may be used, decided once per process from the hardware
// capability word, overruled for the Exynos 9810 family (system properties, /proc/cpuinfo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace face_roi {

struct CpuCapabilities {
  bool fp16Arithmetic = false;  // half-precision floating-point arithmetic may be used
};

// The process-wide record; the detection runs on the first call (thread-safe) and never again, and
// the record does not change afterwards (engine/core/cpu_capabilities.cpp).
const CpuCapabilities& cpuCapabilities();

// Where the detection reads from. systemCpuProbeSources() gives the real ones; tests substitute
// their own to cover every path.
struct CpuProbeSources {
  std::function<uint64_t()> hwcap;                              // AT_HWCAP word
  std::function<void(const char* name, char* value)> property;  // value: kPropertyValueMax bytes
  std::string cpuinfoPath = "/proc/cpuinfo";
  std::function<int(const char* path)> open;                     // fd or -1
  std::function<long(int fd, void* buffer, size_t bytes)> read;  // bytes, 0 at end, -1 with errno
  std::function<int(int fd)> close;
  std::function<void*(size_t bytes)> allocate;                   // cpuinfo buffer (malloc)
};
CpuProbeSources systemCpuProbeSources();

// Bit 9 of the capability word (HWCAP_FPHP).
constexpr uint64_t kHwcapFphp = uint64_t(1) << 9;

// Runs the detection against the given sources and returns fp16Arithmetic.
bool detectFp16Arithmetic(const CpuProbeSources& sources);

}  // namespace face_roi
