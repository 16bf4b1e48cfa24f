// Hand-built model tables laid out like the embedded model: tensor table (two zero slots at the
// end), 128-byte aligned data blocks in table order, node table, string pool; plus the grid list.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/core/tensor.h"
#include "engine/core/model_format.h"

namespace face_roi {
namespace testing_model {

// Queues tensors, nodes and grid names as owned copies, then writes them into one aligned block.
// The add calls touch no table; build() first works out every offset, allocates once, and only
// then turns offsets into pointers. The first build() fixes the model: later calls return the same
// tables, so everything has to be added before it. The tables point into the block and into
// gridNames_, both owned by this object, so they must not be used after it is destroyed.
class TestModel {
 public:
  TestModel() = default;
  // A copy would free the same storage_ twice, and its tables would point into the other object's
  // block.
  TestModel(const TestModel&) = delete;
  TestModel& operator=(const TestModel&) = delete;
  ~TestModel() { alignedFree(storage_); }

  void addFloats(const std::string& name, int n, int h, int w, int c, int format, const std::vector<float>& values) {
    addTensor(name, n, h, w, c, format, kFloat32, values.data(), values.size() * sizeof(float));
  }
  void addInts(const std::string& name, int n, int h, int w, int c, const std::vector<int32_t>& values) {
    addTensor(name, n, h, w, c, 1, kInt32, values.data(), values.size() * sizeof(int32_t));
  }
  // With no bytes to copy, build() never assigns the record's data pointer.
  void addEmpty(const std::string& name, int n, int h, int w, int c) { addTensor(name, n, h, w, c, 1, 0, nullptr, 0); }
  void addNode(const std::string& name, const std::string& type, std::vector<std::string> tensors,
               std::vector<std::string> weights = {}, std::initializer_list<std::pair<int, int32_t>> params = {}) {
    Node node;
    node.name = name;
    node.type = type;
    node.tensors = std::move(tensors);
    node.weights = std::move(weights);
    // Parameters not listed stay 0. An index must lie in 0 to 23, and a repeated index keeps its
    // last value.
    for (const auto& p : params) node.params[p.first] = p.second;
    nodes_.push_back(std::move(node));
  }
  void addGrid(const std::string& name) { grids_.push_back(name); }

  // Lays the tables out in one block; the pointers stay valid for the life of the model.
  const ModelTables& build() {
    if (storage_ != nullptr) return tables_;
    const size_t slots = tensors_.size() + 2;
    size_t offset = slots * sizeof(ModelTensorRecord);
    std::vector<size_t> dataOffsets;
    for (const Tensor_& t : tensors_) {
      // A tensor without data gets an offset too but takes no bytes, so the next tensor may share
      // it.
      offset = roundUp(offset, kModelDataAlignment);
      dataOffsets.push_back(offset);
      offset += t.bytes.size();
    }
    // Tensor data may end at any byte, while node records hold pointers, so their table starts at
    // a multiple of 8: data ending at 132 puts it at 136.
    const size_t nodeOffset = roundUp(offset, 8);
    const size_t stringOffset = nodeOffset + nodes_.size() * sizeof(ModelNodeRecord);
    std::string pool;
    std::vector<size_t> tensorNameAt, gridNameAt;
    std::vector<std::vector<size_t>> nodeNameAt;
    // Returns an offset, not a pointer, because the pool may move as it grows and is copied into
    // the block later. With "ab" at 0 the next string starts at 3. Equal strings are stored
    // separately, so names have to be compared by content.
    auto intern = [&pool](const std::string& s) {
      size_t at = pool.size();
      pool += s;
      pool.push_back('\0');
      return at;
    };
    for (const Tensor_& t : tensors_) tensorNameAt.push_back(intern(t.name));
    for (const Node& n : nodes_) {
      // The order name, type, tensors, weights is what the node loop further down relies on when
      // it reads the offsets back.
      std::vector<size_t> at{intern(n.name), intern(n.type)};
      for (const std::string& s : n.tensors) at.push_back(intern(s));
      for (const std::string& s : n.weights) at.push_back(intern(s));
      nodeNameAt.push_back(at);
    }
    for (const std::string& g : grids_) gridNameAt.push_back(intern(g));
    bytes_ = stringOffset + pool.size();
    storage_ = static_cast<char*>(alignedCalloc(bytes_, kModelDataAlignment, -1));
    char* strings = storage_ + stringOffset;
    std::memcpy(strings, pool.data(), pool.size());

    auto* tensorTable = reinterpret_cast<ModelTensorRecord*>(storage_);
    for (size_t i = 0; i < tensors_.size(); ++i) {
      const Tensor_& t = tensors_[i];
      ModelTensorRecord& r = tensorTable[i];
      r.name = strings + tensorNameAt[i];
      r.n = t.n;
      r.h = t.h;
      r.w = t.w;
      r.c = t.c;
      r.format = t.format;
      r.type = t.type;
      if (!t.bytes.empty()) {
        std::memcpy(storage_ + dataOffsets[i], t.bytes.data(), t.bytes.size());
        r.data = storage_ + dataOffsets[i];
      }
    }
    auto* nodeTable = reinterpret_cast<ModelNodeRecord*>(storage_ + nodeOffset);
    for (size_t j = 0; j < nodes_.size(); ++j) {
      const Node& n = nodes_[j];
      ModelNodeRecord& r = nodeTable[j];
      const std::vector<size_t>& at = nodeNameAt[j];
      r.name = strings + at[0];
      r.type = strings + at[1];
      // The size is that of the record's array, so the params array in Node must be at least as
      // large.
      std::memcpy(r.params, n.params, sizeof r.params);
      size_t k = 2;
      for (size_t i = 0; i < n.tensors.size() && i < 8; ++i) r.tensors[i] = strings + at[k + i];
      // Steps over all tensor names, even those beyond the eight stored, to reach the first
      // weight: with 3 tensors k becomes 5, after name, type and at[2] to at[4].
      k += n.tensors.size();
      for (size_t i = 0; i < n.weights.size() && i < 8; ++i) r.weightNames[i] = strings + at[k + i];
    }
    gridNames_.clear();
    for (size_t at : gridNameAt) gridNames_.push_back(strings + at);

    tables_.tensors = tensorTable;
    tables_.tensorCount = static_cast<int>(tensors_.size());
    tables_.nodes = nodeTable;
    tables_.nodeCount = static_cast<int>(nodes_.size());
    tables_.gridNames = gridNames_.data();
    tables_.gridCount = static_cast<int>(gridNames_.size());
    return tables_;
  }

  const char* storage() const { return storage_; }
  size_t storageBytes() const { return bytes_; }
  // The node record of a built model, for tests that hand one record to a constructor.
  ModelNodeRecord& node(size_t j) { return const_cast<ModelNodeRecord&>(tables_.nodes[j]); }

 private:
  struct Tensor_ {
    std::string name;
    int n, h, w, c, format, type;
    std::vector<char> bytes;
  };
  struct Node {
    std::string name, type;
    int32_t params[24] = {};
    std::vector<std::string> tensors, weights;
  };
  // Integer division drops the remainder: 130 with m = 128 gives 257 / 128 * 128 = 256, while 128
  // stays 128.
  static size_t roundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }
  // The byte count comes from the values passed in and is not compared with n * h * w * c; the
  // caller keeps the two in agreement.
  void addTensor(const std::string& name, int n, int h, int w, int c, int format, int type, const void* data,
                 size_t bytes) {
    Tensor_ t{name, n, h, w, c, format, type, {}};
    t.bytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
    tensors_.push_back(std::move(t));
  }

  std::vector<Tensor_> tensors_;
  std::vector<Node> nodes_;
  std::vector<std::string> grids_;
  std::vector<const char*> gridNames_;
  char* storage_ = nullptr;
  size_t bytes_ = 0;
  ModelTables tables_;
};

}  // namespace testing_model
}  // namespace face_roi
