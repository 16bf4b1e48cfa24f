// setProperty: "mode" selects and applies a template, "configs" sets tuning values from JSON.
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "extension/json_document.h"
#include "extension/rhythm_video_filter.h"

namespace pr {
namespace {

struct ConfigMember {
  const char* name;
  Relaxed<float> RhythmVideoFilter::*field;
  double fallback;  // taken when the member exists but is not a number
};

const ConfigMember kConfigMembers[] = {
    {"lock_x_rate", &RhythmVideoFilter::lockXRate, 0.5},
    {"lock_y_rate", &RhythmVideoFilter::lockYRate, 0.35},
    {"front_back_scale1", &RhythmVideoFilter::frontBackScale1, 1.2},
    {"front_back_scale2", &RhythmVideoFilter::frontBackScale2, 1.5},
    {"heart_scale1", &RhythmVideoFilter::heartScale1, 1.08},
    {"heart_scale2", &RhythmVideoFilter::heartScale2, 1.06},
};

}  // namespace

int32_t RhythmVideoFilter::setProperty(const char* key, const char* value) {
  if (!value) return -1;
  try {
    std::lock_guard<std::mutex> lock(propertyMutex_);
    if (storedControl_) {
      std::ostringstream os;
      os << "RhythmVideoFilter:" << " setProperty " << value;
      storedControl_->log(1, os.str().c_str());
    }
    if (!key || !*key) return -1;

    if (std::strcmp(key, "mode") == 0) {
      std::istringstream is{std::string(value)};
      is.imbue(std::locale::classic());
      int32_t m = 0;
      is >> m;
      if (is.fail()) return -1;
      applyMode(m);
      return 0;
    }
    if (std::strcmp(key, "configs") == 0) {
      JsonDocument doc;
      doc.parse(value);
      for (const ConfigMember& member : kConfigMembers) {
        if (doc.has(member.name))
          (this->*member.field) = static_cast<float>(doc.getNumber(member.name, member.fallback));
      }
      doc.release();
      return 0;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace pr
