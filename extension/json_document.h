// JsonDocument: owner of a parsed JSON tree with case-insensitive member lookup.
#pragma once

struct cJSON;

namespace pr {

class JsonDocument {
 public:
  JsonDocument() = default;
  ~JsonDocument() { release(); }
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // An empty or null text leaves the document empty; text that does not parse (also a value followed by
  // more than white space) gives an empty root.
  void parse(const char* text);
  // Whether the root object has a member of this name (letter case ignored). False for a null or empty
  // name, an empty document or a root that is not an object.
  bool has(const char* name) const;
  // The member's value when it exists and is a number, else fallback.
  double getNumber(const char* name, double fallback) const;
  // The member's value when it exists and is true or false; false with ok unset otherwise.
  bool getBool(const char* name, bool& ok) const;
  // Deletes the tree when owned; the document is empty afterwards.
  void release();

 private:
  const cJSON* member(const char* name) const;

  cJSON* root_ = nullptr;
  bool ownsRoot_ = true;
};

}  // namespace pr
