// Records of the model compiled into the library.
//
// Storage of an embedded model, in this order, with no header, version or count field:
//
//   | tensor table | kModelTensorSlots ModelTensorRecord, the used ones first, the rest zero      |
//   | data blocks  | one per record with data, in table order, each on a 128-byte boundary         |
//   | node table   | one ModelNodeRecord per operation, in execution order                         |
//   | string pool  | NUL-terminated tensor, node and type names                                    |
//
// plus a separate list naming the anchor-grid tensors that the builder re-lays out. The counts and
// table addresses are constants handed to the builder (ModelTables).
#pragma once

#include <cstddef>
#include <cstdint>

namespace face_roi {

// One constant tensor (weights, bias, grid, integer constant). 48 bytes.
struct ModelTensorRecord {
  const char* name;      // NUL-terminated tensor name
  int32_t n, h, w, c;    // dims in n, h, w, c order (weights: O, kH, kW, I)
  int32_t format;        // TensorFormat of the data: 1 for weights and constants, 0 for grids
  int32_t type;          // TensorDataType: 0 float32, 1 float16, 2 8-bit, 3, 4, 5 int32
  const void* data;      // element data, or null
  uint64_t blobOffset;   // byte offset inside an external blob; used when the loader gets a blob base
};

// One operation. 240 bytes.
struct ModelNodeRecord {
  const char* name;              // node name, e.g. "Conv_0"
  const char* type;              // operation type, the registry key, e.g. "Conv"
  int32_t params[24];            // integer parameters; real numbers are stored as float32 bit patterns
  const char* tensors[8];        // inputs then outputs; the list ends at the first null or empty name
  const char* weightNames[8];    // constant tensors; ends at the first null, empty or non-constant name
};

// The layout on 64-bit targets. The tables are C++ initialisers, so a 32-bit target (WebAssembly)
// lays the records out by its own pointer size.
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(ModelTensorRecord) == 48, "ModelTensorRecord is 48 bytes");
static_assert(offsetof(ModelTensorRecord, name) == 0, "layout");
static_assert(offsetof(ModelTensorRecord, n) == 8, "layout");
static_assert(offsetof(ModelTensorRecord, h) == 12, "layout");
static_assert(offsetof(ModelTensorRecord, w) == 16, "layout");
static_assert(offsetof(ModelTensorRecord, c) == 20, "layout");
static_assert(offsetof(ModelTensorRecord, format) == 24, "layout");
static_assert(offsetof(ModelTensorRecord, type) == 28, "layout");
static_assert(offsetof(ModelTensorRecord, data) == 32, "layout");
static_assert(offsetof(ModelTensorRecord, blobOffset) == 40, "layout");
static_assert(alignof(ModelTensorRecord) == 8, "ModelTensorRecord is 8-byte aligned");

static_assert(sizeof(ModelNodeRecord) == 240, "ModelNodeRecord is 240 bytes");
static_assert(offsetof(ModelNodeRecord, name) == 0, "layout");
static_assert(offsetof(ModelNodeRecord, type) == 8, "layout");
static_assert(offsetof(ModelNodeRecord, params) == 16, "layout");
static_assert(offsetof(ModelNodeRecord, tensors) == 112, "layout");
static_assert(offsetof(ModelNodeRecord, weightNames) == 176, "layout");
#endif

// Float parameter slots of a node record (activation alpha/beta, resize scales).
constexpr int kNodeFloatParam0 = 16;
constexpr int kNodeFloatParam1 = 17;

// Storage constants of the embedded portrait model.
constexpr int kModelTensorSlots = 208;       // table slots; the last two stay zero
constexpr int kModelTensorCount = 206;       // records in use
constexpr int kModelNodeCount = 381;         // operations
constexpr int kModelGridCount = 9;           // anchor-grid tensors re-laid out by the builder
constexpr size_t kModelDataAlignment = 128;  // data blocks start on this boundary

// Where the builder finds a model's tables.
struct ModelTables {
  const ModelTensorRecord* tensors = nullptr;
  int tensorCount = 0;
  const ModelNodeRecord* nodes = nullptr;
  int nodeCount = 0;
  const char* const* gridNames = nullptr;  // tensors re-laid out from 3 x H x W x 2 to 1 x H x W x 6
  int gridCount = 0;
};

// Reads the float stored as bit pattern in an integer parameter slot.
float nodeFloatParam(const ModelNodeRecord& node, int slot);

}  // namespace face_roi
