// setProperty: "mode" selects and applies a template, "configs" sets tuning values from JSON.
#include <cctype>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>

#include "extension/json_document.h"
#include "extension/rhythm_video_filter.h"

namespace pr {
namespace {

struct ConfigMember {
  const char* name;
  float FilterTuning::*field;
  double fallback;  // taken when the member exists but is not a number
  TuningRange range;  // numbers outside it are refused
};

const ConfigMember kConfigMembers[] = {
    {"lock_x_rate", &FilterTuning::lockXRate, 0.5, kLockRateRange},
    {"lock_y_rate", &FilterTuning::lockYRate, 0.35, kLockRateRange},
    {"front_back_scale1", &FilterTuning::frontBackScale1, 1.2, kScaleRange},
    {"front_back_scale2", &FilterTuning::frontBackScale2, 1.5, kScaleRange},
    {"heart_scale1", &FilterTuning::heartScale1, 1.08, kScaleRange},
    {"heart_scale2", &FilterTuning::heartScale2, 1.06, kScaleRange},
};

// Whether the text after a mode's digits would make them part of another number: a fraction ("3.9"),
// an exponent ("1e1") or a hexadecimal prefix ("0x7").
bool continuesAsNumber(const char* rest, bool zero) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (rest[0] == '.') return true;
  if (rest[0] == 'e' || rest[0] == 'E') {
    const char* p = rest + 1;
    if (*p == '+' || *p == '-') ++p;
    return digit(*p);
  }
  return zero && (rest[0] == 'x' || rest[0] == 'X') && std::isxdigit(static_cast<unsigned char>(rest[1]));
}

}  // namespace

int32_t RhythmVideoFilter::setProperty(const char* key, const char* value) {
  if (!value) return -1;
  try {
    std::lock_guard<std::mutex> lock(controls_.lock());
    if (tavri::FilterControl* c = controls_.stored()) {
      std::ostringstream os;
      os << "RhythmVideoFilter:" << " setProperty " << value;
      c->log(1, os.str().c_str());
    }
    if (!key || !*key) return -1;

    if (std::strcmp(key, "mode") == 0) {
      std::istringstream is{std::string(value)};
      is.imbue(std::locale::classic());
      int32_t m = 0;
      is >> m;
      if (is.fail()) return -1;
      if (!is.eof() && continuesAsNumber(value + static_cast<size_t>(is.tellg()), m == 0)) return -1;
      applyMode(m);
      return 0;
    }
    if (std::strcmp(key, "configs") == 0) {
      JsonDocument doc;
      doc.parse(value);
      int32_t rc = 0;
      FilterTuning tuned = tuning();
      for (const ConfigMember& member : kConfigMembers) {
        if (!doc.has(member.name)) continue;
        const double v = doc.getNumber(member.name, member.fallback);
        if (v >= member.range.min && v <= member.range.max) {
          tuned.*member.field = static_cast<float>(v);
          setTuning(tuned);
          continue;
        }
        // A window of no, negative or infinite size would flatten the picture: the old value stays.
        rc = -1;
        if (tavri::FilterControl* c = controls_.stored()) {
          std::ostringstream os;
          os.imbue(std::locale::classic());
          os << "RhythmVideoFilter: configs " << member.name << " refused: " << v << " (keeps "
             << tuned.*member.field << ")";
          c->log(1, os.str().c_str());
        }
      }
      if (doc.has("small_faces")) {
        bool ok = false;
        const bool on = doc.getBool("small_faces", ok);
        if (ok) {
          tuned.smallFaces = on;
          setTuning(tuned);
        } else {
          rc = -1;
          if (tavri::FilterControl* c = controls_.stored())
            c->log(1, "RhythmVideoFilter: configs small_faces refused: not true or false (keeps the old value)");
        }
      }
      doc.release();
      return rc;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace pr
