// Relaxed<T>: a field written on one thread and read on another without ordering (properties set on
// the host's property thread while frames run on its video thread). Loads and stores are relaxed
// atomics, so the sharing is defined behaviour while costing what a plain field costs.
#pragma once

#include <atomic>

namespace pr {

template <class T>
class Relaxed {
 public:
  Relaxed(T v = T()) : v_(v) {}  // NOLINT(google-explicit-constructor)
  Relaxed(const Relaxed& o) : v_(o.get()) {}
  Relaxed& operator=(const Relaxed& o) { set(o.get()); return *this; }
  Relaxed& operator=(T v) { set(v); return *this; }
  operator T() const { return get(); }  // NOLINT(google-explicit-constructor)
  T get() const { return v_.load(std::memory_order_relaxed); }
  void set(T v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
};

}  // namespace pr
