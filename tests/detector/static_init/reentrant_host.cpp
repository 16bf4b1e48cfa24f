// A host that calls the provider entry as soon as the library registers it, and creates the filter
// from inside that call: during the library's static initialisation, before main. Linked with the
// library's objects in one order or the other, so either initialiser may come first. The filter's
// detector must still get the complete network: the same layer registry and the same layers as a
// network built once everything is initialised.
//
// Only function-local statics and constant-initialised plain data here: this file's own dynamic
// initialisers may not have run when the library calls in.
#include <cstdio>
#include <cstring>

#include "detector/portrait_detector.h"
#include "engine/backend/layer_registry.h"
#include "engine/core/net.h"
#include "engine/core/run_env.h"
#include "tavri/extension_sdk.h"
#include "engine/backend/arm_run_env.h"
#include "engine/model/embedded_network.h"

namespace {

struct Record {
  int entries;
  tavri::ExtensionProvider* provider;
  tavri::VideoFilter* filter;
  size_t registrySize;
  size_t layerCount;
  face_roi::Net* network;
};
Record gRecord;  // zero-initialised before any code runs

class Control : public tavri::ExtensionControl {
 public:
  void reserved0() override {}
  void reserved1() override {}
  void reserved2() override {}
  void log(int32_t, const char*) override {}
  void reserved4() override {}
  void acceptProvider(const char*, tavri::ExtensionProvider* const* providerRef) override {
    if (providerRef == nullptr || *providerRef == nullptr) return;
    gRecord.provider = *providerRef;
    gRecord.provider->addRef();
    gRecord.filter = gRecord.provider->createVideoFilter("portrait_rhythm");
    gRecord.registrySize = face_roi::LayerRegistry::get(face_roi::arm::RunEnv::kKind).size();
    gRecord.network = pr::sharedPortraitNetwork();
    gRecord.layerCount = gRecord.network ? gRecord.network->layers.size() : 0;
  }
};

Control& control() {
  static Control c;
  return c;
}

}  // namespace

extern "C" {
void registerProviderEntry(const char*, TavriProviderEntry entry) {
  if (entry == nullptr) return;
  ++gRecord.entries;
  entry();
}
tavri::ExtensionControl* getTavriExtensionControl(void) { return &control(); }
void declareProviderVersion(const char*, const int32_t*) {}
uint64_t vkrn_time_ms(void) { return 0; }
}

int main() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what);
      ++failures;
    }
  };
  check(gRecord.entries == 1, "the provider entry was registered once, at load");
  check(gRecord.filter != nullptr, "the filter was created from inside the registration");
  const size_t registry = face_roi::LayerRegistry::get(face_roi::arm::RunEnv::kKind).size();
  check(registry > 0 && gRecord.registrySize == registry, "the layer registry was complete at creation");
  face_roi::Net* fresh = face_roi::buildNetwork();
  check(gRecord.network == pr::sharedPortraitNetwork(), "one shared network");
  check(fresh != nullptr && gRecord.layerCount == fresh->layers.size(), "the shared network has every layer");
  std::printf("registry %zu/%zu, layers %zu/%zu\n", gRecord.registrySize, registry, gRecord.layerCount,
              fresh ? fresh->layers.size() : 0);
  delete fresh;
  if (gRecord.filter) gRecord.filter->release();
  if (gRecord.provider) gRecord.provider->release();
  return failures == 0 ? 0 : 1;
}
