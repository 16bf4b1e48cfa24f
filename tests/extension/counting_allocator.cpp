#include "counting_allocator.h"

#include <cstdlib>
#include <new>

namespace prtest {
namespace {

thread_local bool tCounting = false;
thread_local int64_t tCount = 0;
thread_local int64_t tFailAt = 0;
thread_local bool tFailed = false;

void* allocate(std::size_t size) {
  if (tCounting) {
    ++tCount;
    if (tFailAt > 0 && tCount == tFailAt) {
      tFailed = true;
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

CountAllocations::CountAllocations(int64_t failAt) {
  tCount = 0;
  tFailAt = failAt;
  tFailed = false;
  tCounting = true;
}
CountAllocations::~CountAllocations() { tCounting = false; }
int64_t CountAllocations::count() const { return tCount; }
bool CountAllocations::failed() const { return tFailed; }

}  // namespace prtest

void* operator new(std::size_t size) { return prtest::allocate(size); }
void* operator new[](std::size_t size) { return prtest::allocate(size); }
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
