// The embedded network's memory: once a run has gone through, runs allocate nothing; memory running
// out anywhere in a first run fails that run (no rows) and never gives rows other than a full run's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/backend/layer_registry.h"
#include "engine/core/net.h"
#include "engine/core/workspace.h"
#include "engine/model/embedded_model.h"
#include "extension/counting_allocator.h"
#include "half_support.h"
#include "engine/model/embedded_network.h"

namespace face_roi {
namespace {

// The floats compared for each run: 16128, or 64512 bytes.
constexpr size_t kRowCount = 1008 * 16;

// Repeatable bytes that differ by seed: byte 1 is 37 for seed 0 and 38 for seed 1. The i / 384
// term shifts each row of 128 * 3 bytes by 11, so byte 384 is 139 for seed 0.
std::vector<uint8_t> picture(int seed) {
  std::vector<uint8_t> px(128 * 128 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * (37 + seed) + (i / 384) * 11) & 0xff);
  return px;
}

// The layers must be registered before the build looks them up. The capture is closed before
// returning because googletest allows only one stdout capture at a time and callers open their
// own.
std::unique_ptr<Net> quietBuild() {
  registerArmLayers();
  testing::internal::CaptureStdout();
  std::unique_ptr<Net> net(buildNetwork());
  testing::internal::GetCapturedStdout();
  return net;
}

bool tablesPresent() { return embeddedModelTables().nodeCount > 0; }

TEST(NetMemory, RunsAfterTheFirstAllocateNothing) {
  if (!tablesPresent()) GTEST_SKIP() << "no model tables in this build";
  if (!prtest::countsCAllocations()) std::printf("(this build counts operator new only)\n");
  for (bool fp16 : runnableHalfModes()) {
    SCOPED_TRACE(fp16 ? "fp16" : "fp32");
    // Set before the build, since the network takes its precision when it is built; restored at
    // the end of each pass.
    Fp16Override force(fp16);
    std::unique_ptr<Net> net = quietBuild();
    const std::vector<uint8_t> first = picture(0), second = picture(1);
    float* rows = nullptr;
    // This run also does the one-time preparation and lets the workspace grow, so it stays outside
    // the count.
    ASSERT_EQ(net->runImage(first.data(), &rows), 0);
    EXPECT_GT(net->workspace.capacity(), 0u) << "kernel scratch above the in-object size comes from the workspace";
    // A first argument of 0 counts allocations without making one fail.
    prtest::CountAllocations counting(0, prtest::Counted::kAll);
    // The pictures alternate (second, first, second), so each run gets input different from the
    // run before.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(net->runImage(i % 2 ? first.data() : second.data(), &rows), 0);
    EXPECT_EQ(counting.count(), 0);
  }
}

TEST(NetMemory, ExhaustionInTheFirstRunFailsIt) {
  if (!tablesPresent()) GTEST_SKIP() << "no model tables in this build";
  const std::vector<uint8_t> px = picture(2);
  std::unique_ptr<Net> full = quietBuild();
  float* rows = nullptr;
  ASSERT_EQ(full->runImage(px.data(), &rows), 0);
  // Copied out because rows is overwritten by the later runs.
  const std::vector<float> want(rows, rows + kRowCount);

  int64_t allocations = 0;
  {
    // A new network is needed, as only a first run allocates. It is built before counting starts,
    // so the build's own allocations are left out.
    std::unique_ptr<Net> net = quietBuild();
    prtest::CountAllocations counting(0, prtest::Counted::kAll);
    ASSERT_EQ(net->runImage(px.data(), &rows), 0);
    allocations = counting.count();
  }
  ASSERT_GT(allocations, 0);
  // Under an emulator every seventh allocation fails, natively each one in turn.
  const int64_t step = PR_CROSSCOMPILING ? 7 : 1;
  int failedRuns = 0;
  for (int64_t failAt = 1; failAt <= allocations; failAt += step) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(allocations) + " fails");
    std::unique_ptr<Net> net = quietBuild();
    int rc;
    // A non-null marker that is never dereferenced; it lets the check below prove that a failed
    // run clears the pointer.
    rows = reinterpret_cast<float*>(&failAt);
    bool reached;
    // Opened before the counter and closed after it, so the capture's own allocations are neither
    // counted nor made to fail.
    testing::internal::CaptureStdout();  // the plan-failure banner
    {
      prtest::CountAllocations counting(failAt, prtest::Counted::kAll);
      rc = net->runImage(px.data(), &rows);
      // Read while the counter is alive. It tells whether the chosen allocation was reached at
      // all; without that the pass would prove nothing.
      reached = counting.failed();
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reached);
    if (rc != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(rows, nullptr);
      ++failedRuns;
      continue;
    }
    // The run coped with the lost allocation, so its rows must match the full run bit for bit,
    // with no tolerance.
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(std::memcmp(rows, want.data(), kRowCount * sizeof(float)), 0) << "rows of a run that lost memory";
  }
  // Keeps the test from passing when every loss is absorbed and the failure path is never taken.
  EXPECT_GT(failedRuns, 0);
}

// Memory running out while the network is built fails the build (null or std::bad_alloc); a network
// that is built anyway runs as one built with all its memory (no constant left in its stored layout).
TEST(NetMemory, ExhaustionWhileBuildingFailsTheBuild) {
  if (!tablesPresent()) GTEST_SKIP() << "no model tables in this build";
  const std::vector<uint8_t> px = picture(3);
  std::unique_ptr<Net> full = quietBuild();
  float* rows = nullptr;
  ASSERT_EQ(full->runImage(px.data(), &rows), 0);
  const std::vector<float> want(rows, rows + kRowCount);
  int64_t allocations = 0;
  {
    testing::internal::CaptureStdout();
    prtest::CountAllocations counting(0, prtest::Counted::kAll);
    // buildNetwork is called directly so that layer registration, already done by quietBuild
    // above, is not counted.
    std::unique_ptr<Net> net(buildNetwork());
    allocations = counting.count();
    testing::internal::GetCapturedStdout();
  }
  ASSERT_GT(allocations, 0);
  const int64_t step = PR_CROSSCOMPILING ? 61 : 1;
  for (int64_t failAt = 1; failAt <= allocations; failAt += step) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(allocations) + " fails");
    std::unique_ptr<Net> net;
    testing::internal::CaptureStdout();
    {
      prtest::CountAllocations counting(failAt, prtest::Counted::kAll);
      try {
        // If the build throws, reset is never entered and net stays null, so both ways of failing
        // meet in the check below.
        net.reset(buildNetwork());
      } catch (const std::bad_alloc&) {
      }
    }
    testing::internal::GetCapturedStdout();
    if (!net) continue;
    // Memory is plentiful again here, so a failure or different rows can only stem from damage
    // left by the build.
    ASSERT_EQ(net->runImage(px.data(), &rows), 0);
    ASSERT_EQ(std::memcmp(rows, want.data(), kRowCount * sizeof(float)), 0) << "rows of a network built short of memory";
  }
}

// Pieces come back in stack order; what did not fit is served from the heap until grow().
TEST(NetMemory, WorkspaceGrowsToTheLargestDemand) {
  Workspace ws;
  {
    ScopedWorkspace scope(&ws);
    // Destroyed in reverse order, b before a, which gives the stack order the workspace relies on.
    ScratchBuffer<float> a(100), b(1000);
    ASSERT_NE(a.get(), nullptr);
    ASSERT_NE(b.get(), nullptr);
    // Still zero: both pieces came from the heap, and their demand is only recorded for grow().
    EXPECT_EQ(ws.capacity(), 0u);
    a.get()[99] = 1.0f;
    b.get()[999] = 2.0f;
  }
  // Called once both pieces are back; the capacity must then hold at least 1100 floats, 4400
  // bytes.
  EXPECT_TRUE(ws.grow());
  const size_t capacity = ws.capacity();
  EXPECT_GE(capacity, (100 + 1000) * sizeof(float));
  prtest::CountAllocations counting(0, prtest::Counted::kAll);
  {
    ScopedWorkspace scope(&ws);
    ScratchBuffer<float> a(100);
    ScratchBuffer<float> b(1000);
    EXPECT_EQ(a.get()[99], 0.0f) << "pieces are zeroed";
    EXPECT_EQ(b.get()[999], 0.0f);
    // b has to start at least 400 bytes after a, so the two pieces cannot overlap.
    EXPECT_GE(reinterpret_cast<char*>(b.get()), reinterpret_cast<char*>(a.get()) + 100 * sizeof(float));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % 64, 0u);
  }
  EXPECT_EQ(counting.count(), 0);
  // The same demand fits already, so growing again leaves the capacity alone.
  EXPECT_TRUE(ws.grow());
  EXPECT_EQ(ws.capacity(), capacity);
}

}  // namespace
}  // namespace face_roi
