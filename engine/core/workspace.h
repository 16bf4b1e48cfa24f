// Scratch memory of a network's runs: the kernels of the running layer take zero-filled, 64-byte
// aligned pieces from the network's workspace and give them back in stack order. A piece that does
// not fit is taken from the heap and the demand is noted; grow(), after a run, enlarges the block to
// the largest demand seen, so once a run has gone through, the same runs take nothing from the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/tensor.h"

namespace face_roi {

class Workspace {
 public:
  Workspace() = default;
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // `bytes` zeroed bytes (at least one); null when memory is exhausted.
  void* take(size_t bytes);
  // Returns a piece from take(); pieces of the block come back in the reverse order of taking.
  void give(void* piece, size_t bytes);
  // Enlarges the block to the largest demand seen while no piece is out. False when that
  // allocation failed (the block stays as it was).
  bool grow();
  size_t capacity() const { return capacity_; }
  size_t peak() const { return peak_; }

  // The workspace of the network running on this thread (null outside a run): set by ScopedWorkspace.
  static Workspace* current();

 private:
  char* base_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;    // bytes of the block handed out
  size_t demand_ = 0;  // bytes handed out, block and heap
  size_t peak_ = 0;
};

// Makes `workspace` the current one of this thread for the scope.
class ScopedWorkspace {
 public:
  explicit ScopedWorkspace(Workspace* workspace);
  ~ScopedWorkspace();
  ScopedWorkspace(const ScopedWorkspace&) = delete;
  ScopedWorkspace& operator=(const ScopedWorkspace&) = delete;

 private:
  Workspace* previous_;
};

// A zero-filled buffer of `count` elements for one kernel call, from the current workspace (the heap
// outside a run). Small ones live in the object itself, with the same 128 bytes after them that the
// others have. get() is null when memory is exhausted.
template <typename T>
class ScratchBuffer {
 public:
  explicit ScratchBuffer(size_t count) {
    const size_t bytes = (count ? count : 1) * sizeof(T);
    if (bytes + 128 <= sizeof inline_) {
      for (unsigned char& b : inline_) b = 0;
      p_ = reinterpret_cast<T*>(inline_);
      return;
    }
    bytes_ = bytes + 128;
    workspace_ = Workspace::current();
    p_ = static_cast<T*>(workspace_ != nullptr ? workspace_->take(bytes_) : alignedCalloc(bytes_));
  }
  ~ScratchBuffer() {
    if (p_ == nullptr || p_ == reinterpret_cast<T*>(inline_)) return;
    if (workspace_ != nullptr) {
      workspace_->give(p_, bytes_);
    } else {
      alignedFree(p_);
    }
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  T* get() const { return p_; }

 private:
  alignas(64) unsigned char inline_[320];
  T* p_ = nullptr;
  Workspace* workspace_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace face_roi
