// Fuzz target: a pattern compiled under one syntax word with some of -i, -w and -x, and matched
// against a few lines. The automaton alone, execute_regex with and without the literal prefilter
// (and without the class window, for a pattern that is one or has a required factor), the
// fixed-string search for a pattern of words searched so, and execute_regex on the engine's path
// (the pattern behind an empty back-reference) must all select the lines that the engine selects
// with the pattern wrapped as the automaton gets it. Patterns with back-references of their own
// have no such reference: for them the prefilter must not change the answer, and without -w the
// engine on the line decides. Caps on the pattern, its counted repetitions and the text keep
// every unit short.
#include <cstring>
#include <memory>
#include <vector>

#include "base/search_options.h"
#include "fuzz_support.h"
#include "literal/literal_set.h"
#include "matchers/fixed_strings.h"
#include "matchers/matcher_table.h"
#include "matchers/regex_dialects.h"
#include "regex_matcher_reset.h"
#include "zaqregex/zaqregex.h"

namespace dorv::fuzz {
namespace {

constexpr size_t kMaxPatternLength = 64;
constexpr size_t kMaxTextLength = 512;
// The product over all counted repetitions of (largest count + 1): the expansion stays within
// this many copies of the pattern.
constexpr unsigned kMaxRepetitionProduct = 256;

enum Dialect { kBasic, kExtended, kPosix };
constexpr unsigned long kSyntax[] = {2822, 43292, 47900};
constexpr const char* kDialectName[] = {"dorv", "edorv", "posix-edorv"};

struct Case {
  Dialect dialect;
  bool ignore_case, whole_words, whole_lines, final_newline;
  std::string pattern;
  std::vector<std::string> lines;
};

// Whether every counted repetition is small enough. Any '{' counts as one (also where it is an
// ordinary byte), with the largest number after it.
bool repetitions_small(const std::string& pattern) {
  unsigned product = 1;
  for (size_t i = pattern.find('{'); i != std::string::npos; i = pattern.find('{', i + 1)) {
    unsigned largest = 0, value = 0;
    for (size_t j = i + 1; j < pattern.size(); ++j) {
      const char c = pattern[j];
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value >= kMaxRepetitionProduct) return false;
      } else if (c == ',') {
        value = 0;
      } else {
        break;
      }
      if (value > largest) largest = value;
    }
    product *= largest + 1;
    if (product > kMaxRepetitionProduct) return false;
  }
  return true;
}

// The engine's back-reference matcher backtracks, and loops nested more than four deep around
// parts that can match the empty string take it exponential time (a pattern such as
// \(\)\1*********** on an empty line); the patterns it runs here keep to four loop operators.
constexpr int kMaxBacktrackingLoops = 4;

int loop_operators(const std::string& pattern) {
  int count = 0;
  for (char c : pattern) count += c == '*' || c == '+' || c == '?' || c == '{';
  return count;
}

// A backslash before a digit 1 to 9: a back-reference, or (inside a bracket expression or after
// an escaped backslash) taken for one to be safe.
bool may_hold_backref(const std::string& pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\' && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') return true;
  }
  return false;
}

// The pattern as the automaton receives it under -w and -x.
std::string wrap(const Case& c) {
  const bool basic = c.dialect == kBasic;
  std::string prefix, suffix;
  if (c.whole_words) {
    prefix = basic ? "\\(^\\|[^0-9A-Za-z_]\\)\\(" : "(^|[^0-9A-Za-z_])(";
    suffix = basic ? "\\)\\([^0-9A-Za-z_]\\|$\\)" : ")([^0-9A-Za-z_]|$)";
  } else if (c.whole_lines) {
    prefix = basic ? "^\\(" : "^(";
  }
  if (c.whole_lines) suffix = basic ? "\\)$" : ")$";
  return prefix + c.pattern + suffix;
}

std::string describe(const Case& c, const std::string& compiled) {
  static const char* const kNames[] = {"basic", "extended", "posix-extended"};
  return std::string(kNames[c.dialect]) + " \"" + printable(compiled) + "\"" +
         describe_lines(c.ignore_case, c.whole_words, c.whole_lines, c.lines, c.final_newline);
}

// One compiled engine pattern for the reference, released at the end of its scope.
class EngineReference {
 public:
  EngineReference(const Case& c, const std::string& text) {
    zaqregex::engine_set_syntax(kSyntax[c.dialect]);
    compiled_.case_fold = c.ignore_case;
    error_ = zaqregex::engine_compile(text.data(), text.size(), &compiled_);
  }
  ~EngineReference() {
    zaqregex::engine_free(&compiled_);
    zaqregex::engine_free_registers(&registers_);
  }
  EngineReference(const EngineReference&) = delete;
  EngineReference& operator=(const EngineReference&) = delete;

  bool accepted() const { return error_ == nullptr; }

  // Whether a match lies anywhere in the line, or (whole_line) spans it.
  bool selects(const std::string& line, bool whole_line) {
    const auto n = static_cast<ptrdiff_t>(line.size());
    compiled_.not_at_end_of_line = false;
    if (whole_line) return zaqregex::engine_match(&compiled_, line.data(), n, 0, &registers_) == n;
    return zaqregex::engine_search(&compiled_, line.data(), n, 0, n, &registers_) >= 0;
  }

 private:
  zaqregex::EnginePattern compiled_{};
  zaqregex::EngineRegisters registers_{};
  const char* error_ = nullptr;
};

// Compiles the text as the dialect's compile operation does; a pattern the automaton rejects
// ends the process, which the fuzzer reports: the engine has accepted it.
void compile(const Case& c, const std::string& text) {
  release_regex_matchers();
  search_options = SearchOptions{};
  search_options.ignore_case = c.ignore_case;
  search_options.whole_words = c.whole_words;
  search_options.whole_lines = c.whole_lines;
  search_options.dialect_name = kDialectName[c.dialect];
  execute_pattern = execute_regex;
  if (c.dialect == kBasic) {
    compile_basic(text.data(), text.size());
  } else {
    compile_extended(text.data(), text.size());
  }
}

// The automaton alone on each line: 1 selected, 0 not, -1 left to the engine.
std::vector<int> automaton_answers(const Case& c) {
  std::vector<int> answers;
  for (const std::string& line : c.lines) {
    std::unique_ptr<char[]> storage(new char[line.size() + 1]);
    std::memcpy(storage.get(), line.data(), line.size());
    int backref = 0;
    char* end = storage.get() + line.size();
    char* r = dfa_scan(&matcher_dfa, storage.get(), end, 0, nullptr, &backref);
    answers.push_back(r == nullptr ? 0 : backref ? -1 : 1);
  }
  return answers;
}

void compare(const char* path, const std::vector<bool>& got, const std::vector<bool>& expected,
             const Case& c, const std::string& compiled) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected[i]) {
      fail(std::string(path) + (got[i] ? " selects" : " rejects") + " line " + std::to_string(i) +
           ", the reference " + (expected[i] ? "selects" : "rejects") +
           " it: " + describe(c, compiled));
    }
  }
}

// Execute with the prefilter (when the compile made one) and without it; both must agree with
// expected.
void check_execute(const char* path, const Case& c, const std::string& compiled,
                   const std::vector<bool>& expected) {
  const std::string what = describe(c, compiled);
  compare(path, selected_lines(execute_regex, c.lines, c.final_newline, what), expected, c,
          compiled);
  LiteralSet* literals = search_literals;
  search_literals = nullptr;
  const std::vector<bool> unfiltered =
      selected_lines(execute_regex, c.lines, c.final_newline, what);
  search_literals = literals;
  compare((std::string(path) + " without the prefilter").c_str(), unfiltered, expected, c,
          compiled);
}

void check_case(const Case& c) {
  EngineReference plain(c, c.pattern);
  if (!plain.accepted()) return;

  const bool few_loops = loop_operators(c.pattern) <= kMaxBacktrackingLoops;
  if (may_hold_backref(c.pattern)) {
    if (!few_loops) return;
    compile(c, c.pattern);
    std::vector<bool> expected;
    if (!c.whole_words) {
      for (const std::string& line : c.lines)
        expected.push_back(plain.selects(line, c.whole_lines));
    } else {
      // No independent reference for -w: the prefilter must at least leave the answer alone.
      LiteralSet* literals = search_literals;
      search_literals = nullptr;
      expected = selected_lines(execute_regex, c.lines, c.final_newline, describe(c, c.pattern));
      search_literals = literals;
    }
    check_execute("execute", c, c.pattern, expected);
    return;
  }

  const std::string wrapped = wrap(c);
  EngineReference reference(c, wrapped);
  if (!reference.accepted())
    fail("the engine rejects the wrapped pattern: " + describe(c, wrapped));
  std::vector<bool> expected;
  for (const std::string& line : c.lines) {
    expected.push_back(reference.selects(line, false));
    // Without -w, -x is the engine's longest match from the line start reaching its end.
    if (c.whole_lines && !c.whole_words && plain.selects(line, true) != expected.back()) {
      fail("the engine's -x answer differs from the wrapped pattern's: " + describe(c, wrapped));
    }
  }

  compile(c, c.pattern);
  const std::vector<int> automaton = automaton_answers(c);
  for (size_t i = 0; i < automaton.size(); ++i) {
    if (automaton[i] >= 0 && (automaton[i] == 1) != expected[i]) {
      compare("the automaton", std::vector<bool>(1, automaton[i] == 1),
              std::vector<bool>(1, expected[i]), c, c.pattern);
    }
  }
  check_execute("execute", c, c.pattern, expected);
  if (execute_pattern == execute_fixed) {
    // A pattern of words (under -w, -x or -i, or between word assertions) is searched as fixed
    // strings.
    compare("the fixed-string search",
            selected_lines(execute_fixed, c.lines, c.final_newline, describe(c, c.pattern)),
            expected, c, c.pattern);
  }
  if (matcher_window.length != 0 || matcher_factor.length != 0) {
    // The automaton decides the lines that the class window decided or narrowed down.
    set_class_window_use(false);
    compile(c, c.pattern);
    set_class_window_use(true);
    check_execute("execute without the class window", c, c.pattern, expected);
  }

  // Behind an empty group and its back-reference the same pattern selects the same lines, but
  // every match now needs the engine's confirmation with its own -w and -x checks.
  if (!few_loops) return;
  const std::string behind_backref =
      c.dialect == kBasic ? "\\(\\)\\1\\(" + c.pattern + "\\)" : "()\\1(" + c.pattern + ")";
  compile(c, behind_backref);
  check_execute("execute on the engine's path", c, behind_backref, expected);
}

}  // namespace
}  // namespace dorv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dorv::program_name = "fuzz_regex";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dorv::fuzz;
  InputReader input(data, size);
  const uint8_t settings = input.byte();
  Case c;
  c.dialect = static_cast<Dialect>(settings % 3);
  c.ignore_case = (settings / 3) & 1;
  c.whole_words = (settings / 6) & 1;
  c.whole_lines = (settings / 12) & 1;
  c.final_newline = (settings / 24) & 1;
  c.pattern = input.bytes(input.byte());
  if (c.pattern.size() > kMaxPatternLength || !repetitions_small(c.pattern)) return -1;
  c.lines = split_lines(input.rest(kMaxTextLength), &c.final_newline);
  check_case(c);
  dorv::release_regex_matchers();
  return 0;
}
