/*
 * Wraps the auxiliary vector, Android property and POSIX file calls in stateless functions,
 * picking the platform at compile time so that callers need no conditionals.
 */
#include "platform/system_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#if defined(__linux__) || defined(__ANDROID__)
#include <sys/auxv.h>
#endif
#if defined(__ANDROID__)
#include <sys/system_properties.h>
#endif

namespace pr {

uint64_t hardwareCapabilities() {
#if (defined(__linux__) || defined(__ANDROID__)) && defined(__aarch64__)
  return static_cast<uint64_t>(getauxval(AT_HWCAP));
#else
  // 32-bit ARM lands here too, so 0 means nothing was reported, not that a feature is absent.
  return 0;
#endif
}

int readSystemProperty(const char* name, char* value) {
#if defined(__ANDROID__)
  // Leaves a valid empty string even if the lookup writes nothing.
  value[0] = '\0';
  return __system_property_get(name, value);
#else
  (void)name;
  value[0] = '\0';
  return 0;
#endif
}

int openReadOnly(const char* path) { return ::open(path, O_RDONLY); }

// One read call: it may return fewer bytes than asked, gives 0 at end of file, and adds no
// terminator to buffer.
long readFile(int fd, void* buffer, size_t bytes) { return static_cast<long>(::read(fd, buffer, bytes)); }

int closeFile(int fd) { return ::close(fd); }

}  // namespace pr
