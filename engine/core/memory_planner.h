// Shares activation buffers between tensors whose lifetimes (in active-layer numbers) do not overlap:
// equal-sized tensors share a block, smaller blocks are packed at 64-byte offsets into larger ones.
// A tensor placed inside another (Tensor::placedIn) gets no block: its buffer is its run of the other's,
// which is then alive from the first layer that writes such a run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace face_roi {

class Net;
class Tensor;

struct TensorLifetime {
  int64_t bytes = 0;
  int32_t first = 0;
  int32_t last = 0;
};

struct MemoryBlock {
  int32_t first = -1;
  int32_t last = -1;
  int64_t size = 0;
  std::string name;                        // tensor whose buffer becomes the block
  std::map<std::string, int64_t> members;  // tensor name -> byte offset in the block
};

class MemoryPlanner {
 public:
  MemoryPlanner(Net* net, bool fp16) : net_(net), elementBytes_(fp16 ? 2 : 4) {}

  // Plans and materialises the shared buffers; false without a network, when a tensor's size cannot
  // be held (a negative or overflowing element count) or a block could not be allocated.
  bool run();

  // The steps of run(), exposed for inspection.
  void renumber();
  bool computeLifetimes();  // false when a size cannot be held
  void groupBlocks();
  void packBlocks();
  bool materialise();  // false when a block could not be allocated

  std::map<std::string, TensorLifetime> lifetimes;
  std::vector<MemoryBlock> blocks;

 private:
  Net* net_;
  int elementBytes_;
  std::vector<Tensor*> placed_;                 // tensors given a run of another tensor's buffer
  std::map<std::string, int32_t> placedFirst_;  // root tensor -> first layer writing a placed tensor in it
};

}  // namespace face_roi
