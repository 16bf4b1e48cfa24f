/*
 * Routes the program's operator new and delete through malloc and free, and on suitable glibc
 * builds replaces the C functions too. A CountAllocations object arms thread-local counters, which
 * admit() advances and checks at each counted allocation. The counters belong to the thread, not
 * the object, so a nested scope restarts them and its end stops the outer count.
 */
#include "counting_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PR_REPLACE_C_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PR_REPLACE_C_ALLOCATOR 0
#endif
#endif
#if !defined(PR_REPLACE_C_ALLOCATOR) && defined(__GLIBC__) && !defined(PR_STATIC_TEST_PROGRAM)
#define PR_REPLACE_C_ALLOCATOR 1
#endif
#ifndef PR_REPLACE_C_ALLOCATOR
#define PR_REPLACE_C_ALLOCATOR 0
#endif

namespace prtest {
namespace {

thread_local bool tCounting = false;
thread_local bool tCountC = false;  // count at the C functions (operator new is counted there)
thread_local int64_t tCount = 0;
thread_local int64_t tFailAt = 0;
thread_local bool tFailed = false;

// One more allocation; false when it is the one that fails.
bool admit() {
  ++tCount;
  // Equality makes a single allocation fail: with tFailAt = 3 the third is refused and the fourth
  // succeeds.
  if (tFailAt > 0 && tCount == tFailAt) {
    tFailed = true;
    return false;
  }
  return true;
}

void* allocate(std::size_t size) {
  // When the C functions count, the malloc below does it; admitting here as well would count one
  // new twice.
  if (tCounting && !tCountC && !admit()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure, so zero bytes become one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

CountAllocations::CountAllocations(int64_t failAt, Counted counted) {
  tCount = 0;
  tFailAt = failAt;
  tFailed = false;
  tCountC = counted == Counted::kAll && PR_REPLACE_C_ALLOCATOR;
  tCounting = true;
}
CountAllocations::~CountAllocations() {
  tCounting = false;
  tCountC = false;
}
int64_t CountAllocations::count() const { return tCount; }
bool CountAllocations::failed() const { return tFailed; }

bool countsCAllocations() { return PR_REPLACE_C_ALLOCATOR != 0; }

}  // namespace prtest

#if PR_REPLACE_C_ALLOCATOR
extern "C" {
// The replacements forward to these glibc entry points, since calling malloc by its own name would
// recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  if (prtest::tCounting && prtest::tCountC && !prtest::admit()) return nullptr;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (prtest::tCounting && prtest::tCountC && !prtest::admit()) return nullptr;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  // A refused realloc returns before touching p, so the old block stays valid and still belongs to
  // the caller.
  if (prtest::tCounting && prtest::tCountC && !prtest::admit()) return nullptr;
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
#endif

void* operator new(std::size_t size) { return prtest::allocate(size); }
void* operator new[](std::size_t size) { return prtest::allocate(size); }
// Turns the bad_alloc from allocate() into null, so an injected failure reaches nothrow callers
// too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return prtest::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return prtest::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
