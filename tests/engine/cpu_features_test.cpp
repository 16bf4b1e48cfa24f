// Half-precision capability detection against substituted sources.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <cstdio>

#include "engine/core/cpu_features.h"
#include "half_support.h"
#include "platform/system_info.h"

namespace face_roi {
namespace {

// Scripted cpuinfo file and properties; records what the detection touched.
struct FakeSystem {
  // The capability bit starts out set, so a test gets past the first gate unless it clears the bit
  // itself.
  uint64_t hwcap = kHwcapFphp;
  std::map<std::string, std::string> properties;
  std::string file;
  bool fileExists = true;
  bool allocationFails = false;
  // The default hands over a whole test file in one call; a smaller value splits it, so words and
  // lines straddle reads.
  size_t chunk = 1000000;  // largest read the fake returns
  // Per pass (0 measurement, 1 content): read-call numbers that fail with EINTR or with EIO.
  std::vector<int> eintrCalls[2];
  std::vector<int> eioCalls[2];

  // Kept in call order with repeats, so a comparison catches a skipped, doubled or reordered read.
  std::vector<std::string> propertiesRead;
  int opens = 0;
  int closes = 0;
  size_t position = 0;
  // Counts failed calls too, so the retry after an EINTR carries the next number. It restarts at
  // each open.
  int readCall = 0;

  // The lambdas capture this, so the fake must stay alive and in place while the returned sources
  // are in use.
  CpuProbeSources sources() {
    CpuProbeSources s;
    s.hwcap = [this] { return hwcap; };
    s.property = [this](const char* name, char* value) {
      propertiesRead.push_back(name);
      auto it = properties.find(name);
      // A property the test did not set reads as an empty string.
      std::string v = it == properties.end() ? "" : it->second;
      // strncpy leaves no terminator when the value fills the limit, hence the explicit zero in
      // the last byte.
      std::strncpy(value, v.c_str(), pr::kPropertyValueMax - 1);
      value[pr::kPropertyValueMax - 1] = '\0';
    };
    s.cpuinfoPath = "/fake/cpuinfo";
    s.open = [this](const char* path) {
      EXPECT_STREQ(path, "/fake/cpuinfo");
      if (!fileExists) return -1;
      ++opens;
      // Each open rewinds the file and restarts the call numbers, because the detection reads it
      // once to measure and once for content.
      position = 0;
      readCall = 0;
      return 7;
    };
    s.read = [this](int fd, void* buffer, size_t bytes) -> long {
      EXPECT_EQ(fd, 7);
      // The first open gives pass 0 and the second pass 1. The failure lists have two entries, so
      // the fake supports reads in two passes at most.
      const int pass = opens - 1;
      const int call = readCall++;
      for (int c : eintrCalls[pass])
        if (c == call) {
          errno = EINTR;
          return -1;
        }
      for (int c : eioCalls[pass])
        if (c == call) {
          errno = EIO;
          return -1;
        }
      // Limited by the caller's buffer, the chunk and what is left. At the end of the file this
      // gives 0, the usual end-of-file result; position never passes the size, so the subtraction
      // cannot wrap.
      size_t n = std::min({bytes, chunk, file.size() - position});
      std::memcpy(buffer, file.data() + position, n);
      position += n;
      return static_cast<long>(n);
    };
    s.close = [this](int) {
      ++closes;
      return 0;
    };
    // The extra byte keeps a request for 0 bytes from returning null, which malloc permits and
    // which would look like a failed allocation.
    s.allocate = [this](size_t bytes) -> void* { return allocationFails ? nullptr : std::malloc(bytes + 1); };
    return s;
  }
};

// The order counts, since the test compares this list with the recorded reads element by element.
const std::vector<std::string> kAllProperties = {"ro.product.board", "ro.board.platform", "ro.arch", "ro.chipname"};

struct Detected {
  bool fp16;
  std::string printed;
};

// Takes the fake by reference so that its counters can be checked after the call. Standard output
// is captured only around the detection.
Detected detect(FakeSystem& fake) {
  testing::internal::CaptureStdout();
  const bool fp16 = detectFp16Arithmetic(fake.sources());
  return {fp16, testing::internal::GetCapturedStdout()};
}

TEST(CpuFeatures, CapabilityBitClearReadsNothing) {
  FakeSystem fake;
  // Every other bit is set, which shows that the detection tests this one bit and not merely a
  // non-zero word.
  fake.hwcap = ~kHwcapFphp;
  fake.file = "Hardware : something\n";
  Detected d = detect(fake);
  EXPECT_FALSE(d.fp16);
  EXPECT_TRUE(fake.propertiesRead.empty());
  EXPECT_EQ(fake.opens, 0);
  EXPECT_EQ(d.printed, "");
}

TEST(CpuFeatures, PropertiesOverruleWithoutOpeningCpuinfo) {
  struct Case {
    const char* property;
    const char* value;
    bool fp16;
  };
  // A match depends on the property as well as the value: exynos9810 overrules in ro.chipname but
  // not in ro.product.board. Case and length must agree too, so Exynos9810 and exynos98100 change
  // nothing.
  const Case cases[] = {
      {"ro.chipname", "exynos9810", false},        {"ro.chipname", "universal9810", false},
      {"ro.board.platform", "exynos9810", false},  {"ro.product.board", "universal9810", false},
      {"ro.arch", "exynos9810", false},            {"ro.product.board", "exynos9810", true},
      {"ro.chipname", "Exynos9810", true},         {"ro.board.platform", "exynos98100", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + c.value);
    FakeSystem fake;
    fake.properties[c.property] = c.value;
    // Without a Hardware line the file cannot change the outcome, so the properties alone decide
    // it.
    fake.file = "processor\t: 0\n";
    Detected d = detect(fake);
    EXPECT_EQ(d.fp16, c.fp16);
    // Every property is read once the capability bit is set, whatever matched earlier.
    EXPECT_EQ(fake.propertiesRead, kAllProperties);
    // Two opens are the measurement and content passes; an overruling property makes both
    // unnecessary.
    EXPECT_EQ(fake.opens, c.fp16 ? 2 : 0);
  }
}

TEST(CpuFeatures, HardwareLineOfCpuinfo) {
  struct Case {
    const char* file;
    bool fp16;
    const char* printed;
  };
  const Case cases[] = {
      {"processor\t: 0\nHardware\t: Samsung Exynos 9810\nRevision\t: 0000\n", false, "Samsung Exynos 9810\n"},
      {"Hardware : Samsung Exynos9810\n", false, "Samsung Exynos9810\n"},
      {"Hardware:Samsung Exynos 9810\n", true, ""},  // no space after the colon: not examined
      {"Model Hardware x\nHardware : universal9810\n", false, "universal9810\n"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd\n", true, ""},
      {"Hardware\t: Qualcomm Technologies, Inc SM8150\n", true, "Qualcomm Technologies, Inc SM8150\n"},
      {"x\nHardware : universal9810", false, "universal9810\n"},       // value runs to the end of the data
      {"Hardware : universal9810 \n", true, "universal9810 \n"},       // exact comparison
      {"Hardware : a\nHardware : universal9810\n", true, "a\n"},       // only the first line-start match
      {"Hardware without colon\n", true, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeSystem fake;
    fake.file = c.file;
    // The first read of a Hardware line at the start of the file ends after "Hardw", so the passes
    // must join the pieces.
    fake.chunk = 5;  // many small reads
    Detected d = detect(fake);
    EXPECT_EQ(d.fp16, c.fp16);
    EXPECT_EQ(d.printed, c.printed);
    EXPECT_EQ(fake.opens, 2);
    EXPECT_EQ(fake.closes, 2);
  }
}

TEST(CpuFeatures, ReadFailures) {
  // The first line takes 14 bytes and the Hardware value starts at byte 25. That line ends at byte
  // 39 of 50, and the cut-off points below follow from these offsets.
  const std::string exynos = "processor\t: 0\nHardware\t: universal9810\nSerial\t: 0\n";
  {
    SCOPED_TRACE("EINTR is retried in both passes");
    FakeSystem fake;
    fake.file = exynos;
    fake.chunk = 4;
    // Calls 3 and 4 fail in a row, so one retry per read is not enough. Giving up at call 0 would
    // leave no Hardware line and a result of true.
    fake.eintrCalls[0] = {0, 3, 4};
    fake.eintrCalls[1] = {0, 2, 9};
    EXPECT_FALSE(detect(fake).fp16);
  }
  {
    SCOPED_TRACE("an error after some bytes of the content pass keeps what was read");
    FakeSystem fake;
    fake.file = exynos;
    fake.chunk = 20;
    fake.eioCalls[1] = {2};  // 40 bytes read: the whole Hardware line
    Detected d = detect(fake);
    EXPECT_FALSE(d.fp16);
    EXPECT_EQ(d.printed, "universal9810\n");
  }
  {
    SCOPED_TRACE("an error after part of the Hardware value: the truncated value does not match");
    FakeSystem fake;
    fake.file = exynos;
    fake.chunk = 30;
    // Call 0 delivers 30 bytes, 5 of them past the start of the value at byte 25, which leaves
    // "unive".
    fake.eioCalls[1] = {1};
    Detected d = detect(fake);
    EXPECT_TRUE(d.fp16);
    EXPECT_EQ(d.printed, "unive\n");
  }
  {
    SCOPED_TRACE("an error before any byte of the content pass stops");
    FakeSystem fake;
    fake.file = exynos;
    fake.eioCalls[1] = {0};
    Detected d = detect(fake);
    EXPECT_TRUE(d.fp16);
    EXPECT_EQ(d.printed, "");
    // The descriptor is closed in both passes even though the second read nothing.
    EXPECT_EQ(fake.closes, 2);
  }
  {
    SCOPED_TRACE("an error in the measurement ends it with the bytes so far");
    FakeSystem fake;
    fake.file = exynos;
    fake.chunk = 10;
    // Calls 0 and 1 give 20 bytes: 14 for the first line, then only "Hardwa". The content pass has
    // no read error here, yet it does not go beyond the measured size.
    fake.eioCalls[0] = {2};  // measured 20 bytes: the Hardware word is cut off
    Detected d = detect(fake);
    EXPECT_TRUE(d.fp16);
    EXPECT_EQ(d.printed, "");
  }
  {
    SCOPED_TRACE("missing file");
    FakeSystem fake;
    fake.fileExists = false;
    // With no file to consult, the capability bit stands.
    EXPECT_TRUE(detect(fake).fp16);
  }
  {
    SCOPED_TRACE("buffer allocation fails");
    FakeSystem fake;
    fake.file = exynos;
    fake.allocationFails = true;
    Detected d = detect(fake);
    EXPECT_TRUE(d.fp16);
    EXPECT_EQ(d.printed, "cpuinfo buffer could not be allocated\n");
    // The buffer is requested after the measurement, so a failed allocation prevents the second
    // open.
    EXPECT_EQ(fake.opens, 1);
  }
}

#if defined(__aarch64__)
// AT_HWCAP as the kernel (or qemu) hands it to this process, read from /proc/self/auxv without the
// detection's sources; 0 when it cannot be read.
uint64_t hwcapFromAuxv() {
  FILE* f = std::fopen("/proc/self/auxv", "rb");
  if (f == nullptr) return 0;
  // Each record is a pair of 64-bit words, type then value.
  uint64_t entry[2];
  uint64_t hwcap = 0;
  // Type 0 marks the end of the vector; a short read also ends the loop.
  while (std::fread(entry, sizeof entry, 1, f) == 1 && entry[0] != 0)
    if (entry[0] == 16) hwcap = entry[1];  // AT_HWCAP
  std::fclose(f);
  return hwcap;
}
#endif

// The record says what the processor reports: half-precision arithmetic only on arm64 with HWCAP_FPHP
// (no Exynos 9810 here). A test stage that names its processor (PR_EXPECT_FP16, scripts/test.sh) fails
// when the processor is not the one it expects, rather than skipping the half-precision tests.
TEST(CpuFeatures, ProcessRecordMatchesTheProcessor) {
#if defined(__aarch64__)
  // The bit is written out as a number, so a wrong kHwcapFphp would not go unnoticed here.
  const bool expected = (hwcapFromAuxv() & (uint64_t(1) << 9)) != 0;
#else
  const bool expected = false;
#endif
  EXPECT_EQ(cpuCapabilities().fp16Arithmetic, expected);
  // When the variable is unset this check is skipped. A value of "1" demands half precision, and
  // any other value, even an empty one, demands its absence.
  if (const char* stage = std::getenv("PR_EXPECT_FP16")) {
    EXPECT_EQ(expected, std::strcmp(stage, "1") == 0)
        << "this stage expects a processor " << (std::strcmp(stage, "1") == 0 ? "with" : "without")
        << " half-precision arithmetic";
  }
}

TEST(CpuFeatures, TestingOverrideRestores) {
  const bool original = cpuCapabilities().fp16Arithmetic;
  // The override returns the value it replaces, and negating the original makes the test a real
  // change on either kind of processor.
  EXPECT_EQ(overrideFp16ArithmeticForTesting(!original), original);
  EXPECT_EQ(cpuCapabilities().fp16Arithmetic, !original);
  // Puts the original value back, so that later tests in this process see the real capability.
  EXPECT_EQ(overrideFp16ArithmeticForTesting(original), !original);
  EXPECT_EQ(cpuCapabilities().fp16Arithmetic, original);
}

}  // namespace
}  // namespace face_roi
