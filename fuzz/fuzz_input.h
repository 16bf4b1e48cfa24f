// Reads typed values off the front of a fuzzer input; past its end every value is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  template <class T>
  T take() {
    T v{};
    const size_t k = n_ < sizeof v ? n_ : sizeof v;
    std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }
  // Up to max bytes, stopping after a NUL byte (not included).
  std::string text(size_t max) {
    std::string s;
    while (n_ > 0 && s.size() < max) {
      const char c = static_cast<char>(*p_++);
      --n_;
      if (c == '\0') break;
      s.push_back(c);
    }
    return s;
  }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }
  size_t left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace fuzz
