// Counting allocator for a test program: while a CountAllocations scope is alive on a thread, the
// allocations made on that thread are counted, and the one numbered failAt (1-based) fails (operator
// new throws std::bad_alloc, the C functions return null).
//
// Counted::kOperatorNew counts C++ allocations only. Counted::kAll counts every malloc, calloc and
// realloc as well (operator new goes through malloc and counts once); it needs the program's C
// allocator replaced, which sanitizer and static builds do not allow: there countsCAllocations() is
// false and kAll counts as kOperatorNew does.
#pragma once

#include <cstdint>

namespace prtest {

enum class Counted { kOperatorNew, kAll };

class CountAllocations {
 public:
  explicit CountAllocations(int64_t failAt = 0, Counted counted = Counted::kOperatorNew);
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
  int64_t count() const;
  bool failed() const;  // whether the failing allocation was reached
};

// Whether this program counts (and fails) malloc, calloc and realloc.
bool countsCAllocations();

}  // namespace prtest
