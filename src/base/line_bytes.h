// Byte and line tests that the searching layers share: the word bytes of -w and of the word
// assertions, the sides a whole-word test looks at, and the start of the line that holds a
// position.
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

// ASCII letters and digits, the word bytes of the word assertions \<, \>, \b (no underscore).
inline constexpr std::array<bool, 256> kLetterDigits = [] {
  std::array<bool, 256> table = kWordBytes;
  table['_'] = false;
  return table;
}();

// The sides of an occurrence on which a whole-word test looks for a word byte, and which bytes
// are word bytes there: -w looks on both sides, the underscore among the word bytes; a pattern
// searched for its words between word assertions looks on the sides the assertions stand on, at
// the letters and digits alone. A line edge never holds a word byte.
struct WordSides {
  bool before = false;
  bool after = false;
  bool underscore = false;

  bool any() const { return before || after; }
  bool is_word(unsigned char c) const { return (underscore ? kWordBytes : kLetterDigits)[c]; }
};

// The start of the line that holds position p, looking back no further than floor (a line
// start): just after the last newline in [floor, p), or floor. Char is char or const char.
template <typename Char>
inline Char* line_start(Char* floor, Char* p) {
  auto* newline = p > floor ? ::memrchr(floor, '\n', static_cast<size_t>(p - floor)) : nullptr;
  return newline != nullptr ? static_cast<Char*>(newline) + 1 : floor;
}

}  // namespace dorv
