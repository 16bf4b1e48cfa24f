/*
 * Hands out scratch pieces by moving an offset through one block and falls back to the heap when a
 * piece does not fit. Demand counts both kinds, so its peak tells grow() how large the block must
 * be. A thread-local pointer names the current workspace, and scopes nest by restoring the
 * previous one.
 */
#include "engine/core/workspace.h"

#include <cstring>

#include "engine/core/tensor.h"

namespace face_roi {

namespace {

thread_local Workspace* tCurrent = nullptr;

size_t roundUp64(size_t bytes) { return (bytes + 63) / 64 * 64; }

}  // namespace

Workspace::~Workspace() { alignedFree(base_); }

void* Workspace::take(size_t bytes) {
  const size_t size = roundUp64(bytes ? bytes : 1);
  demand_ += size;
  if (demand_ > peak_) peak_ = demand_;
  if (base_ != nullptr && size <= capacity_ - used_) {
    char* piece = base_ + used_;
    used_ += size;
    std::memset(piece, 0, size);
    return piece;
  }
  void* piece = alignedCalloc(size);
  // A failed request leaves the demand, but its size stays in the peak.
  if (piece == nullptr) demand_ -= size;
  return piece;
}

void Workspace::give(void* piece, size_t bytes) {
  if (piece == nullptr) return;
  const size_t size = roundUp64(bytes ? bytes : 1);
  demand_ -= size;
  char* p = static_cast<char*>(piece);
  if (base_ != nullptr && p >= base_ && p < base_ + capacity_) {
    const size_t at = static_cast<size_t>(p - base_);
    // Moving the offset back to this piece also frees whatever was taken from the block after it,
    // hence the reverse order.
    if (at < used_) used_ = at;
  } else {
    alignedFree(piece);
  }
}

bool Workspace::grow() {
  // Replacing the block would leave pieces still in use dangling, so nothing happens until all are
  // returned.
  if (peak_ <= capacity_ || used_ != 0 || demand_ != 0) return true;
  char* block = static_cast<char*>(alignedCalloc(peak_));
  if (block == nullptr) return false;
  alignedFree(base_);
  base_ = block;
  capacity_ = peak_;
  return true;
}

Workspace* Workspace::current() { return tCurrent; }

ScopedWorkspace::ScopedWorkspace(Workspace* workspace) : previous_(tCurrent) { tCurrent = workspace; }
ScopedWorkspace::~ScopedWorkspace() { tCurrent = previous_; }

}  // namespace face_roi
