// Shared pieces of the fuzz targets: reading an input as a few fields, printing bytes readably
// (printable.h), reporting a disagreement as a crash that libFuzzer records with its input, and
// running an execute operation over lines as the search loop does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "printable.h"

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

// The options among -i, -w and -x that are set, then the lines, for a report.
inline std::string describe_lines(bool ignore_case, bool whole_words, bool whole_lines,
                                  const std::vector<std::string>& lines, bool final_newline) {
  std::string text;
  if (ignore_case) text += " -i";
  if (whole_words) text += " -w";
  if (whole_lines) text += " -x";
  text += ", lines";
  for (const std::string& line : lines) text += " \"" + printable(line) + "\"";
  if (!final_newline) text += " (no final newline)";
  return text;
}

// A disagreement: the message on standard error, then abort, which libFuzzer reports as a crash
// and saves the input for.
[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  std::abort();
}

// The text's lines, without their newlines. An empty last line exists only before a final
// newline, so *final_newline is set for it.
inline std::vector<std::string> split_lines(const std::string& text, bool* final_newline) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t newline = text.find('\n', start);
    lines.push_back(text.substr(start, newline - start));
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
  if (lines.back().empty()) *final_newline = true;
  return lines;
}

// The lines an execute operation selects, called as the search loop calls it: over the rest of
// the text after each selected line. Checks the line starts and ends it reports and the byte
// past the range, which it may borrow.
inline std::vector<bool> selected_lines(char* (*execute)(char*, size_t, char**),
                                        const std::vector<std::string>& lines, bool final_newline,
                                        const std::string& what) {
  std::string text;
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i) {
    starts.push_back(text.size());
    text += lines[i];
    if (i + 1 < lines.size() || final_newline) text += '\n';
  }
  std::unique_ptr<char[]> storage(new char[text.size() + 1]);
  char* const base = storage.get();
  std::memcpy(base, text.data(), text.size());
  char* const lim = base + text.size();
  *lim = '#';
  std::vector<bool> selected(lines.size(), false);
  for (char* p = base; p < lim;) {
    char* line_end = nullptr;
    char* found = execute(p, static_cast<size_t>(lim - p), &line_end);
    if (*lim != '#') fail("byte past the range not restored: " + what);
    // A pattern that matches the empty string may give the range end, which is no line.
    if (found == nullptr || found == lim) break;
    const auto offset = static_cast<size_t>(found - base);
    size_t index = 0;
    while (index + 1 < starts.size() && starts[index + 1] <= offset) ++index;
    char* expected_end = base + starts[index] + lines[index].size();
    if (expected_end < lim) ++expected_end;
    if (found < p || starts[index] != offset || line_end != expected_end) {
      fail("a wrong line start or end: " + what);
    }
    selected[index] = true;
    p = line_end;
  }
  return selected;
}

}  // namespace dorv::fuzz
