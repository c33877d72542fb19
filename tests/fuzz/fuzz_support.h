// Shared pieces of the fuzz targets: reading an input as a few fields, printing bytes readably,
// and reporting a disagreement as a crash that libFuzzer records with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dorv::fuzz {

// Takes fields off the front of a fuzz input; past the end every field is empty or zero, so any
// input, however short, is a valid one.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }

  // The next length bytes, or as many as are left.
  std::string bytes(size_t length) {
    const size_t left = size_ - position_;
    if (length > left) length = left;
    std::string text(reinterpret_cast<const char*>(data_ + position_), length);
    position_ += length;
    return text;
  }

  // Everything not read yet, at most limit bytes of it.
  std::string rest(size_t limit) { return bytes(limit); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// The text with every byte outside printable ASCII (newline included) as \xHH, and backslashes
// and quotes escaped, so a report can be pasted into a C string.
inline std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c >= 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      if (c == '\\' || c == '"') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A disagreement: the message on standard error, then abort, which libFuzzer reports as a crash
// and saves the input for.
[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  std::abort();
}

}  // namespace dorv::fuzz
