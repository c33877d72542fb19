// Property test: for random back-reference-free patterns and random short lines, the automaton,
// the engine and the whole execute operation (with and without the literal prefilter) select
// exactly the same lines, under each syntax word and every combination of -i, -w and -x; every
// other pattern with the automaton's smallest row cache, compact states and two streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "base/search_options.h"
#include "dfa/dfa.h"
#include "dfa/dfa_internal.h"
#include "literal/literal_set.h"
#include "matchers/matcher_table.h"
#include "matchers/regex_dialects.h"
#include "printable.h"
#include "regex_matcher_reset.h"
#include "zaqregex/zaqregex.h"

namespace dorv {
namespace {

enum class Dialect { kBasic, kExtended, kPosix };

constexpr unsigned long kBasicSyntax = 2822;
constexpr unsigned long kExtendedSyntax = 43292;
constexpr unsigned long kPosixSyntax = 47900;

unsigned long syntax_of(Dialect dialect) {
  switch (dialect) {
    case Dialect::kBasic:
      return kBasicSyntax;
    case Dialect::kExtended:
      return kExtendedSyntax;
    case Dialect::kPosix:
      return kPosixSyntax;
  }
  return kBasicSyntax;
}

// What the test is doing; printed when the process ends in the middle of it (a pattern that one
// matcher accepts and the other rejects ends the process with status 2).
std::string current_work;

void print_current_work() {
  if (!current_work.empty()) std::fprintf(stderr, "ended while %s\n", current_work.c_str());
}

// Random patterns without back-references, written in one dialect's spelling. Every operator of
// the dialect appears: groups, alternation (bar and newline), the closures, counted repetition,
// anchors, word operators, dot, backslash-w/W and bracket expressions, over a small alphabet.
class PatternGenerator {
 public:
  PatternGenerator(Dialect dialect, std::mt19937* random) : dialect_(dialect), random_(random) {}

  std::string pattern() {
    std::string text = alternation(0);
    // Now and then a second pattern, joined by a newline as -e and -f join them.
    if (pick(8) == 0) text += "\n" + alternation(0);
    return text;
  }

 private:
  int pick(int n) { return static_cast<int>((*random_)() % static_cast<unsigned>(n)); }

  bool basic() const { return dialect_ == Dialect::kBasic; }
  std::string open() const { return basic() ? "\\(" : "("; }
  std::string close() const { return basic() ? "\\)" : ")"; }
  std::string bar() const { return basic() ? "\\|" : "|"; }

  std::string alternation(int depth) {
    std::string text = concatenation(depth);
    while (pick(4) == 0) text += bar() + concatenation(depth);
    return text;
  }

  std::string concatenation(int depth) {
    std::string text;
    if (pick(6) == 0) text += "^";
    int count = 1 + pick(3);
    for (int i = 0; i < count; ++i) text += closure(depth);
    if (pick(6) == 0) text += "$";
    return text;
  }

  std::string closure(int depth) {
    std::string text = atom(depth);
    int operators = pick(3) == 0 ? 1 + pick(2) : 0;
    for (int i = 0; i < operators; ++i) text += postfix();
    return text;
  }

  std::string postfix() {
    switch (pick(4)) {
      case 0:
        return "*";
      case 1:
        return basic() ? "\\+" : "+";
      case 2:
        return basic() ? "\\?" : "?";
      default:
        return interval();
    }
  }

  std::string interval() {
    if (dialect_ == Dialect::kExtended) return "*";
    int low = pick(3);
    int high = low + pick(2);
    std::string counts;
    switch (pick(4)) {
      case 0:
        counts = std::to_string(low);
        break;
      case 1:
        counts = std::to_string(low) + ",";
        break;
      case 2:
        counts = "," + std::to_string(high);
        break;
      default:
        counts = std::to_string(low) + "," + std::to_string(high);
        break;
    }
    return basic() ? "\\{" + counts + "\\}" : "{" + counts + "}";
  }

  std::string atom(int depth) {
    static const char* const kBytes[] = {"a", "b", "a", "b", "A", "-", "_", " "};
    static const char* const kBrackets[] = {
        "[ab]",        "[^a]",  "[a-b]",  "[[:alpha:]]",  "[[:upper:]]", "[[:punct:]]",
        "[]a]",        "[^]-]", "[_ -]",  "[^[:alnum:]]", "[B-a]",       "[[:ALPHA:]]",
        "[[:space:]]", "[^ab]", "[A-Z_]", "[[:lower:]b]"};
    static const char* const kEscapes[] = {"\\<", "\\>", "\\b", "\\B", "\\w", "\\W"};
    int choice = pick(20);
    if (choice < 9) return pick(40) == 0 ? std::string(1, '\0') : std::string(kBytes[pick(8)]);
    if (choice < 11) return ".";
    if (choice < 14) return kBrackets[pick(16)];
    if (choice < 17) return kEscapes[pick(6)];
    if (choice < 19 && depth < 3) return open() + alternation(depth + 1) + close();
    if (choice == 19) {
      // Bytes that are operators in one dialect and ordinary in another, where they are valid.
      switch (pick(4)) {
        case 0:
          return basic() ? "+" : "\\+";
        case 1:
          return dialect_ == Dialect::kExtended ? "{" : "\\{" + std::string(basic() ? "1\\}" : "");
        case 2:
          // An upper-case class name reads as members; lower-cased it would be a class name.
          return "[[:ALPHA:]" + bar() + "]x";
        default:
          return open() + close();
      }
    }
    return "a";
  }

  Dialect dialect_;
  std::mt19937* random_;
};

std::vector<std::string> random_lines(std::mt19937* random, int count) {
  static const char kBytes[] = {'a', 'b', 'a', 'b', 'A',    'B', '-',
                                '_', ' ', 'a', 'b', '\xe9', '\0'};
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::string line;
    int length = static_cast<int>((*random)() % 7);
    for (int j = 0; j < length; ++j) line += kBytes[(*random)() % sizeof kBytes];
    lines.push_back(line);
  }
  return lines;
}

struct Options {
  int ignore_case;
  int whole_words;
  int whole_lines;
};

std::string describe(Dialect dialect, const std::string& pattern, const Options& options) {
  static const char* const kNames[] = {"basic", "extended", "posix-extended"};
  std::string text =
      std::string(kNames[static_cast<int>(dialect)]) + " pattern \"" + printable(pattern) + "\"";
  if (options.ignore_case) text += " -i";
  if (options.whole_words) text += " -w";
  if (options.whole_lines) text += " -x";
  return text;
}

// The pattern as the automaton receives it under -w/-x.
std::string wrapped(Dialect dialect, const std::string& pattern, const Options& options) {
  const bool basic = dialect == Dialect::kBasic;
  std::string prefix, suffix;
  if (options.whole_lines) {
    prefix = basic ? "^\\(" : "^(";
    suffix = basic ? "\\)$" : ")$";
  }
  if (options.whole_words) {
    prefix = basic ? "\\(^\\|[^0-9A-Za-z_]\\)\\(" : "(^|[^0-9A-Za-z_])(";
    if (!options.whole_lines) suffix = basic ? "\\)\\([^0-9A-Za-z_]\\|$\\)" : ")([^0-9A-Za-z_]|$)";
  }
  return prefix + pattern + suffix;
}

// The same matches, but resting on a back-reference (to an empty group), so that the automaton
// only proposes lines and the engine decides them with its own -w/-x checks.
std::string with_backref(Dialect dialect, const std::string& pattern) {
  if (dialect == Dialect::kBasic) return "\\(\\)\\1\\(" + pattern + "\\)";
  return "()\\1(" + pattern + ")";
}

bool engine_accepts(Dialect dialect, const std::string& pattern) {
  zaqregex::engine_set_syntax(syntax_of(dialect));
  zaqregex::EnginePattern compiled{};
  const char* error = zaqregex::engine_compile(pattern.data(), pattern.size(), &compiled);
  zaqregex::engine_free(&compiled);
  return error == nullptr;
}

// The lines the engine selects with the wrapped pattern: the reference.
std::vector<bool> engine_reference(Dialect dialect, const std::string& pattern,
                                   const Options& options, const std::vector<std::string>& lines) {
  std::string text = wrapped(dialect, pattern, options);
  zaqregex::engine_set_syntax(syntax_of(dialect));
  zaqregex::EnginePattern compiled{};
  compiled.case_fold = options.ignore_case != 0;
  zaqregex::EngineRegisters registers{};
  const char* error = zaqregex::engine_compile(text.data(), text.size(), &compiled);
  EXPECT_EQ(error, nullptr) << "the engine rejects the wrapped "
                            << describe(dialect, pattern, options);
  std::vector<bool> selected;
  for (const std::string& line : lines) {
    auto n = static_cast<ptrdiff_t>(line.size());
    selected.push_back(error == nullptr &&
                       zaqregex::engine_search(&compiled, line.data(), n, 0, n, &registers) >= 0);
  }
  zaqregex::engine_free(&compiled);
  zaqregex::engine_free_registers(&registers);
  return selected;
}

// When set, each automaton gets the smallest row cache (one row, growing to two), compact states
// wherever they are sound, two streams for every range and skips however short, so that the
// flush, the cache's growth, compact states, the second stream and the skips run on nearly every
// row the random patterns need.
bool small_tables = false;

void compile_dialect(Dialect dialect, const std::string& pattern, const Options& options) {
  release_regex_matchers();
  search_options = SearchOptions{};
  search_options.ignore_case = options.ignore_case;
  search_options.whole_words = options.whole_words;
  search_options.whole_lines = options.whole_lines;
  search_options.dialect_name = dialect == Dialect::kPosix ? "posix-edorv" : "edorv";
  if (dialect == Dialect::kBasic) {
    search_options.dialect_name = "dorv";
    compile_basic(pattern.data(), pattern.size());
  } else {
    compile_extended(pattern.data(), pattern.size());
  }
  if (small_tables) {
    matcher_dfa.accel->row_cache_limit = 1;
    matcher_dfa.accel->row_cache_ceiling = 2;
    matcher_dfa.accel->compact_states = 1;
    matcher_dfa.accel->two_streams_from = 1;
    matcher_dfa.accel->skip_states = 1;
  }
}

// The automaton alone on each line: 1 selected, 0 not, -1 when it asks for the engine.
std::vector<int> automaton_answers(const std::vector<std::string>& lines) {
  std::vector<int> answers;
  for (const std::string& line : lines) {
    std::vector<char> storage(line.begin(), line.end());
    storage.push_back('#');
    int backref = 0;
    char* start = storage.data();
    char* r = dfa_scan(&matcher_dfa, start, start + line.size(), 0, nullptr, &backref);
    answers.push_back(r == nullptr ? 0 : backref ? -1 : 1);
  }
  return answers;
}

// Runs execute_regex over all lines at once, as the search loop does, and returns which lines it
// selected. Also checks what it returns and that the byte past the range comes back unchanged.
std::vector<bool> execute_answers(const std::vector<std::string>& lines, bool final_newline,
                                  const std::string& what) {
  std::string text;
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i) {
    starts.push_back(text.size());
    text += lines[i];
    if (i + 1 < lines.size() || final_newline) text += '\n';
  }
  std::vector<char> storage(text.begin(), text.end());
  storage.push_back('#');
  char* const base = storage.data();
  char* const lim = base + text.size();
  std::vector<bool> selected(lines.size(), false);
  char* p = base;
  while (p < lim) {
    char* line_end = nullptr;
    char* found = execute_regex(p, static_cast<size_t>(lim - p), &line_end);
    EXPECT_EQ(storage.back(), '#') << "byte past the range not restored, " << what;
    if (found == nullptr || found == lim) break;
    size_t offset = static_cast<size_t>(found - base);
    size_t index = 0;
    while (index + 1 < starts.size() && starts[index + 1] <= offset) ++index;
    EXPECT_EQ(starts[index], offset) << "not a line start, " << what;
    EXPECT_GE(found, p) << what;
    char* expected_end = base + starts[index] + lines[index].size();
    if (expected_end < lim) ++expected_end;
    EXPECT_EQ(line_end, expected_end) << "wrong line end, " << what;
    selected[index] = true;
    p = line_end;
  }
  return selected;
}

// Compares every answer with the engine's on the wrapped pattern; returns the number of
// disagreements reported.
int check_pattern(Dialect dialect, const std::string& pattern,
                  const std::vector<std::string>& lines, bool final_newline, int64_t* deferred) {
  int failures = 0;
  for (int combination = 0; combination < 8; ++combination) {
    Options options{combination & 1, (combination >> 1) & 1, (combination >> 2) & 1};
    std::string what = describe(dialect, pattern, options);
    current_work = "checking " + what;
    std::vector<bool> reference = engine_reference(dialect, pattern, options, lines);

    auto report = [&](const char* path, size_t line, bool got) {
      ADD_FAILURE() << path << " disagrees with the engine on the wrapped pattern: " << what
                    << ", line \"" << printable(lines[line]) << "\": engine "
                    << (reference[line] ? "selects" : "rejects") << ", " << path << " "
                    << (got ? "selects" : "rejects");
      ++failures;
    };

    for (int variant = 0; variant < 2; ++variant) {
      std::string compiled = variant == 0 ? pattern : with_backref(dialect, pattern);
      current_work = "checking " + describe(dialect, compiled, options);
      compile_dialect(dialect, compiled, options);
      if (variant == 0) {
        std::vector<int> automaton = automaton_answers(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
          if (automaton[i] < 0) {
            ++*deferred;
          } else if ((automaton[i] == 1) != reference[i]) {
            report("the automaton", i, automaton[i] == 1);
          }
        }
      }
      const char* path = variant == 0 ? "execute" : "execute on the back-reference path";
      std::vector<bool> filtered = execute_answers(lines, final_newline, what);
      LiteralSet* literals = search_literals;
      search_literals = nullptr;
      std::vector<bool> unfiltered = execute_answers(lines, final_newline, what);
      search_literals = literals;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (filtered[i] != reference[i]) {
          report(variant == 0 ? "execute with the prefilter"
                              : "execute with the prefilter on the back-reference path",
                 i, filtered[i]);
        }
        if (unfiltered[i] != reference[i]) report(path, i, unfiltered[i]);
      }
      if (failures > 0) return failures;
    }
  }
  return failures;
}

// DORV_AGREE_PATTERNS sets how many patterns each dialect gets, DORV_AGREE_SEED shifts the fixed
// seeds, for longer explorations by hand.
int pattern_count() {
  const char* text = std::getenv("DORV_AGREE_PATTERNS");
  return text != nullptr ? std::atoi(text) : 2000;
}

unsigned seed_shift() {
  const char* text = std::getenv("DORV_AGREE_SEED");
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
}

void run_dialect(Dialect dialect, unsigned seed) {
  static const bool registered = std::atexit(print_current_work) == 0;
  EXPECT_TRUE(registered);
  std::mt19937 random(seed + seed_shift());
  PatternGenerator generator(dialect, &random);
  int failures = 0;
  int checked = 0;
  int64_t deferred = 0;
  const int count = pattern_count();
  for (int i = 0; i < count && failures < 10; ++i) {
    std::string pattern = generator.pattern();
    std::vector<std::string> lines = random_lines(&random, 12);
    bool final_newline = random() % 2 == 0 || lines.back().empty();
    if (!engine_accepts(dialect, pattern)) continue;
    ++checked;
    small_tables = i % 2 == 1;
    try {
      failures += check_pattern(dialect, pattern, lines, final_newline, &deferred);
    } catch (const std::exception& exception) {
      ADD_FAILURE() << exception.what() << " while " << current_work;
      break;
    }
  }
  small_tables = false;
  release_regex_matchers();
  current_work.clear();
  std::printf("%d of %d patterns checked, %lld automaton answers deferred to the engine\n", checked,
              count, static_cast<long long>(deferred));
  EXPECT_GT(checked, count / 2) << "too few patterns were valid";
}

// Disagreements the random runs have found, kept as fixed cases.
TEST(EnginesAgree, FoundCases) {
  struct Found {
    Dialect dialect;
    const char* pattern;
    std::vector<std::string> lines;
  };
  const Found found[] = {
      {Dialect::kPosix, "(\\W?\\Bb)", {"a -ab", "ab", "-"}},
      {Dialect::kExtended, "b?\\b[^[:alnum:]]", {"-bbA_b", "b-"}},
      {Dialect::kBasic,
       " \\?\\<b",
       {"a_ \xe9"
        "b-",
        "b"}},
      {Dialect::kExtended, "(\\<a)?$", {"-", "x", "-x"}},
      {Dialect::kExtended, "(^a)?$", {"-x", "a"}},
      {Dialect::kExtended, "(a*+)*+", {"b", "aab"}},
      {Dialect::kExtended, "(\\b+*)*", {"b", "-"}},
      {Dialect::kBasic, "\\(^\\{1\\}\\+\\+\\)", {"abxaAx", ""}},
      {Dialect::kBasic, "x\\>\\|x$", {"xa", "x", "x-"}},
      {Dialect::kBasic, "-\\(\\<\\|\\>\\)\\bc", {"-c", "a-c"}},
      {Dialect::kBasic, "[[:ALPHA:]\\|]x", {"a", "]x", "A"}},
  };
  static const bool registered = std::atexit(print_current_work) == 0;
  EXPECT_TRUE(registered);
  int64_t deferred = 0;
  for (const Found& one : found) {
    ASSERT_TRUE(engine_accepts(one.dialect, one.pattern)) << one.pattern;
    for (bool small : {false, true}) {
      small_tables = small;
      check_pattern(one.dialect, one.pattern, one.lines, true, &deferred);
    }
  }
  small_tables = false;
  release_regex_matchers();
  current_work.clear();
}

TEST(EnginesAgree, BasicDialect) {
  run_dialect(Dialect::kBasic, 20261222u);
}

TEST(EnginesAgree, ExtendedDialect) {
  run_dialect(Dialect::kExtended, 4711u);
}

TEST(EnginesAgree, PosixExtendedDialect) {
  run_dialect(Dialect::kPosix, 1234567u);
}

}  // namespace
}  // namespace dorv
