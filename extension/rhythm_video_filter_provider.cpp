/*
 * Loading the library registers providerEntry with the host; when it runs, it gives the host a
 * reference-counted provider, which in turn creates filters by name. Both objects start with a
 * count of 0, so addRef() follows each creation.
 */
#include "extension/rhythm_video_filter_provider.h"

#include <cstring>
#include <new>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"

namespace pr {

const char kProviderName[] = "tavri_video_filters_portrait_rhythm";
const char kFilterName[] = "portrait_rhythm";

namespace {
constexpr int32_t kLogLevel = 1;
const int32_t kProviderVersion[3] = {1, 0, 0};

// Registers the provider entry with the host when the library is loaded.
struct Registration {
  Registration() { registerProviderEntry(kProviderName, &providerEntry); }
} gRegistration;
}  // namespace

void RhythmVideoFilterProvider::setExtensionControl(tavri::ExtensionControl* c) {
  // Stored without taking a reference, so nothing here releases it.
  control_ = c;
  if (c) c->log(kLogLevel, "RhythmVideoFilterProvider: sdk setExtensionControl for provider");
}

void RhythmVideoFilterProvider::listFilters(tavri::FilterListEntry* entries, int32_t* count) {
  if (count) *count = 1;
  if (entries) entries[0] = {1, kFilterName};
}

tavri::VideoFilter* RhythmVideoFilterProvider::createVideoFilter(const char* name) try {
  // sizeof counts the closing zero: 16 - 1 = 15 characters.
  if (!name || std::strlen(name) != sizeof kFilterName - 1 || std::strcmp(name, kFilterName) != 0) return nullptr;
  if (control_) control_->log(kLogLevel, "RhythmVideoFilterProvider: createVideoFilter");
  // nothrow covers only this allocation; the filter's constructor allocates too and can still
  // throw, which the catch below turns into null.
  tavri::VideoFilter* filter = new (std::nothrow) RefCounted<RhythmVideoFilter>();
  if (filter) filter->addRef();
  return filter;
} catch (...) {
  return nullptr;  // no exception crosses into the host
}

void providerEntry() {
  tavri::ExtensionControl* control = getTavriExtensionControl();
  declareProviderVersion(kProviderName, kProviderVersion);
  if (!control) return;
  tavri::ExtensionProvider* provider = new (std::nothrow) RefCounted<RhythmVideoFilterProvider>();
  if (!provider) return;
  provider->addRef();
  control->acceptProvider(kProviderName, &provider);
  // Drops the local reference; the provider lives on only if acceptProvider led to another one
  // being taken.
  provider->release();
}

}  // namespace pr
