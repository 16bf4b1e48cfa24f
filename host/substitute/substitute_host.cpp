// Substitute host objects and the SDK's exported functions.
#include "tavri/substitute_host.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>
#include <thread>

namespace tavri {
namespace sim {
namespace {

// Guards the six vectors below. The atomics are read and written without needing it, so a switch
// can be flipped while other threads work.
std::mutex gMutex;
std::vector<std::pair<std::string, TavriProviderEntry>> gEntries;
std::vector<std::pair<std::string, ExtensionProvider*>> gProviders;
std::vector<std::pair<std::string, std::vector<int32_t>>> gVersions;
std::vector<LogLine> gLogs;
std::vector<ReportedValue> gReports;
std::vector<AllocationRequest> gRequests;
std::atomic<bool> gControlAvailable{true};
std::atomic<bool> gEcho{false};
std::atomic<int> gLiveObjects{0};
std::atomic<int> gAllocations{0};
std::atomic<bool> gManualClock{false};
std::atomic<bool> gGuardPages{false};
std::atomic<bool> gRefuse{false};
std::atomic<bool> gRecording{true};
std::atomic<uint64_t> gManualMs{0};
std::atomic<int64_t> gClockStallUs{0};

constexpr int32_t kMaxSide = 16384;

// Echoing does not depend on recording: with recording off, a line can still reach stderr. The
// string is built before the lock is taken to keep the locked part short.
void recordLog(int32_t level, const char* text) {
  if (gEcho.load()) std::fprintf(stderr, "[host log %d] %s\n", level, text ? text : "");
  if (!gRecording.load()) return;
  std::string line = text ? text : "";
  std::lock_guard<std::mutex> lock(gMutex);
  gLogs.push_back({level, std::move(line)});
}

// Reference counting shared by every host object; counts live objects.
template <class Interface>
class Counted : public Interface {
 public:
  Counted() { gLiveObjects.fetch_add(1); }
  ~Counted() override { gLiveObjects.fetch_sub(1); }
  void addRef() override { count_.fetch_add(1); }
  bool release() override {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference. No
    // member may be touched after it, since another thread may then delete the object. The result
    // is true while references remain.
    if (count_.fetch_sub(1) == 1) {
      delete this;
      return false;
    }
    return true;
  }
  // Acquire pairs with the decrement in release: a holder that finds itself alone also sees what
  // former holders wrote before letting go.
  bool hasSingleRef() const override { return count_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int32_t> count_{1};  // created holding one reference
};

// A picture's bytes: exactly the size asked for, on the heap, or (guard pages on) at the end of a
// mapping whose next page is inaccessible, so a write one byte past the picture faults.
class PixelStore {
 public:
  explicit PixelStore(size_t size) : size_(size) {
    if (!gGuardPages.load()) {
      // The parentheses zero the bytes, as an anonymous mapping does, so a new picture starts as
      // zeros in both modes. An empty picture still gets one byte.
      heap_ = new uint8_t[size_ ? size_ : 1]();
      data_ = heap_;
      return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, then adds one for the guard. With 4096-byte pages and a size of
    // 6000, body is 8192, mapped_ is 12288 and data_ starts at offset 2192, so the picture's last
    // byte is at 8191, right below the guard page. The start address is therefore not
    // page-aligned.
    const size_t body = (size_ + page - 1) / page * page;
    mapped_ = body + page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(p);
    mprotect(base_ + body, page, PROT_NONE);
    data_ = base_ + body - size_;
  }
  ~PixelStore() {
    // At most one of heap_ and base_ is set, so the destructor follows the mode the store was
    // created in, whatever the switch says by now.
    delete[] heap_;
    if (base_) munmap(base_, mapped_);
  }
  PixelStore(const PixelStore&) = delete;
  PixelStore& operator=(const PixelStore&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t* heap_ = nullptr;
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
};

class HostFrame final : public Counted<FrameBuffer> {
 public:
  // The copied fields are taken over from the request, so describe later hands them back
  // unchanged. If the pixel store throws, the base destructor still runs and the live object count
  // comes out right.
  HostFrame(const VideoFrameDescription& d, int32_t width, int32_t height, int32_t rotation)
      : width_(width), height_(height), rotation_(rotation),
        pixels_(i420Size(width, height)) {
    copied0_ = d.copied0;
    copied8_ = d.copied8;
    std::memcpy(copied128_, d.copied128, sizeof copied128_);
  }
  // The data pointer stays owned by the frame and is valid only while a reference to it is held.
  void describe(VideoFrameDescription* d) override {
    if (!d) return;
    d->copied0 = copied0_;
    d->copied8 = copied8_;
    std::memcpy(d->copied128, copied128_, sizeof copied128_);
    d->data = pixels_.data();
    d->width = width_;
    d->height = height_;
    d->rotation = rotation_;
  }
  void setWords(int32_t copied0, int32_t copied8, const uint8_t copied128[8]) {
    copied0_ = copied0;
    copied8_ = copied8;
    std::memcpy(copied128_, copied128, sizeof copied128_);
  }
  uint8_t* data() { return pixels_.data(); }
  size_t size() const { return pixels_.size(); }

 private:
  int32_t width_, height_, rotation_;
  int32_t copied0_ = 0, copied8_ = 0;
  uint8_t copied128_[8] = {};
  PixelStore pixels_;
};

bool validSize(int32_t w, int32_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }

class HostAllocator final : public Counted<BufferAllocator> {
 public:
  FrameBuffer* allocate(const VideoFrameDescription* d, const int32_t* option, int32_t flag) override {
    // Recorded before the checks below, so refused requests show up in allocationRequests as well,
    // while gAllocations counts only those that succeeded.
    if (d && gRecording.load()) {
      std::lock_guard<std::mutex> lock(gMutex);
      gRequests.push_back({*d, option != nullptr, option ? *option : 0, flag});
    }
    // A description that already carries a data pointer is refused: the allocator supplies the
    // pixels itself.
    if (!d || !validSize(d->width, d->height) || d->data != nullptr || gRefuse.load()) return nullptr;
    try {
      auto* frame = new HostFrame(*d, d->width, d->height, d->rotation);
      gAllocations.fetch_add(1);
      return frame;
    } catch (...) {
      return nullptr;  // a host reports failure by an empty reference
    }
  }
};

class HostFilterControl final : public Counted<FilterControl> {
 public:
  void reserved5() override {}
  // Each call creates an allocator whose single reference belongs to the caller, who must release
  // it.
  BufferAllocator* getBufferAllocator() override { return new HostAllocator(); }
  void reserved7() override {}
  void log(int32_t level, const char* text) override { recordLog(level, text); }
  void reserved9() override {}
  void reportValue(int32_t key, int32_t value) override {
    if (!gRecording.load()) return;
    std::lock_guard<std::mutex> lock(gMutex);
    gReports.push_back({key, value});
  }
};

class HostExtensionControl final : public ExtensionControl {
 public:
  void reserved0() override {}
  void reserved1() override {}
  void reserved2() override {}
  void log(int32_t level, const char* text) override { recordLog(level, text); }
  void reserved4() override {}
  void acceptProvider(const char* name, ExtensionProvider* const* providerRef) override {
    if (!name || !providerRef || !*providerRef) return;
    ExtensionProvider* provider = *providerRef;
    // This reference belongs to gProviders until releaseAcceptedProviders drops it. The provider
    // is called before the lock is taken, because it may log from setExtensionControl and
    // recordLog locks gMutex, which is not recursive.
    provider->addRef();
    provider->setExtensionControl(this);
    std::lock_guard<std::mutex> lock(gMutex);
    gProviders.emplace_back(name, provider);
  }
};

HostExtensionControl gExtensionControl;

}  // namespace

std::vector<std::string> registeredEntries() {
  std::lock_guard<std::mutex> lock(gMutex);
  std::vector<std::string> names;
  for (auto& e : gEntries) names.push_back(e.first);
  return names;
}

int runProviderEntries() {
  // Works on a copy, since an entry may call back into functions that lock gMutex, such as
  // acceptProvider or declareProviderVersion. Entries registered during the run wait for the next
  // call, and a second call runs the earlier ones again.
  std::vector<TavriProviderEntry> entries;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto& e : gEntries) entries.push_back(e.second);
  }
  for (auto entry : entries) entry();
  return static_cast<int>(entries.size());
}

ExtensionProvider* acceptedProvider(const char* name) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (auto& p : gProviders) {
    if (name && p.first == name) {
      // Taken under the lock, so releaseAcceptedProviders cannot drop the provider in between. The
      // caller owns this reference; with duplicate names the first accepted wins.
      p.second->addRef();
      return p.second;
    }
  }
  return nullptr;
}

void releaseAcceptedProviders() {
  std::vector<std::pair<std::string, ExtensionProvider*>> providers;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // Emptying the list first lets the releases run unlocked, as a provider's destructor may log.
    providers.swap(gProviders);
  }
  for (auto& p : providers) p.second->release();
}

std::vector<std::pair<std::string, std::vector<int32_t>>> declaredVersions() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gVersions;
}

void setExtensionControlAvailable(bool available) { gControlAvailable.store(available); }
ExtensionControl* extensionControl() { return &gExtensionControl; }

std::vector<LogLine> logLines() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLogs;
}

std::vector<ReportedValue> reportedValues() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gReports;
}

// Forgets logs, reports and allocation records only; registered entries, accepted providers and
// declared versions stay.
void clearRecords() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLogs.clear();
  gReports.clear();
  gRequests.clear();
  gAllocations.store(0);
}

void setEchoLogs(bool echo) { gEcho.store(echo); }

FilterControl* createFilterControl() { return new HostFilterControl(); }

FrameBuffer* createFrame(int32_t width, int32_t height, int32_t rotation) {
  if (!validSize(width, height)) return nullptr;
  VideoFrameDescription d{};
  return new HostFrame(d, width, height, rotation);
}

uint8_t* frameData(FrameBuffer* frame) {
  // dynamic_cast yields null both for a null frame and for one that is not a HostFrame.
  auto* f = dynamic_cast<HostFrame*>(frame);
  return f ? f->data() : nullptr;
}

size_t frameSize(FrameBuffer* frame) {
  auto* f = dynamic_cast<HostFrame*>(frame);
  return f ? f->size() : 0;
}

size_t i420Size(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  // Halves are rounded down: 5x3 gives 15 + 2 * (2 * 1) = 19 bytes, and a side of 1 leaves no
  // chroma.
  return w * h + 2 * ((w / 2) * (h / 2));
}

// Affects only pictures created afterwards.
void setGuardPages(bool on) { gGuardPages.store(on); }
void setRefuseAllocations(bool refuse) { gRefuse.store(refuse); }
void setRecording(bool on) { gRecording.store(on); }

int allocationCount() { return gAllocations.load(); }

std::vector<AllocationRequest> allocationRequests() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gRequests;
}

void setFrameWords(FrameBuffer* frame, int32_t copied0, int32_t copied8, const uint8_t copied128[8]) {
  if (auto* f = dynamic_cast<HostFrame*>(frame)) f->setWords(copied0, copied8, copied128);
}
int liveObjects() { return gLiveObjects.load(); }

void setTimeMs(uint64_t ms) {
  // The value is stored before the switch, so a reader that sees the manual clock on also sees
  // this time.
  gManualMs.store(ms);
  gManualClock.store(true);
}

void useMonotonicClock() { gManualClock.store(false); }

void stallNextClockRead(int64_t microseconds) { gClockStallUs.store(microseconds > 0 ? microseconds : 0); }

}  // namespace sim
}  // namespace tavri

using namespace tavri;

extern "C" {

void registerProviderEntry(const char* name, TavriProviderEntry entry) {
  if (!entry) return;
  std::lock_guard<std::mutex> lock(sim::gMutex);
  sim::gEntries.emplace_back(name ? name : "", entry);
}

ExtensionControl* getTavriExtensionControl(void) {
  return sim::gControlAvailable.load() ? &sim::gExtensionControl : nullptr;
}

void declareProviderVersion(const char* name, const int32_t* version) {
  std::vector<int32_t> v;
  // Reads exactly three numbers, so a non-null version must point to at least that many. Null is
  // recorded as an empty list.
  if (version) v.assign(version, version + 3);
  std::lock_guard<std::mutex> lock(sim::gMutex);
  sim::gVersions.emplace_back(name ? name : "", std::move(v));
}

uint64_t vkrn_time_ms(void) {
  // exchange takes the stall and clears it in one step, so a single read sleeps even when threads
  // race. The manual clock is delayed too, though its value does not move.
  if (const int64_t stall = sim::gClockStallUs.exchange(0))
    std::this_thread::sleep_for(std::chrono::microseconds(stall));
  if (sim::gManualClock.load()) return sim::gManualMs.load();
  // The steady clock's zero point is arbitrary, so only differences between readings mean
  // anything.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // extern "C"
