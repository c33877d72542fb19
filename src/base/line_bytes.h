// Byte and line tests that the searching layers share: the word byte of -w, and the start of the
// line that holds a position.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

namespace dorv {

// ASCII letters, digits and the underscore, the word bytes of -w; no byte of 128 and above. A
// table, so that the test is one load and no branch.
inline constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return table;
}();

inline bool is_word_byte(unsigned char c) {
  return kWordBytes[c];
}

// The start of the line that holds position p, looking back no further than floor (a line
// start): just after the last newline in [floor, p), or floor. Char is char or const char.
template <typename Char>
inline Char* line_start(Char* floor, Char* p) {
  auto* newline = p > floor ? ::memrchr(floor, '\n', static_cast<size_t>(p - floor)) : nullptr;
  return newline != nullptr ? static_cast<Char*>(newline) + 1 : floor;
}

}  // namespace dorv
