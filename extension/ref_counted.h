// RefCounted<T>: implements the reference slots (addRef, release, hasSingleRef) and the deleting
// destructor for a host-facing class T that leaves them abstract. The atomic count follows T's own
// fields and starts at 0: creators take the first reference themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace pr {

template <class T>
class RefCounted final : public T {
 public:
  template <class... Args>
  explicit RefCounted(Args&&... args) : T(std::forward<Args>(args)...) {}

  void addRef() override { count_.fetch_add(1, std::memory_order_seq_cst); }

  // Destroys the object when the count before the decrement was 1; returns whether it was not 1.
  bool release() override {
    const int32_t before = count_.fetch_sub(1, std::memory_order_seq_cst);
    if (before == 1) {
      delete this;
      return false;
    }
    return true;
  }

  bool hasSingleRef() const override { return count_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int32_t> count_{0};
};

}  // namespace pr
