#include "engine/core/memory_planner.h"

#include <algorithm>

#include "engine/core/net.h"

namespace face_roi {

namespace {

int64_t roundUp64(int64_t v) { return (v + 63) / 64 * 64; }

// Largest tensor the plan takes: its offsets and the rounding stay far from overflow.
constexpr int64_t kMaxPlannedBytes = int64_t(1) << 46;

bool disjoint(int32_t aFirst, int32_t aLast, int32_t bFirst, int32_t bLast) {
  return aLast < bFirst || bLast < aFirst;
}

bool active(const Layer* layer) { return !layer->disabled && !layer->skipOnce; }

bool isGraphOutput(const std::vector<std::string>& outputNames, const std::string& name) {
  return std::find(outputNames.begin(), outputNames.end(), name) != outputNames.end();
}

// Last layer number that reads t's buffer (collectReaders: through reshape views, in-place layers
// included); a graph output reached through reshapes is read after the run, so the buffer stays alive
// until `endIndex`.
int32_t lastReader(const Tensor& t, const std::vector<std::string>& outputNames, int32_t endIndex) {
  std::vector<const Layer*> readers;
  std::vector<const Tensor*> views;
  collectReaders(t, readers, &views);
  int32_t last = -1;
  for (const Layer* reader : readers) last = std::max(last, reader->index);
  for (const Tensor* view : views)
    if (isGraphOutput(outputNames, view->name)) last = std::max(last, endIndex);
  return last;
}

// The tensor whose buffer holds t's values (t itself when not placed) and t's element offset in it.
// Null for a chain that does not end (a broken placement), which then plans nothing.
const Tensor* placementRoot(const Tensor& t, int64_t* offset) {
  const Tensor* root = &t;
  int64_t at = 0;
  for (size_t depth = 0; root->placedIn != nullptr; ++depth) {
    if (depth >= 1024) return nullptr;
    at += root->placedOffset;
    root = root->placedIn;
  }
  *offset = at;
  return root;
}

}  // namespace

bool MemoryPlanner::run() {
  if (net_ == nullptr) return false;
  renumber();
  if (!computeLifetimes()) return false;
  groupBlocks();
  packBlocks();
  return materialise();
}

void MemoryPlanner::renumber() {
  int32_t next = 0;
  for (Layer* layer : net_->layers)
    if (active(layer)) layer->index = next++;
}

bool MemoryPlanner::computeLifetimes() {
  const std::vector<std::string>& outputNames = net_->outputNames;
  int32_t endIndex = -1;
  for (Layer* layer : net_->layers)
    if (active(layer)) endIndex = std::max(endIndex, layer->index);
  for (Layer* layer : net_->layers) {
    if (!active(layer)) continue;
    if (layer->type == "Reshape") continue;  // aliases its input
    if (layer->type == "MatMul" && layer->weights.empty()) continue;
    for (Tensor* t : layer->outputs) {
      if (t == nullptr) continue;
      if (isGraphOutput(outputNames, t->name)) continue;
      if (t->placedIn != nullptr) {
        // Written inside another tensor's buffer: that buffer is alive from this layer on.
        int64_t offset = 0;
        const Tensor* root = placementRoot(*t, &offset);
        if (root != nullptr && offset >= 0 && t->count >= 0 && offset <= root->count - t->count) {
          auto first = placedFirst_.find(root->name);
          if (first == placedFirst_.end() || layer->index < first->second) placedFirst_[root->name] = layer->index;
          placed_.push_back(t);
          continue;
        }
      }
      int32_t last = lastReader(*t, outputNames, endIndex);
      // A tensor nobody reads is still alive while its producer writes it.
      last = std::max(last, layer->index);
      if (t->count < 0 || t->count > kMaxPlannedBytes / elementBytes_) return false;
      auto it = lifetimes.find(t->name);
      if (it == lifetimes.end()) {
        lifetimes[t->name] = TensorLifetime{elementBytes_ * t->count, layer->index, last};
      } else if (last > it->second.last) {
        it->second.last = last;
      }
    }
  }
  for (const auto& entry : placedFirst_) {
    auto it = lifetimes.find(entry.first);
    if (it != lifetimes.end()) it->second.first = std::min(it->second.first, entry.second);
  }
  return true;
}

void MemoryPlanner::groupBlocks() {
  for (auto it = lifetimes.rbegin(); it != lifetimes.rend(); ++it) {
    const std::string& tensorName = it->first;
    const TensorLifetime& r = it->second;
    bool taken = false;
    for (MemoryBlock& block : blocks) {
      if (block.size != r.bytes) continue;
      if (!disjoint(r.first, r.last, block.first, block.last)) continue;
      block.members[tensorName] = 0;
      block.first = std::min(block.first, r.first);
      block.last = std::max(block.last, r.last);
      taken = true;
      break;
    }
    if (!taken) {
      MemoryBlock block;
      block.first = r.first;
      block.last = r.last;
      block.size = r.bytes;
      block.members[tensorName] = 0;
      blocks.push_back(block);
    }
  }
}

void MemoryPlanner::packBlocks() {
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const MemoryBlock& a, const MemoryBlock& b) { return a.size > b.size; });
  for (MemoryBlock& block : blocks)
    if (!block.members.empty()) block.name = block.members.begin()->first;

  for (size_t j = 0; j < blocks.size(); ++j) {
    MemoryBlock& target = blocks[j];
    if (target.members.empty()) continue;
    const int32_t first = target.first;
    const int32_t last = target.last;
    int32_t newFirst = first, newLast = last;
    int64_t remaining = target.size;
    int64_t offset = 0;
    bool moved = false;
    for (size_t q = j + 1; q < blocks.size(); ++q) {
      MemoryBlock& source = blocks[q];
      if (source.members.empty() || remaining <= 0) continue;
      if (!disjoint(source.first, source.last, first, last)) continue;
      if (remaining < source.size) continue;
      const int64_t at = roundUp64(offset);
      for (const auto& member : source.members) target.members[member.first] = at + member.second;
      offset += roundUp64(source.size);
      remaining -= roundUp64(source.size);
      newFirst = std::min(newFirst, source.first);
      newLast = std::max(newLast, source.last);
      moved = true;
      source = MemoryBlock();
    }
    if (moved) {
      target.first = newFirst;
      target.last = newLast;
    }
  }
}

bool MemoryPlanner::materialise() {
  const bool fp16 = elementBytes_ == 2;
  for (const MemoryBlock& block : blocks) {
    if (block.members.empty()) continue;
    Tensor& owner = net_->activations[block.name];
    char* base = fp16 ? reinterpret_cast<char*>(owner.dataAs<uint16_t>(kFormatNHWC))
                      : reinterpret_cast<char*>(owner.dataAs<float>(kFormatNHWC));
    if (base == nullptr) return false;
    const int type = fp16 ? kFloat16 : kFloat32;
    for (const auto& member : block.members) {
      if (member.first == block.name) continue;
      Tensor& view = net_->activations[member.first];
      view.install(type, base + member.second, true);  // frees an owned buffer first; the owner frees the block
      view.planned = true;
    }
  }
  // Placed tensors last: their roots' buffers are in place now (a root outside the plan, such as a
  // graph output, gets its own).
  const int type = fp16 ? kFloat16 : kFloat32;
  for (Tensor* t : placed_) {
    int64_t offset = 0;
    const Tensor* root = placementRoot(*t, &offset);
    if (root == nullptr) continue;
    Tensor& owner = net_->activations[root->name];
    char* base = static_cast<char*>(owner.ensureSlot(type));
    if (base == nullptr) return false;
    t->install(type, base + offset * elementBytes_, true);
    t->planned = true;
  }
  return true;
}

}  // namespace face_roi
