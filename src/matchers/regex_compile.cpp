// Compilation of the basic and extended dialects: the engine gets the pattern as written, the
// automaton gets it wrapped for -w/-x, and the automaton's must-contain strings become the
// literal prefilter. Also owns the state that only these dialects use.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/line_bytes.h"
#include "base/search_options.h"
#include "literal/literal_set.h"
#include "matchers/fixed_strings.h"
#include "matchers/matcher_table.h"
#include "matchers/regex_dialects.h"

namespace dorv {

Dfa matcher_dfa{};
ClassWindow matcher_window{};
ClassWindow matcher_factor{};
int32_t exact_must_count = 0;
zaqregex::EnginePattern engine_pattern{};
zaqregex::EngineRegisters engine_registers{};

namespace {

bool class_window_use = true;

constexpr unsigned long kBasicSyntax = 2822;
constexpr unsigned long kExtendedSyntax = 43292;
constexpr unsigned long kPosixExtendedSyntax = 47900;

// The texts that make the automaton enforce -x and -w around the pattern. The word prefix and
// suffix admit a line edge or one byte that is not a word byte (bytes above 127 included). The
// dialect's alternation and group operators go with them, and the bytes that are operators in it
// (or may be, by where they stand): every other byte but the newline stands for itself.
struct Wrapping {
  const char* line_prefix;
  const char* word_prefix;
  const char* word_suffix;
  const char* line_suffix;
  const char* alternation;
  const char* group_open;
  const char* group_close;
  const char* special;
};

constexpr Wrapping kBasicWrapping = {"^\\(",
                                     "\\(^\\|[^0-9A-Za-z_]\\)\\(",
                                     "\\)\\([^0-9A-Za-z_]\\|$\\)",
                                     "\\)$",
                                     "\\|",
                                     "\\(",
                                     "\\)",
                                     "\\[.*^$"};
constexpr Wrapping kExtendedWrapping = {
    "^(", "(^|[^0-9A-Za-z_])(", ")([^0-9A-Za-z_]|$)", ")$", "|", "(", ")", "\\[.*^$?+|(){}"};

// A must string holding a newline (an escaped newline in the pattern) can never lie within one
// line; as a prefilter it would find occurrences spanning two lines and, when exact, select a line
// the pattern does not match.
bool loadable(const MustString* must) {
  return std::strchr(must->text, '\n') == nullptr;
}

// Adds to the literal set every must string whose exactness is the one asked for.
void add_must_strings(bool exact) {
  for (MustString* must = matcher_dfa.must_list; must != nullptr; must = must->next_node) {
    if ((must->exact_match != 0) != exact) continue;
    if (exact) ++exact_must_count;
    const char* error = literal_set_add(search_literals, must->text, std::strlen(must->text));
    if (error != nullptr) report_fatal(error, 0);
  }
}

// Set by tests: with false, patterns with word assertions are left to the automaton.
bool bracketed_words_use = true;

// A pattern text of alternatives (separated by a newline or the dialect's bar), each one word or
// one group of words separated by the bar, with the same word assertions around every
// alternative: none, \< or \b before, \> or \b after, or both. Words are runs of bytes that
// stand for themselves in the dialect. Beside a word whose byte next to it is a letter or digit,
// \b and \< (\>) alike ask for no letter or digit on that side, or the line edge; beside any
// other byte they never hold or mean another edge, so a text with such a word is not one.
struct WordAlternation {
  std::vector<std::pair<size_t, size_t>> words;  // start and length of each word in the pattern
  WordSides sides;                               // the sides with an assertion
  bool grouped = false;                          // some alternative is a group
};

// Reads pattern as a WordAlternation into *shape; false when it is not one.
bool read_word_alternation(const char* pattern, size_t length, const Wrapping& wrapping,
                           WordAlternation* shape) {
  // The length of text when the pattern holds it at i, else 0.
  auto holds = [=](size_t i, const char* text) -> size_t {
    const size_t n = std::strlen(text);
    return length - i >= n && std::memcmp(pattern + i, text, n) == 0 ? n : 0;
  };
  // The length of a word assertion at i that stands before (or after) a word, else 0.
  auto assertion = [&](size_t i, bool before) -> size_t {
    if (holds(i, "\\b") != 0) return 2;
    return holds(i, before ? "\\<" : "\\>");
  };
  const size_t special_count = std::strlen(wrapping.special);
  auto ordinary = [&](unsigned char c) {
    return c != '\n' && std::memchr(wrapping.special, c, special_count) == nullptr;
  };
  size_t i = 0;
  for (bool first = true;; first = false) {
    const size_t before = assertion(i, true);
    i += before;
    const size_t open = holds(i, wrapping.group_open);
    i += open;
    shape->grouped = shape->grouped || open != 0;
    const size_t first_word = shape->words.size();
    for (;;) {
      const size_t start = i;
      while (i < length && ordinary(static_cast<unsigned char>(pattern[i]))) ++i;
      if (i == start) return false;
      shape->words.emplace_back(start, i - start);
      const size_t bar = open != 0 ? holds(i, wrapping.alternation) : 0;
      if (bar == 0) break;
      i += bar;
    }
    if (open != 0) {
      const size_t close = holds(i, wrapping.group_close);
      if (close == 0) return false;
      i += close;
    }
    const size_t after = assertion(i, false);
    i += after;
    if (first) {
      shape->sides.before = before != 0;
      shape->sides.after = after != 0;
    } else if (shape->sides.before != (before != 0) || shape->sides.after != (after != 0)) {
      return false;
    }
    for (size_t k = first_word; k < shape->words.size(); ++k) {
      const auto [start, word_length] = shape->words[k];
      const auto front = static_cast<unsigned char>(pattern[start]);
      const auto back = static_cast<unsigned char>(pattern[start + word_length - 1]);
      if ((before != 0 && !kLetterDigits[front]) || (after != 0 && !kLetterDigits[back])) {
        return false;
      }
    }
    if (i == length) return true;
    const size_t separator = pattern[i] == '\n' ? 1 : holds(i, wrapping.alternation);
    if (separator == 0) return false;
    i += separator;
  }
}

// A pattern text of words that the fixed-string test selects exactly the lines of, for its words
// as keywords, is searched as fixed strings: the words become the literal set.
//
// Without assertions: words of word bytes alone, not in groups, under -w, -x or -i (without
// them each word is an exact must string already), but not under -w and -x together, where the
// automaton's wrapping asks for less than the fixed-string test. The wrapping puts the whole
// alternation in one group, so the automaton asks for one of the words standing alone (-w) or as
// the whole line (-x). With assertions, neither -w nor -x: the fixed-string search tests the sides
// the assertions stand on with their word notion. Both fold only ASCII letters under -i.
//
// Under -w or -x the automaton's single pass over a long word list beats the fixed-string
// search, which tests every occurrence of a short word inside a longer one: up to 1000 words the
// two run alike, at 3000 the fixed-string search takes 1.7 times as long, at 20 000 nearly four.
constexpr size_t kMostWholeWordsSettled = 1000;
// Between word assertions the fixed-string search of one word or a few takes a quarter to half
// the automaton's time, but with more words that occur on nearly every line and inside other
// words (the corpus's most frequent ones) it takes longer: about as long at 10 words, 1.4 times
// at 30, twice at 100; rarer words keep it ahead at any number.
constexpr size_t kMostBracketedWordsSettled = 8;

bool settled_as_words(const char* pattern, size_t length, const Wrapping& wrapping) {
  const SearchOptions& options = search_options;
  const bool words = options.whole_words != 0;
  const bool lines = options.whole_lines != 0;
  WordAlternation shape;
  if (!read_word_alternation(pattern, length, wrapping, &shape)) return false;
  const bool bracketed = shape.sides.any();
  if (bracketed) {
    if (!bracketed_words_use || words || lines) return false;
  } else {
    if ((words && lines) || !(words || lines || options.ignore_case) || shape.grouped) {
      return false;
    }
    for (const auto& [start, word_length] : shape.words) {
      for (size_t k = start; k < start + word_length; ++k) {
        if (!is_word_byte(static_cast<unsigned char>(pattern[k]))) return false;
      }
    }
  }
  const size_t most = bracketed ? kMostBracketedWordsSettled : kMostWholeWordsSettled;
  if ((words || lines || bracketed) && shape.words.size() > most) return false;
  start_literal_set();
  for (const auto& [start, word_length] : shape.words) {
    const char* error = literal_set_add(search_literals, pattern + start, word_length);
    if (error != nullptr) report_fatal(error, 0);
  }
  const char* error = literal_set_prepare(search_literals);
  if (error != nullptr) report_fatal(error, 0);
  set_fixed_word_sides(bracketed ? shape.sides
                                 : WordSides{.before = words, .after = words, .underscore = true});
  return true;
}

void compile_regex(const char* pattern, size_t length, unsigned long syntax,
                   const Wrapping& wrapping) {
  const SearchOptions& options = search_options;
  count_pattern = nullptr;
  matcher_window = ClassWindow{};
  matcher_factor = ClassWindow{};
  zaqregex::engine_set_syntax(syntax);
  automaton_error_hook = report_pattern_error;
  set_dfa_syntax(syntax, options.ignore_case);

  // Under -i the engine's confirmations ignore case too, so that it never rejects a line the
  // automaton and the literal set accept. Compiling leaves the flag as it is.
  engine_pattern.case_fold = options.ignore_case != 0;
  const char* error = zaqregex::engine_compile(pattern, length, &engine_pattern);
  if (error != nullptr) report_fatal(error, 0);

  // dfa_build prepares the record itself, releasing what an earlier build left in it.
  if (!options.whole_words && !options.whole_lines) {
    dfa_build(pattern, length, &matcher_dfa, 1);
  } else {
    const char* prefix = options.whole_words ? wrapping.word_prefix : wrapping.line_prefix;
    const char* suffix = options.whole_lines ? wrapping.line_suffix : wrapping.word_suffix;
    size_t prefix_length = std::strlen(prefix);
    size_t suffix_length = std::strlen(suffix);
    char* wrapped = static_cast<char*>(alloc_or_exit(length + 50));
    std::memcpy(wrapped, prefix, prefix_length);
    std::memcpy(wrapped + prefix_length, pattern, length);
    std::memcpy(wrapped + prefix_length + length, suffix, suffix_length);
    size_t wrapped_length = prefix_length + length + suffix_length;
    wrapped[wrapped_length] = '\0';
    dfa_build(wrapped, wrapped_length, &matcher_dfa, 1);
    std::free(wrapped);
  }

  if (settled_as_words(pattern, length, wrapping)) {
    execute_pattern = execute_fixed;
    count_pattern = count_fixed;
    return;
  }
  // A pattern that is a sequence of byte classes selects the lines that hold a window of them;
  // the wrappings of -w and -x are not such sequences, and are left to the automaton. Any other
  // pattern may have a required factor of classes that narrows the lines down for the automaton
  // in place of a literal prefilter. Either takes the place of must strings that nearly every
  // line holds.
  const bool window = class_window_use && !options.whole_words && !options.whole_lines &&
                      class_window_compile(&matcher_dfa, &matcher_window) != 0;
  const bool common = class_window_outruns_must_strings(&matcher_dfa) != 0;
  const bool factor = class_window_use && !window && common &&
                      class_window_factor(&matcher_dfa, &matcher_factor) != 0;
  if (!((window || factor) && common)) load_must_strings();
  if (window && search_literals == nullptr) count_pattern = count_window_lines;
  // A line holding an exact must string is selected at once, so when every must string is exact
  // the lines selected are those holding one of them.
  if (search_literals != nullptr && exact_must_count == search_literals->keyword_count) {
    count_pattern = count_literal_lines;
  }
}

}  // namespace

// Every match contains one of the must strings (one per outermost alternative when there are
// several), so a line without any of them cannot match only if all of them are searched for: when
// one cannot be loaded, none is, and the automaton decides alone.
void load_must_strings() {
  if (matcher_dfa.must_list == nullptr) return;
  for (MustString* must = matcher_dfa.must_list; must != nullptr; must = must->next_node) {
    if (!loadable(must)) return;
  }
  start_literal_set();
  add_must_strings(true);
  add_must_strings(false);
  const char* error = literal_set_prepare(search_literals);
  if (error != nullptr) report_fatal(error, 0);
}

void set_class_window_use(bool use) {
  class_window_use = use;
}

void set_bracketed_words_use(bool use) {
  bracketed_words_use = use;
}

void compile_basic(const char* pattern, size_t length) {
  compile_regex(pattern, length, kBasicSyntax, kBasicWrapping);
}

void compile_extended(const char* pattern, size_t length) {
  const char* name = search_options.dialect_name;
  bool posix = name != nullptr && std::strcmp(name, "posix-edorv") == 0;
  compile_regex(pattern, length, posix ? kPosixExtendedSyntax : kExtendedSyntax, kExtendedWrapping);
}

}  // namespace dorv
