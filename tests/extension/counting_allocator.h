// Counting operator new for this test program: while a CountAllocations scope is alive on a thread, the
// C++ allocations made on that thread are counted, and the one numbered failAt (1-based) throws
// std::bad_alloc.
#pragma once

#include <cstdint>

namespace prtest {

class CountAllocations {
 public:
  explicit CountAllocations(int64_t failAt = 0);
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
  int64_t count() const;
  bool failed() const;  // whether the failing allocation was reached
};

}  // namespace prtest
