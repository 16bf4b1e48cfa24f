// Interfaces of the host RTC SDK as this extension uses them.
//
// Host objects are reached through tables of virtual operations; the slot numbers below are part of
// the binary interface and are checked by tests (slots count from 0, a virtual destructor takes two
// slots: complete and deleting). Every object but ExtensionControl is reference counted:
//   slot 0 addRef, slot 1 release (destroys at zero; returns whether the object is still alive),
//   slot 2 hasSingleRef (count is exactly 1).
// A held reference owes one release. Operations that hand out an object return a held reference
// (null when empty).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define TAVRI_SDK_API
#else
#define TAVRI_SDK_API __attribute__((visibility("default")))
#endif

namespace tavri {

// Frame record filled by the host.
//
// | offset | type      | field          | use                                                        |
// |--------|-----------|----------------|------------------------------------------------------------|
// | 0, 8   | int32     | copied0/copied8| copied into descriptions of new buffers                    |
// | 16     | pointer   | data           | one contiguous I420 buffer: Y (w x h, stride w), then U,   |
// |        |           |                | then V (each (w/2) x (h/2), stride w/2)                    |
// | 24     | int32     | allocFlags     | 0 in an allocation request                                 |
// | 96,100 | int32     | width, height  | pixels                                                     |
// | 104    | int32     | rotation       | degrees: 0, 90, 180 or 270                                 |
// | 108    | 4 x int32 | request        | preset to 2, 2, 2, 0 before a frame describes itself;      |
// |        |           |                | copied unchanged into allocation requests                  |
// | 128    | 8 bytes   | copied128      | copied                                                     |
struct VideoFrameDescription {
  int32_t copied0;
  int32_t reserved4;
  int32_t copied8;
  int32_t reserved12;
  uint8_t* data;
#if UINTPTR_MAX == 0xFFFFFFFFu
  uint32_t dataHigh;  // 32-bit targets (the WebAssembly build): the record keeps the 64-bit layout
#endif
  int32_t allocFlags;
  uint8_t reserved28[68];
  int32_t width;
  int32_t height;
  int32_t rotation;
  int32_t request[4];
  int32_t reserved124;
  uint8_t copied128[8];
};

static_assert(sizeof(VideoFrameDescription) == 136, "frame record size");
static_assert(offsetof(VideoFrameDescription, copied0) == 0, "offset 0");
static_assert(offsetof(VideoFrameDescription, copied8) == 8, "offset 8");
static_assert(offsetof(VideoFrameDescription, data) == 16, "offset 16");
static_assert(offsetof(VideoFrameDescription, allocFlags) == 24, "offset 24");
static_assert(offsetof(VideoFrameDescription, width) == 96, "offset 96");
static_assert(offsetof(VideoFrameDescription, height) == 100, "offset 100");
static_assert(offsetof(VideoFrameDescription, rotation) == 104, "offset 104");
static_assert(offsetof(VideoFrameDescription, request) == 108, "offset 108");
static_assert(offsetof(VideoFrameDescription, copied128) == 128, "offset 128");

// Slots 0 to 2 of every reference-counted object.
class RefCountedObject {
 public:
  virtual void addRef() = 0;              // slot 0
  virtual bool release() = 0;             // slot 1
  virtual bool hasSingleRef() const = 0;  // slot 2

 protected:
  ~RefCountedObject() = default;
};

// One picture: input frames and allocated buffers.
class FrameBuffer : public RefCountedObject {
 public:
  virtual ~FrameBuffer() = default;  // slots 3, 4
  // slot 5: fills the description of the current content; data stays valid while a reference is held.
  virtual void describe(VideoFrameDescription* description) = 0;
};

class BufferAllocator : public RefCountedObject {
 public:
  virtual ~BufferAllocator() = default;  // slots 3, 4
  // slot 5: a held reference to a new buffer holding one contiguous I420 picture of the described size.
  // option points to an int32 0 or is null; flag is 1.
  virtual FrameBuffer* allocate(const VideoFrameDescription* description, const int32_t* option,
                                int32_t flag) = 0;
};

// Given to a filter's start.
class FilterControl : public RefCountedObject {
 public:
  virtual ~FilterControl() = default;                            // slots 3, 4
  virtual void reserved5() = 0;                                  // slot 5
  virtual BufferAllocator* getBufferAllocator() = 0;             // slot 6: held reference
  virtual void reserved7() = 0;                                  // slot 7
  virtual void log(int32_t level, const char* text) = 0;         // slot 8
  virtual void reserved9() = 0;                                  // slot 9
  virtual void reportValue(int32_t key, int32_t value) = 0;      // slot 10
};

class ExtensionProvider;

// Process-wide, not reference counted.
class ExtensionControl {
 public:
  virtual void reserved0() = 0;                                                    // slot 0
  virtual void reserved1() = 0;                                                    // slot 1
  virtual void reserved2() = 0;                                                    // slot 2
  virtual void log(int32_t level, const char* text) = 0;                           // slot 3
  virtual void reserved4() = 0;                                                    // slot 4
  // slot 5: providerRef points to a held reference; the host takes its own reference.
  virtual void acceptProvider(const char* name, ExtensionProvider* const* providerRef) = 0;

 protected:
  ~ExtensionControl() = default;
};

// One entry of a provider's filter listing.
struct FilterListEntry {
  int32_t kind;  // always 1
  const char* name;
};

// A video filter as the host drives it.
class VideoFilter : public RefCountedObject {
 public:
  virtual ~VideoFilter() = default;                                       // slots 3, 4
  virtual int32_t query5() = 0;                                           // slot 5
  virtual void operation6() = 0;                                          // slot 6
  virtual int32_t query7() = 0;                                           // slot 7
  virtual int32_t setProperty(const char* key, const char* value) = 0;    // slot 8
  virtual int32_t query9() = 0;                                           // slot 9
  virtual int32_t query10() = 0;                                          // slot 10
  virtual void operation11() = 0;                                         // slot 11
  virtual int32_t query12() = 0;                                          // slot 12
  virtual int32_t query13() = 0;                                          // slot 13
  virtual void query14(int32_t* first, uint8_t* second) = 0;              // slot 14
  virtual int32_t start(FilterControl* const* controlRef) = 0;            // slot 15
  virtual int32_t query16() = 0;                                          // slot 16
  virtual void query17(int32_t* first, int32_t* second) = 0;              // slot 17
  virtual int32_t query18() = 0;                                          // slot 18
  // slot 19: in points to a held frame reference, out to a reference slot receiving the output frame.
  virtual int32_t processFrame(FrameBuffer* const* in, FrameBuffer** out) = 0;
  virtual int32_t query20() = 0;                                          // slot 20
};

// What an extension hands the host.
class ExtensionProvider : public RefCountedObject {
 public:
  virtual ~ExtensionProvider() = default;                                   // slots 3, 4
  virtual void setExtensionControl(ExtensionControl* control) = 0;          // slot 5
  virtual void listFilters(FilterListEntry* entries, int32_t* count) = 0;   // slot 6
  virtual RefCountedObject* factory7() = 0;                                 // slot 7
  virtual VideoFilter* createVideoFilter(const char* name) = 0;             // slot 8
  virtual RefCountedObject* factory9() = 0;                                 // slot 9
  virtual void operation10() = 0;                                           // slot 10
};

}  // namespace tavri

// Functions the host SDK exports.
extern "C" {
typedef void (*TavriProviderEntry)(void);
TAVRI_SDK_API void registerProviderEntry(const char* name, TavriProviderEntry entry);
TAVRI_SDK_API tavri::ExtensionControl* getTavriExtensionControl(void);
TAVRI_SDK_API void declareProviderVersion(const char* name, const int32_t* version);
TAVRI_SDK_API uint64_t vkrn_time_ms(void);
}
