// The fixed-string dialect: compiling the pattern lines into the literal set, and finding the
// first line that holds one of them, honouring -x and -w.
#include "matchers/fixed_strings.h"

#include <cstring>

#include "base/diagnostics.h"
#include "base/line_bytes.h"
#include "base/search_options.h"
#include "literal/literal_set.h"
#include "matchers/matcher_table.h"

namespace dorv {

namespace {

// What the word test found for an occurrence.
enum class WordTest { qualifies, left_side_fails, rejected };

// Set by tests: every rejected occurrence restarts the search one byte later, and the word test
// tries every shorter keyword, with none of the shortcuts below.
bool reference_restarts = false;

// The sides on which an occurrence must have no word byte beside it, and the word notion there:
// -w's, or those of the word assertions of a regular expression searched as its words.
WordSides word_sides{};

// True when the length bytes at p are all word bytes.
bool all_word_bytes(const char* p, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (!word_sides.is_word(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

// Whether the occurrence of length *length at start has no word byte beside it on the sides
// word_sides tests. When it runs on into a word byte, shorter keywords found from start are
// tried, *length taking each one's length. left_side_fails means the byte before start itself is
// a word byte and that side is tested.
//
// Shortcut: when an occurrence at start fails on the right and its own bytes are all word bytes,
// every later candidate fails too: a shorter one, found within this one, ends inside it, before
// one of its word bytes. So the tries of shorter keywords, each a search, are left out.
WordTest whole_word_test(const char* buffer, const char* limit, const char* start, size_t* length) {
  const WordSides sides = word_sides;
  size_t len = *length;
  if (len == 0) return WordTest::rejected;
  const char* t = start;
  LiteralMatch match;
  for (;;) {
    if (t == nullptr) return WordTest::rejected;
    if (sides.before && t > buffer && sides.is_word(static_cast<unsigned char>(t[-1]))) {
      return t == start ? WordTest::left_side_fails : WordTest::rejected;
    }
    if (!sides.after || static_cast<size_t>(limit - t) <= len ||
        !sides.is_word(static_cast<unsigned char>(t[len]))) {
      *length = len;
      return WordTest::qualifies;
    }
    if (!reference_restarts && t == start && all_word_bytes(start, len)) return WordTest::rejected;
    t = literal_set_search(search_literals, start, len - 1, &match);
    if (t != nullptr) len = match.match_length;
    if (len == 0) return WordTest::rejected;
  }
}

// Where the search resumes after the occurrence at beg was rejected; null when no later
// occurrence can qualify.
//
// Under -x an occurrence qualifies only at a line start; at beg, the longest occurrence starting
// there was rejected, so it ends before the line does, and so do the shorter ones: nothing in
// beg's line qualifies, and the search resumes at the next line start. When the side before is
// tested and the byte before beg is a word byte, every occurrence starting from beg + 1 up to
// and including the first non-word byte at or after beg has a word byte before it too, so the
// search resumes just past that byte.
char* resume_after_rejection(char* beg, char* limit, WordTest word_test) {
  if (reference_restarts) return beg + 1;
  if (search_options.whole_lines) {
    void* newline = std::memchr(beg, '\n', static_cast<size_t>(limit - beg));
    return newline != nullptr ? static_cast<char*>(newline) + 1 : nullptr;
  }
  if (word_test == WordTest::left_side_fails) {
    char* p = beg;
    while (p < limit && word_sides.is_word(static_cast<unsigned char>(*p))) ++p;
    return p < limit ? p + 1 : nullptr;
  }
  return beg + 1;
}

// The first occurrence in [buffer, limit) that qualifies under -x or the word sides; its length
// goes to *length. Null when there is none.
char* first_qualifying(char* buffer, char* limit, size_t* length) {
  char* beg = buffer;
  LiteralMatch match;
  for (;;) {
    if (beg > limit) return nullptr;
    const char* found = literal_set_search(search_literals, beg, limit - beg, &match);
    if (found == nullptr) return nullptr;
    beg = buffer + (found - buffer);
    size_t len = match.match_length;
    WordTest word_test = WordTest::qualifies;
    if (search_options.whole_lines) {
      if ((beg == buffer || beg[-1] == '\n') &&
          (static_cast<size_t>(limit - beg) <= len || beg[len] == '\n')) {
        *length = len;
        return beg;
      }
      word_test = WordTest::rejected;
    } else if (word_sides.any()) {
      word_test = whole_word_test(buffer, limit, beg, &len);
    }
    if (word_test == WordTest::qualifies) {
      *length = len;
      return beg;
    }
    beg = resume_after_rejection(beg, limit, word_test);
    if (beg == nullptr) return nullptr;
  }
}

// The first occurrence of any keyword in [buffer, limit), with no -x or -w test.
char* first_occurrence(char* buffer, char* limit, size_t* length) {
  LiteralMatch match;
  const char* found =
      literal_set_search(search_literals, buffer, static_cast<size_t>(limit - buffer), &match);
  if (found == nullptr) return nullptr;
  *length = match.match_length;
  return buffer + (found - buffer);
}

// The position after the line that holds p: past its newline, or limit.
inline char* line_after(char* p, char* limit) {
  void* newline = std::memchr(p, '\n', static_cast<size_t>(limit - p));
  return newline != nullptr ? static_cast<char*>(newline) + 1 : limit;
}

// Counts the lines of [buffer, buffer + size) in which find (first_qualifying or
// first_occurrence) finds an occurrence, searching each time from the end of the last counted
// line, as successive execute calls would. The start of a counted line is never needed, except to
// leave out the empty remainder behind a final newline, where an empty keyword may be found.
// With vector, a set of one keyword, or one with the packed search, is first counted by its
// vector line count (testing the sides that sides names), which decides 64 starts at a time;
// find takes over at the first line start it left undecided.
template <typename Find>
int64_t count_selected_lines(char* buffer, size_t size, Find find, bool vector,
                             const WordSides& sides) {
  char* const limit = buffer + size;
  int64_t count = 0;
  char* p = buffer;
  if (vector) {
    const char* line = buffer;
    count = literal_set_count_lines(search_literals, &line, limit, sides);
    p = buffer + (line - buffer);
  }
  while (p < limit) {
    size_t len = 0;
    char* beg = find(p, limit, &len);
    if (beg == nullptr || (beg == limit && limit[-1] == '\n')) break;
    ++count;
    p = line_after(beg + len, limit);
  }
  return count;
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
  const SearchOptions& options = search_options;
  set_fixed_word_sides(options.whole_words != 0 && options.whole_lines == 0
                           ? WordSides{.before = true, .after = true, .underscore = true}
                           : WordSides{});
  count_pattern = count_fixed;
}

char* execute_fixed(char* buffer, size_t size, char** line_end) {
  char* const limit = buffer + size;
  size_t len = 0;
  char* beg = first_qualifying(buffer, limit, &len);
  if (beg == nullptr) return nullptr;
  *line_end = line_after(beg + len, limit);
  return line_start(buffer, beg);
}

int64_t count_fixed(char* buffer, size_t size) {
  return count_selected_lines(buffer, size, first_qualifying, search_options.whole_lines == 0,
                              word_sides);
}

int64_t count_literal_lines(char* buffer, size_t size) {
  return count_selected_lines(buffer, size, first_occurrence, true, WordSides{});
}

void set_fixed_word_sides(const WordSides& sides) {
  word_sides = sides;
}

void set_fixed_restart_reference(bool reference) {
  reference_restarts = reference;
}

}  // namespace dorv
