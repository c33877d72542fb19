// Test reports: a byte string written so that it can be pasted into a C string.
#pragma once

#include <cstdio>
#include <string>

namespace dorv {

// The text with every byte outside printable ASCII (newline included) as \xHH, and backslashes
// and quotes escaped.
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

}  // namespace dorv
