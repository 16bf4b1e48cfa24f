// Registration at load, the provider entry, name matching, listing and reference counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "tavri/substitute_host.h"

namespace {

using tavri::sim::logLines;

TEST(Provider, RegisteredAtLoadAndAcceptedByHost) {
  const auto names = tavri::sim::registeredEntries();
  // Nothing in this test registers the name, so finding it shows that registration happened at
  // load.
  ASSERT_NE(std::find(names.begin(), names.end(), "tavri_video_filters_portrait_rhythm"), names.end());

  tavri::sim::clearRecords();
  // Baseline taken before the entries run; the last check compares with it to show that the
  // provider is destroyed once both references are gone.
  const int live = tavri::sim::liveObjects();
  tavri::sim::runProviderEntries();
  const auto versions = tavri::sim::declaredVersions();
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.back().first, "tavri_video_filters_portrait_rhythm");
  EXPECT_EQ(versions.back().second, (std::vector<int32_t>{1, 0, 0}));

  tavri::ExtensionProvider* p = tavri::sim::acceptedProvider("tavri_video_filters_portrait_rhythm");
  ASSERT_NE(p, nullptr);
  // The host holds one reference, this test the other; the entry released its own.
  EXPECT_FALSE(p->hasSingleRef());
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "RhythmVideoFilterProvider: sdk setExtensionControl for provider");
  EXPECT_EQ(lines.back().level, 1);
  // True because the host's reference remains; releaseAcceptedProviders() then drops that one.
  EXPECT_TRUE(p->release());
  tavri::sim::releaseAcceptedProviders();
  EXPECT_EQ(tavri::sim::liveObjects(), live);
}

TEST(Provider, EntryWithoutExtensionControlDeclaresVersionOnly) {
  // Drops a provider accepted earlier, which would otherwise make the null check at the end fail.
  tavri::sim::releaseAcceptedProviders();
  tavri::sim::setExtensionControlAvailable(false);
  const size_t before = tavri::sim::declaredVersions().size();
  pr::providerEntry();
  // Restored right after the call, since the setting belongs to the simulated host and would carry
  // over into later tests.
  tavri::sim::setExtensionControlAvailable(true);
  EXPECT_EQ(tavri::sim::declaredVersions().size(), before + 1);
  EXPECT_EQ(tavri::sim::acceptedProvider("tavri_video_filters_portrait_rhythm"), nullptr);
}

TEST(Provider, CreateVideoFilterMatchesExactName) {
  auto* provider = new pr::RefCounted<pr::RhythmVideoFilterProvider>();
  // A new RefCounted object does not yet count its creator, so the first addRef() makes this test
  // the single owner.
  provider->addRef();
  provider->setExtensionControl(tavri::sim::extensionControl());
  struct Case {
    const char* name;
    bool match;
  } cases[] = {{"portrait_rhythm", true}, {"portrait_rhythmx", false}, {"portrait_rhyth", false},
               {"Portrait_Rhythm", false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    tavri::sim::clearRecords();
    tavri::VideoFilter* f = provider->createVideoFilter(c.name);
    // A null name is replaced before it is printed, as streaming a null char pointer is undefined.
    EXPECT_EQ(f != nullptr, c.match) << (c.name ? c.name : "(null)");
    EXPECT_EQ(logLines().size(), c.match ? 1u : 0u) << (c.name ? c.name : "(null)");
    if (f) {
      EXPECT_EQ(logLines()[0].text, "RhythmVideoFilterProvider: createVideoFilter");
      // The filter arrives with one reference that belongs to the caller, so a single release()
      // destroys it and returns false.
      EXPECT_TRUE(f->hasSingleRef());
      EXPECT_FALSE(f->release());
    }
  }
  tavri::sim::clearRecords();
  // Without a control the provider logs nothing, neither here nor on creation, but it still
  // creates the filter.
  provider->setExtensionControl(nullptr);
  EXPECT_TRUE(logLines().empty());
  tavri::VideoFilter* f = provider->createVideoFilter("portrait_rhythm");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(logLines().empty());
  f->release();
  EXPECT_FALSE(provider->release());
}

TEST(Provider, ListsExactlyOneFilter) {
  // Lives on the stack, so it must not go through addRef() and release(): the last release()
  // destroys the object.
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  // Both entries are prefilled with 9, so the second still holding 9 shows that listFilters()
  // wrote just one.
  tavri::FilterListEntry entries[2] = {{9, "x"}, {9, "y"}};
  int32_t count = 0;
  provider.listFilters(entries, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(entries[0].kind, 1);
  EXPECT_STREQ(entries[0].name, "portrait_rhythm");
  EXPECT_EQ(entries[1].kind, 9);
  EXPECT_EQ(provider.factory7(), nullptr);
  EXPECT_EQ(provider.factory9(), nullptr);
}

// release() returns true while other references keep the object alive and false when it has
// destroyed it; after false the pointer must not be used.
TEST(RefCounted, ReleaseReportsWhetherStillAlive) {
  auto* p = new pr::RefCounted<pr::RhythmVideoFilterProvider>();
  p->addRef();
  EXPECT_TRUE(p->hasSingleRef());
  p->addRef();
  EXPECT_FALSE(p->hasSingleRef());
  EXPECT_TRUE(p->release());   // count 2 -> 1
  EXPECT_FALSE(p->release());  // count 1 -> destroyed
}

}  // namespace
