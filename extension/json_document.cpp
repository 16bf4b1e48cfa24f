/*
 * Wraps a cJSON tree whose lookups go through member(), so an empty document, a failed parse and a
 * root that is not an object read as a missing member.
 */
#include "extension/json_document.h"

#include <cjson/cJSON.h>

namespace pr {

void JsonDocument::parse(const char* text) {
  release();
  if (!text || !*text) return;
  root_ = cJSON_ParseWithOpts(text, nullptr, true);  // text after the value does not parse
  ownsRoot_ = true;
}

const cJSON* JsonDocument::member(const char* name) const {
  if (!name || !*name || !root_ || !cJSON_IsObject(root_)) return nullptr;
  return cJSON_GetObjectItem(root_, name);
}

bool JsonDocument::has(const char* name) const { return member(name) != nullptr; }

double JsonDocument::getNumber(const char* name, double fallback) const {
  const cJSON* item = member(name);
  // A string such as "0.5" is no number and gives fallback.
  return item && cJSON_IsNumber(item) ? item->valuedouble : fallback;
}

bool JsonDocument::getBool(const char* name, bool& ok) const {
  const cJSON* item = member(name);
  ok = item && cJSON_IsBool(item);
  return ok && cJSON_IsTrue(item);
}

void JsonDocument::release() {
  if (root_ && ownsRoot_) cJSON_Delete(root_);
  // Cleared so that the destructor, running after an explicit release(), does not delete the tree
  // twice.
  root_ = nullptr;
}

}  // namespace pr
