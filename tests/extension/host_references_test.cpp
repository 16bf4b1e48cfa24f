// The filter's references on host objects: one on its control, released after every buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "tavri/substitute_host.h"

namespace {

// Host objects that note their destruction in a shared list (those with a name).
using Events = std::vector<std::string>;

// The count starts at 1, which belongs to whoever created the object. release returns true while
// references remain and false once the object has deleted itself. The event list is held by
// reference and must outlive the object.
template <class Interface>
class Noted : public Interface {
 public:
  Noted(Events& events, std::string name) : events_(events), name_(std::move(name)) {}
  void addRef() override { ++count_; }
  bool release() override {
    if (--count_ > 0) return true;
    // The name is a member, so it has to be copied into the list before the delete.
    if (!name_.empty()) events_.push_back(name_);
    delete this;
    return false;
  }
  bool hasSingleRef() const override { return count_ == 1; }
  int count() const { return count_; }

 protected:
  Events& events_;
  std::string name_;

 private:
  int count_ = 1;
};

class NotedBuffer final : public Noted<tavri::FrameBuffer> {
 public:
  NotedBuffer(Events& e, std::string name, const tavri::VideoFrameDescription& d)
      : Noted(e, std::move(name)), d_(d), pixels_(tavri::sim::i420Size(d.width, d.height)) {
    // The copied description still carries the caller's data pointer; it is redirected to this
    // buffer's own pixels, which are never resized, so the pointer holds for the buffer's life.
    d_.data = pixels_.data();
  }
  void describe(tavri::VideoFrameDescription* d) override { *d = d_; }

 private:
  tavri::VideoFrameDescription d_;
  std::vector<uint8_t> pixels_;
};

class NotedAllocator final : public Noted<tavri::BufferAllocator> {
 public:
  // The empty name keeps allocators out of the event list. The counter belongs to the control, so
  // numbering runs on when the control hands out another allocator.
  NotedAllocator(Events& e, int& made) : Noted(e, ""), made_(made) {}
  tavri::FrameBuffer* allocate(const tavri::VideoFrameDescription* d, const int32_t*, int32_t) override {
    return new NotedBuffer(events_, "buffer " + std::to_string(++made_), *d);
  }

 private:
  int& made_;
};

class NotedControl final : public Noted<tavri::FilterControl> {
 public:
  NotedControl(Events& e, std::string name) : Noted(e, std::move(name)) {}
  void reserved5() override {}
  tavri::BufferAllocator* getBufferAllocator() override { return new NotedAllocator(events_, made_); }
  void reserved7() override {}
  void log(int32_t, const char*) override {}
  void reserved9() override {}
  void reportValue(int32_t, int32_t) override {}

 private:
  int made_ = 0;
};

// Both the output reference and the creator's own are dropped, so a frame leaves behind just what
// the filter itself keeps.
int32_t runFrame(tavri::VideoFilter* filter, int w, int h, int rotation) {
  tavri::FrameBuffer* frame = tavri::sim::createFrame(w, h, rotation);
  tavri::FrameBuffer* out = nullptr;
  const int32_t rc = filter->processFrame(&frame, &out);
  if (out) out->release();
  frame->release();
  return rc;
}

TEST(HostReferences, OneReferenceOnTheControlReleasedAfterTheBuffers) {
  Events events;
  auto* control = new NotedControl(events, "control");
  auto* filter = new pr::RefCounted<pr::RhythmVideoFilter>(nullptr);
  filter->addRef();
  tavri::FilterControl* ref = control;
  filter->start(&ref);
  EXPECT_EQ(control->count(), 2) << "start holds one reference";
  filter->start(&ref);
  EXPECT_EQ(control->count(), 2) << "the same control again takes none";
  filter->setProperty("mode", "2");
  ASSERT_EQ(runFrame(filter, 64, 36, 90), 0);  // the scratch picture (a turned frame is read as it is)
  EXPECT_EQ(control->count(), 2);
  control->release();  // the test's reference: the filter's is the last
  // One reference is left, the filter's, so nothing has been destroyed yet.
  EXPECT_TRUE(events.empty());
  filter->release();
  EXPECT_EQ(events, (Events{"buffer 1", "control"})) << "the buffer first, control last";
}

// start only sets the control for later frames; the one in use is swapped when the next frame
// runs. Counts for a go 2, 2, then 1 after the second frame, while b falls back to the test's
// single reference as soon as c replaces it.
TEST(HostReferences, ReplacedControlGoesWithTheNextFrame) {
  Events events;
  auto* a = new NotedControl(events, "a");
  auto* b = new NotedControl(events, "b");
  auto* c = new NotedControl(events, "c");
  auto* filter = new pr::RefCounted<pr::RhythmVideoFilter>(nullptr);
  filter->addRef();
  filter->setProperty("mode", "1");
  tavri::FilterControl* ref = a;
  filter->start(&ref);
  ASSERT_EQ(runFrame(filter, 16, 8, 0), 0);
  ref = b;
  filter->start(&ref);
  EXPECT_EQ(a->count(), 2) << "the frames still hold the control they use";
  ref = c;
  filter->start(&ref);  // b was never used by a frame: released at once
  EXPECT_EQ(events, Events{});
  // Had the filter kept a reference to b, this release would not destroy it and the list would
  // stay empty.
  b->release();
  EXPECT_EQ(events, Events{"b"});
  ASSERT_EQ(runFrame(filter, 16, 8, 0), 0);
  EXPECT_EQ(a->count(), 1);
  EXPECT_EQ(c->count(), 2);
  a->release();
  c->release();
  filter->release();
  // Each control numbers its buffers from 1, so the name does not tell which control made the
  // buffer; the order shows that it goes before c.
  EXPECT_EQ(events, (Events{"b", "a", "buffer 1", "c"}));
}

}  // namespace
