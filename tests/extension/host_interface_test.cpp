// Slot numbers of the host interfaces and the provider's registration at load.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "tavri/substitute_host.h"

namespace {

// Slot of a virtual member function. The Itanium C++ ABI encodes a virtual member pointer as
// 1 + byte offset in the table; its ARM variant keeps the plain offset and flags virtualness in the
// adjustment word instead.
template <class F>
std::ptrdiff_t slotOf(F f) {
  // A pointer to member takes two words, the function word and the this adjustment. The copy below
  // reads just the first, so a layout of another size must stop the build instead of yielding a
  // wrong slot.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t), "member function pointer layout");
  std::ptrdiff_t v = 0;
  std::memcpy(&v, &f, sizeof v);
#if defined(__aarch64__) || defined(__arm__)
  // With 8-byte pointers slot 5 is stored as 40, and 40 / 8 = 5.
  return v / static_cast<std::ptrdiff_t>(sizeof(void*));
#else
  // With 8-byte pointers slot 5 is stored as 41, and (41 - 1) / 8 = 5.
  return (v - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
#endif
}

// Callers built against these interfaces reach a virtual function by its position in the table, so
// adding, removing or reordering one shifts those after it. The numbers here pin the positions; a
// changed declaration order fails this test even though everything still compiles.
TEST(HostInterface, SlotNumbers) {
  using namespace tavri;
  EXPECT_EQ(slotOf(&RefCountedObject::addRef), 0);
  EXPECT_EQ(slotOf(&RefCountedObject::release), 1);
  EXPECT_EQ(slotOf(&RefCountedObject::hasSingleRef), 2);
  EXPECT_EQ(slotOf(&FrameBuffer::describe), 5);
  EXPECT_EQ(slotOf(&BufferAllocator::allocate), 5);
  EXPECT_EQ(slotOf(&FilterControl::getBufferAllocator), 6);
  EXPECT_EQ(slotOf(&FilterControl::log), 8);
  EXPECT_EQ(slotOf(&FilterControl::reportValue), 10);
  EXPECT_EQ(slotOf(&ExtensionControl::log), 3);
  EXPECT_EQ(slotOf(&ExtensionControl::acceptProvider), 5);
  EXPECT_EQ(slotOf(&ExtensionProvider::setExtensionControl), 5);
  EXPECT_EQ(slotOf(&ExtensionProvider::listFilters), 6);
  EXPECT_EQ(slotOf(&ExtensionProvider::factory7), 7);
  EXPECT_EQ(slotOf(&ExtensionProvider::createVideoFilter), 8);
  EXPECT_EQ(slotOf(&ExtensionProvider::operation10), 10);
  EXPECT_EQ(slotOf(&VideoFilter::query5), 5);
  EXPECT_EQ(slotOf(&VideoFilter::setProperty), 8);
  EXPECT_EQ(slotOf(&VideoFilter::query14), 14);
  EXPECT_EQ(slotOf(&VideoFilter::start), 15);
  EXPECT_EQ(slotOf(&VideoFilter::query17), 17);
  EXPECT_EQ(slotOf(&VideoFilter::processFrame), 19);
  EXPECT_EQ(slotOf(&VideoFilter::query20), 20);
}

TEST(HostInterface, FixedFilterSlotValues) {
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  tavri::VideoFilter* f = provider.createVideoFilter("portrait_rhythm");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->query5(), 1);
  EXPECT_EQ(f->query7(), 1);
  EXPECT_EQ(f->query9(), 0);
  EXPECT_EQ(f->query10(), 1);
  EXPECT_EQ(f->query12(), 1);
  EXPECT_EQ(f->query13(), 1);
  EXPECT_EQ(f->query16(), 0);
  EXPECT_EQ(f->query18(), 1);
  EXPECT_EQ(f->query20(), 0);
  // The outputs start at 7, a value neither query is expected to write, so an output left
  // untouched fails the checks.
  int32_t a = 7, b = 7;
  uint8_t c = 7;
  f->query14(&a, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(c, 0);
  f->query17(&a, &b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  // False means the last reference went, so the provider handed over exactly one; f is dangling
  // afterwards.
  EXPECT_FALSE(f->release());
}

}  // namespace
