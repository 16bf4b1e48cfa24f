// The extension's provider: names its one filter, "portrait_rhythm", and builds it on request.
#pragma once

#include "tavri/extension_sdk.h"

namespace pr {

extern const char kProviderName[];  // "tavri_video_filters_portrait_rhythm"
extern const char kFilterName[];    // "portrait_rhythm"

class RhythmVideoFilterProvider : public tavri::ExtensionProvider {
 public:
  ~RhythmVideoFilterProvider() override = default;
  void setExtensionControl(tavri::ExtensionControl* c) override;
  void listFilters(tavri::FilterListEntry* entries, int32_t* count) override;
  tavri::RefCountedObject* factory7() override { return nullptr; }
  // A held reference to a new filter when name is exactly "portrait_rhythm", else null.
  tavri::VideoFilter* createVideoFilter(const char* name) override;
  tavri::RefCountedObject* factory9() override { return nullptr; }
  void operation10() override {}

 private:
  tavri::ExtensionControl* control_ = nullptr;
};

// Called by the host after registration: declares the version and hands the host a provider.
void providerEntry();

}  // namespace pr
