// The fixed-string dialect: compiling the pattern lines into the literal set, and finding the
// first line that holds one of them, honouring -x and -w.
#include "matchers/fixed_strings.h"

#include <cstring>

#include "front/diagnostics.h"
#include "front/search_options.h"
#include "literal/literal_set.h"
#include "matchers/matcher_table.h"

namespace dorv {

namespace {

// ASCII letters, digits and the underscore; no byte of 128 and above.
inline bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the occurrence of length *length at start stands as a whole word. When it runs on into
// a word byte, shorter keywords found from start are tried, *length taking each one's length.
bool is_whole_word(const char* buffer, const char* limit, const char* start, size_t* length) {
  size_t len = *length;
  if (len == 0) return false;
  const char* t = start;
  LiteralMatch match;
  for (;;) {
    if (t == nullptr) return false;
    if (t > buffer && is_word_byte(static_cast<unsigned char>(t[-1]))) return false;
    if (static_cast<size_t>(limit - t) <= len ||
        !is_word_byte(static_cast<unsigned char>(t[len]))) {
      *length = len;
      return true;
    }
    t = literal_set_search(search_literals, start, len - 1, &match);
    if (t != nullptr) len = match.match_length;
    if (len == 0) return false;
  }
}

}  // namespace

void compile_fixed(const char* pattern, size_t length) {
  start_literal_set();
  const char* end_of_text = pattern + length;
  const char* beg = pattern;
  do {
    const char* end = end_of_text;
    if (beg < end_of_text) {
      if (const void* newline = std::memchr(beg, '\n', end_of_text - beg)) {
        end = static_cast<const char*>(newline);
      }
    }
    if (const char* error = literal_set_add(search_literals, beg, end - beg)) {
      report_fatal(error, 0);
    }
    if (end < end_of_text) ++end;
    beg = end;
  } while (beg < end_of_text);
  if (const char* error = literal_set_prepare(search_literals)) report_fatal(error, 0);
}

char* execute_fixed(char* buffer, size_t size, char** line_end) {
  char* const limit = buffer + size;
  char* beg = buffer;
  size_t len = 0;
  LiteralMatch match;
  for (;;) {
    if (beg > limit) return nullptr;
    const char* found = literal_set_search(search_literals, beg, limit - beg, &match);
    if (found == nullptr) return nullptr;
    beg = buffer + (found - buffer);
    len = match.match_length;
    bool qualifies;
    if (search_options.whole_lines) {
      qualifies = (beg == buffer || beg[-1] == '\n') &&
                  (static_cast<size_t>(limit - beg) <= len || beg[len] == '\n');
    } else if (search_options.whole_words) {
      qualifies = is_whole_word(buffer, limit, beg, &len);
    } else {
      qualifies = true;
    }
    if (qualifies) break;
    ++beg;
  }
  char* newline = static_cast<char*>(std::memchr(beg + len, '\n', limit - (beg + len)));
  *line_end = newline != nullptr ? newline + 1 : limit;
  if (beg > buffer) {
    char* previous = static_cast<char*>(memrchr(buffer, '\n', beg - buffer));
    beg = previous != nullptr ? previous + 1 : buffer;
  }
  return beg;
}

}  // namespace dorv
