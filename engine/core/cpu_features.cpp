/*
 * Decides whether half-precision arithmetic may be used, cheapest evidence first: the capability
 * bit, then four system properties, then the "Hardware" line of the cpuinfo file. A clear bit ends
 * the detection at once, and later evidence can only withdraw the permission, not grant it. All
 * access to the system goes through the callbacks in CpuProbeSources, so the same logic runs on
 * real or substituted sources.
 */
#include "engine/core/cpu_features.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system_info.h"

namespace face_roi {

namespace {

// Reads one property into the caller's buffer and compares it, case-sensitively and in full, with
// one or two names. The buffer must hold kPropertyValueMax bytes.
bool propertyIs(const CpuProbeSources& sources, const char* name, char* value, const char* a,
                const char* b = nullptr) {
  // An empty string beforehand means a callback that writes nothing compares as no match, not as
  // the previous property's value.
  value[0] = '\0';
  sources.property(name, value);
  value[pr::kPropertyValueMax - 1] = '\0';
  return std::strcmp(value, a) == 0 || (b != nullptr && std::strcmp(value, b) == 0);
}

// Reads the whole file: a first pass measures it (its metadata has no meaningful size), the second
// reads it. Returns the buffer (owned, malloc) and its length, or null.
char* readWholeFile(const CpuProbeSources& sources, size_t* length) {
  const char* path = sources.cpuinfoPath.c_str();
  int fd = sources.open(path);
  if (fd < 0) return nullptr;
  char scratch[256];
  size_t total = 0;
  for (;;) {
    long got = sources.read(fd, scratch, sizeof scratch);
    if (got < 0) {
      // An interrupted read transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  sources.close(fd);

  // The buffer is released with std::free, so the allocate callback must return malloc memory.
  char* buffer = static_cast<char*>(sources.allocate(total));
  if (buffer == nullptr) {
    std::printf("cpuinfo buffer could not be allocated\n");
    return nullptr;
  }
  fd = sources.open(path);
  if (fd < 0) {
    std::free(buffer);
    return nullptr;
  }
  size_t have = 0;
  // The second pass stops at the measured size: a file that has grown is cut there, and one that
  // has shrunk ends the loop early with a smaller length.
  while (have < total) {
    long got = sources.read(fd, buffer + have, total - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      // An error before the first byte fails the call; after that, the bytes already read are kept
      // and returned.
      if (have == 0) {
        sources.close(fd);
        std::free(buffer);
        return nullptr;
      }
      break;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  sources.close(fd);
  *length = have;
  return buffer;
}

// Examines the first "Hardware" line; true when it names an Exynos 9810.
bool cpuinfoNamesExynos9810(const CpuProbeSources& sources) {
  size_t length = 0;
  char* data = readWholeFile(sources, &length);
  if (data == nullptr) return false;
  static const char kWord[] = "Hardware";
  const size_t wordLength = 8;
  bool match = false;
  for (size_t pos = 0; pos + wordLength <= length; ++pos) {
    if (std::memcmp(data + pos, kWord, wordLength) != 0) continue;
    // The word must open a line. For "Hardware\t: universal9810" at position 0, the colon is found
    // at 9 and the value starts at 11, after the single space.
    if (pos != 0 && data[pos - 1] != '\n') continue;  // not at a line start: keep searching
    size_t colon = pos + wordLength;
    while (colon < length && data[colon] != ':') ++colon;
    if (colon >= length) break;
    if (colon + 1 >= length || data[colon + 1] != ' ') break;
    const size_t begin = colon + 2;
    size_t end = begin;
    while (end < length && data[end] != '\n') ++end;
    // The file buffer has no terminator, so the value is copied out with one before strcmp sees
    // it.
    char* value = static_cast<char*>(std::malloc(end - begin + 1));
    if (value == nullptr) break;
    std::memcpy(value, data + begin, end - begin);
    value[end - begin] = '\0';
    std::printf("%s\n", value);
    match = std::strcmp(value, "Samsung Exynos9810") == 0 || std::strcmp(value, "Samsung Exynos 9810") == 0 ||
            std::strcmp(value, "universal9810") == 0;
    std::free(value);
    break;
  }
  std::free(data);
  return match;
}

}  // namespace

CpuProbeSources systemCpuProbeSources() {
  CpuProbeSources s;
  s.hwcap = [] { return pr::hardwareCapabilities(); };
  s.property = [](const char* name, char* value) { pr::readSystemProperty(name, value); };
  s.open = [](const char* path) { return pr::openReadOnly(path); };
  s.read = [](int fd, void* buffer, size_t bytes) { return pr::readFile(fd, buffer, bytes); };
  s.close = [](int fd) { return pr::closeFile(fd); };
  // malloc(0) may return null, which the reader would take for a failed allocation; asking for one
  // byte avoids that.
  s.allocate = [](size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); };
  return s;
}

bool detectFp16Arithmetic(const CpuProbeSources& sources) {
  bool fp16 = (sources.hwcap() & kHwcapFphp) != 0;
  if (!fp16) return false;
  char value[pr::kPropertyValueMax];
  // Every property is read once the capability bit is set, whatever an earlier one said.
  if (propertyIs(sources, "ro.product.board", value, "universal9810")) fp16 = false;
  if (propertyIs(sources, "ro.board.platform", value, "exynos9810")) fp16 = false;
  if (propertyIs(sources, "ro.arch", value, "exynos9810")) fp16 = false;
  // This is the last property, so returning here leaves none unread.
  if (propertyIs(sources, "ro.chipname", value, "exynos9810", "universal9810")) return false;
  if (!fp16) return false;
  // The file is opened only when the bit is set and no property has matched.
  if (cpuinfoNamesExynos9810(sources)) fp16 = false;
  return fp16;
}

}  // namespace face_roi
