// Operating-system facts the engine reads once: the hardware capability word, system properties and
// plain file reads. Where a source does not exist (x86, Linux without the property service) it reads
// as zero or empty.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pr {

// Longest system property value including the terminator.
constexpr size_t kPropertyValueMax = 92;

// getauxval(AT_HWCAP) on arm64 Linux and Android; 0 elsewhere.
uint64_t hardwareCapabilities();
// Reads a system property into value (kPropertyValueMax bytes); a missing property or a platform
// without the property service gives the empty string. Returns the value's length.
int readSystemProperty(const char* name, char* value);

// Thin wrappers over the POSIX calls (-1 and errno on failure).
int openReadOnly(const char* path);
long readFile(int fd, void* buffer, size_t bytes);
int closeFile(int fd);

}  // namespace pr
