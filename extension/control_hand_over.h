// ControlHandOver: the filter control, passed from start() (property side) to the frames (video side)
// with one held reference per stored control.
//
// start() stores a control under the property lock and hands its reference over; the video thread
// takes it at the start of its next frame and releases the control it replaces there, so a frame never
// calls a control that has been let go, and the property side uses the stored control only under its
// lock while the frames can no longer release it (a frame releases a control only after start() has
// replaced it). A control handed over and replaced before any frame took it is released by start().
// The video thread takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tavri/extension_sdk.h"

namespace pr {

class ControlHandOver {
 public:
  ControlHandOver() = default;
  ~ControlHandOver() {
    const uintptr_t pending = pending_.exchange(0);
    if (pending) {
      if (auto* c = reinterpret_cast<tavri::FilterControl*>(pending & ~kPendingBit)) c->release();
    }
    if (frameControl_) frameControl_->release();
  }
  ControlHandOver(const ControlHandOver&) = delete;
  ControlHandOver& operator=(const ControlHandOver&) = delete;

  // Property side, under the lock: the control start() stored last (not a reference of its own).
  std::mutex& lock() { return mutex_; }
  tavri::FilterControl* stored() const { return stored_; }
  // Property side, under the lock: stores c (one reference taken) when it differs from the stored one.
  void store(tavri::FilterControl* c) {
    if (c == stored_) return;
    if (c) c->addRef();
    stored_ = c;
    const uintptr_t replaced = pending_.exchange(reinterpret_cast<uintptr_t>(c) | kPendingBit, std::memory_order_acq_rel);
    if (replaced) {
      if (auto* old = reinterpret_cast<tavri::FilterControl*>(replaced & ~kPendingBit)) old->release();
    }
  }

  // Video side, at the start of a frame: takes over a newly stored control and returns the one frames use.
  tavri::FilterControl* forFrame() {
    if (pending_.load(std::memory_order_relaxed) != 0) {
      const uintptr_t pending = pending_.exchange(0, std::memory_order_acq_rel);
      if (pending) {
        if (frameControl_) frameControl_->release();
        frameControl_ = reinterpret_cast<tavri::FilterControl*>(pending & ~kPendingBit);
      }
    }
    return frameControl_;
  }

 private:
  static constexpr uintptr_t kPendingBit = 1;

  std::mutex mutex_;
  tavri::FilterControl* stored_ = nullptr;
  // 0 when nothing is pending, else a held reference (possibly null) with bit 0 set.
  std::atomic<uintptr_t> pending_{0};
  tavri::FilterControl* frameControl_ = nullptr;  // video side, a held reference
};

}  // namespace pr
