// Compilation of the basic and extended dialects: the engine gets the pattern as written, the
// automaton gets it wrapped for -w/-x, and the automaton's must-contain strings become the
// literal prefilter. Also owns the state that only these dialects use.
#include <cstdlib>
#include <cstring>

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
// dialect's alternation operator goes with them.
struct Wrapping {
  const char* line_prefix;
  const char* word_prefix;
  const char* word_suffix;
  const char* line_suffix;
  const char* alternation;
};

constexpr Wrapping kBasicWrapping = {"^\\(", "\\(^\\|[^0-9A-Za-z_]\\)\\(",
                                     "\\)\\([^0-9A-Za-z_]\\|$\\)", "\\)$", "\\|"};
constexpr Wrapping kExtendedWrapping = {"^(", "(^|[^0-9A-Za-z_])(", ")([^0-9A-Za-z_]|$)", ")$",
                                        "|"};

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

// A pattern text of words (word bytes alone, no byte of either dialect's syntax among them)
// separated by alternation (a newline, | in the extended dialects, \| in the basic one), none of
// them empty, selects exactly the lines the fixed-string test selects for its words as keywords,
// except under -w and -x together, where the automaton's wrapping asks for less than the
// fixed-string test. The wrapping puts the whole alternation in one group, so the automaton asks
// for one of the words standing alone (-w) or as the whole line (-x). Both fold only ASCII
// letters under -i. Under -w, -x or -i the fixed-string search settles every occurrence without
// the automaton (without them each word is an exact must string already); when it applies, the
// words become the literal set.
// Under -w or -x the automaton's single pass over a long word list beats the fixed-string
// search, which tests every occurrence of a short word inside a longer one: up to 1000 words the
// two run alike, at 3000 the fixed-string search takes 1.7 times as long, at 20 000 nearly four.
constexpr size_t kMostWholeWordsSettled = 1000;

bool settled_as_word(const char* pattern, size_t length, const Wrapping& wrapping) {
  const SearchOptions& options = search_options;
  const bool words = options.whole_words != 0;
  const bool lines = options.whole_lines != 0;
  if ((words && lines) || !(words || lines || options.ignore_case)) return false;
  // The length of the alternation operator at i, or 0 when there is none.
  const size_t bar_length = std::strlen(wrapping.alternation);
  auto separator = [=](size_t i) -> size_t {
    if (pattern[i] == '\n') return 1;
    const bool bar =
        length - i >= bar_length && std::memcmp(pattern + i, wrapping.alternation, bar_length) == 0;
    return bar ? bar_length : 0;
  };
  size_t word_length = 0;
  size_t word_count = 1;
  for (size_t i = 0; i < length;) {
    if (const size_t skip = separator(i)) {
      if (word_length == 0) return false;
      word_length = 0;
      ++word_count;
      i += skip;
      continue;
    }
    if (!is_word_byte(static_cast<unsigned char>(pattern[i]))) return false;
    ++word_length;
    ++i;
  }
  if (word_length == 0 || ((words || lines) && word_count > kMostWholeWordsSettled)) return false;
  start_literal_set();
  size_t word = 0;
  for (size_t i = 0; i <= length; ++i) {
    const size_t skip = i < length ? separator(i) : 1;
    if (skip == 0) continue;
    const char* error = literal_set_add(search_literals, pattern + word, i - word);
    if (error != nullptr) report_fatal(error, 0);
    i += skip - 1;
    word = i + 1;
  }
  const char* error = literal_set_prepare(search_literals);
  if (error != nullptr) report_fatal(error, 0);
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

  if (settled_as_word(pattern, length, wrapping)) {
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

void compile_basic(const char* pattern, size_t length) {
  compile_regex(pattern, length, kBasicSyntax, kBasicWrapping);
}

void compile_extended(const char* pattern, size_t length) {
  const char* name = search_options.dialect_name;
  bool posix = name != nullptr && std::strcmp(name, "posix-edorv") == 0;
  compile_regex(pattern, length, posix ? kPosixExtendedSyntax : kExtendedSyntax, kExtendedWrapping);
}

}  // namespace dorv
