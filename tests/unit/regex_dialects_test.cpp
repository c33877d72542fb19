// Unit tests of the regular-expression dialects' compile and execute operations: how must
// strings are loaded, what the engine and the automaton are given, and execute's edges.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/line_bytes.h"
#include "base/search_options.h"
#include "base/vector_level.h"
#include "dfa/dfa.h"
#include "dfa/dfa_internal.h"
#include "literal/literal_set.h"
#include "matchers/fixed_strings.h"
#include "matchers/matcher_table.h"
#include "matchers/regex_dialects.h"
#include "regex_matcher_reset.h"
#include "zaqregex/zaqregex.h"

namespace dorv {
namespace {

class RegexDialects : public ::testing::Test {
 protected:
  void SetUp() override { search_options = SearchOptions{}; }

  void TearDown() override {
    release_regex_matchers();
    search_options = SearchOptions{};
    set_class_window_use(true);
    set_bracketed_words_use(true);
    set_engine_alone(EngineAlone::kMeasured);
    set_plan_scan(true);
  }

  void compile(const std::string& pattern, bool extended = false) {
    search_options.dialect_name = extended ? "edorv" : "dorv";
    (extended ? compile_extended : compile_basic)(pattern.data(), pattern.size());
  }

  // execute_regex over text (followed by one spare byte holding spare); the selected line, or
  // "none".
  static std::string first_selected(const std::string& text, char spare = '#') {
    std::string storage = text + spare;
    char* line_end = nullptr;
    char* found = execute_regex(storage.data(), text.size(), &line_end);
    EXPECT_EQ(storage.back(), spare);
    if (found == nullptr) return "none";
    return std::string(found, line_end);
  }

  // Every line execute (execute_regex unless given) selects in text, without its newline,
  // searching on after each.
  static std::vector<std::string> all_selected(const std::string& text,
                                               ExecuteFn execute = execute_regex) {
    std::string storage = text + '#';
    char* lim = storage.data() + text.size();
    std::vector<std::string> selected;
    for (char* beg = storage.data(); beg < lim;) {
      char* line_end = nullptr;
      char* found = execute(beg, static_cast<size_t>(lim - beg), &line_end);
      if (found == nullptr) break;
      const bool newline = line_end > found && line_end[-1] == '\n';
      selected.emplace_back(found, newline ? line_end - 1 : line_end);
      beg = line_end;
    }
    return selected;
  }

  static int32_t keyword_of(const char* text) {
    LiteralMatch match{};
    const char* found = literal_set_search(search_literals, text, std::strlen(text), &match);
    return found == nullptr ? -1 : match.keyword_index;
  }
};

TEST_F(RegexDialects, ExactMustStringsAreLoadedFirst) {
  char inexact_text[] = "cd";
  char first_exact_text[] = "ab";
  char second_exact_text[] = "ef";
  MustString second_exact{1, second_exact_text, nullptr};
  MustString first_exact{1, first_exact_text, &second_exact};
  MustString inexact{0, inexact_text, &first_exact};
  matcher_dfa.must_list = &inexact;
  load_must_strings();
  matcher_dfa.must_list = nullptr;
  ASSERT_NE(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 2);
  EXPECT_EQ(keyword_of("xxab"), 0);
  EXPECT_EQ(keyword_of("xxef"), 1);
  EXPECT_EQ(keyword_of("xxcd"), 2);
}

TEST_F(RegexDialects, NoMustStringLeavesNoLiteralSet) {
  compile("a\\|[bc]");
  EXPECT_EQ(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 0);
  EXPECT_EQ(first_selected("x\nyb\n"), "yb\n");
}

// An escaped newline puts a newline byte into the must string; it cannot lie within a line, so
// it is no prefilter, and above all no exact one.
TEST_F(RegexDialects, MustStringWithNewlineIsNotLoaded) {
  compile("a\\\nb");
  EXPECT_EQ(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 0);
  EXPECT_EQ(first_selected("a\nb\n"), "none");
}

// Outermost alternatives each give a keyword: the exact ones select their lines at once, an
// inexact one only finds candidates for the automaton.
TEST_F(RegexDialects, AlternativesGiveOneKeywordEach) {
  compile("ba[rz]\\|foo\nqux");
  ASSERT_NE(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 2);
  EXPECT_EQ(keyword_of("xfoo"), 0);
  EXPECT_EQ(keyword_of("xqux"), 1);
  EXPECT_EQ(keyword_of("xba"), 2);
  EXPECT_EQ(first_selected("bat\nba\nxbaz\n"), "xbaz\n");
  EXPECT_EQ(first_selected("bat\nqux.\n"), "qux.\n");
  EXPECT_EQ(first_selected("bat\nfo\nba"), "none");
}

// Every match holds one of the keywords only while all of them are searched for: when one
// alternative's string cannot be loaded, none is.
TEST_F(RegexDialects, AlternativeWithNewlineLoadsNoKeyword) {
  compile("foo\\|a\\\nb");
  EXPECT_EQ(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 0);
  EXPECT_EQ(first_selected("a\nb\nxfoo\n"), "xfoo\n");
}

// -w and -x wrap the alternation in more pattern: its keywords only find candidates, which the
// automaton decides.
TEST_F(RegexDialects, WrappedAlternativesGiveInexactKeywords) {
  search_options.whole_words = 1;
  compile("foo\\|bar");
  ASSERT_NE(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 0);
  EXPECT_EQ(first_selected("foobar\nxfoo\nbar.\n"), "bar.\n");
  release_regex_matchers();
  search_options.whole_words = 0;
  search_options.whole_lines = 1;
  compile("foo\\|bar");
  EXPECT_EQ(exact_must_count, 0);
  EXPECT_EQ(first_selected("foobar\nxfoo\nbar.\nfoo\n"), "foo\n");
}

TEST_F(RegexDialects, CaseFoldedAlternatives) {
  search_options.ignore_case = 1;
  compile("FOO\\|b.r");
  ASSERT_NE(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 1);
  EXPECT_EQ(first_selected("fo\nbr\nBxR\n"), "BxR\n");
  EXPECT_EQ(first_selected("fo\nxfOo\n"), "xfOo\n");
}

TEST_F(RegexDialects, PlainWordIsAnExactMustString) {
  compile("hello");
  ASSERT_NE(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 1);
  EXPECT_EQ(first_selected("no\nsay hello\nhello\n"), "say hello\n");
}

// A pattern of word bytes under -w or -x alone, or under -i, is searched by the fixed-string
// execute, and so is an alternation of such words (by newlines, or the dialect's bar); it selects
// the lines that execute_regex (whose automaton decides every occurrence of the inexact keywords)
// selects. Elsewhere, and where an alternative is empty, execute_regex stays installed.
TEST_F(RegexDialects, PlainWordUnderWordsOrLinesSelectsWhatTheAutomatonSelects) {
  std::mt19937 random(7);
  const std::string alphabet = "aAb_ \n-";
  const struct { int w, x, i; } settled[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
  for (const auto& flags : settled) {
    search_options.whole_words = flags.w;
    search_options.whole_lines = flags.x;
    search_options.ignore_case = flags.i;
    const struct {
      bool extended;
      const char* pattern;
    } patterns[] = {{false, "ab"},    {false, "a_B1"},           {false, "b"},
                    {false, "ab\nb"}, {false, "b\nab\nA_b\nab"}, {false, "ba\\|ab\naba"},
                    {true, "ab|b"},   {true, "b|ab\nA_b|ab"}};
    for (const auto& [extended, pattern] : patterns) {
      execute_pattern = execute_regex;
      compile(pattern, extended);
      ASSERT_EQ(execute_pattern, execute_fixed) << pattern;
      ASSERT_EQ(count_pattern, count_fixed);
      for (int round = 0; round < 50; ++round) {
        std::string text(random() % 200, 'a');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        ASSERT_EQ(all_selected(text, execute_pattern), all_selected(text))
            << pattern << " in \"" << text << "\"";
      }
      release_regex_matchers();
    }
  }
  const struct {
    int w, x, i;
    bool extended;
    const char* pattern;
  } unsettled[] = {{1, 1, 0, false, "ab"},     {1, 1, 1, false, "ab"},     {1, 0, 0, false, "a.b"},
                   {0, 1, 0, false, "a\n\nb"}, {1, 0, 0, false, "a\nb\n"}, {0, 0, 0, false, "ab"},
                   {0, 0, 0, false, "a\nb"},   {1, 0, 0, false, "a\nb|c"}, {1, 0, 0, false, "a\\|"},
                   {1, 0, 0, true, "a||b"},    {1, 0, 0, true, "a\\|b"},   {0, 1, 0, true, "|a"}};
  for (const auto& c : unsettled) {
    search_options.whole_words = c.w;
    search_options.whole_lines = c.x;
    search_options.ignore_case = c.i;
    execute_pattern = execute_regex;
    compile(c.pattern, c.extended);
    EXPECT_EQ(execute_pattern, execute_regex) << c.pattern;
    release_regex_matchers();
  }
}

// Lines of random text over the bytes that matter beside a word: letters of both cases, a digit,
// the underscore, bytes that the basic dialect takes as ordinary, a byte above 127 and newlines;
// some end without a newline, and words are planted in them.
std::string random_text(std::mt19937& random, size_t max_length,
                        const std::vector<std::string>& plant) {
  const std::string alphabet("ab1A_ -|\n\xC3", 10);
  std::string text(random() % (max_length + 1), 'a');
  for (char& c : text) c = alphabet[random() % alphabet.size()];
  for (int k = static_cast<int>(random() % 8); k > 0 && !plant.empty(); --k) {
    text.insert(random() % (text.size() + 1), plant[random() % plant.size()]);
  }
  return text;
}

// Compiles pattern with words between word assertions searched as fixed strings when bracketed,
// else left to the automaton; true when the fixed-string search was installed.
bool compile_words(const std::string& pattern, bool extended, bool bracketed) {
  set_bracketed_words_use(bracketed);
  search_options.dialect_name = extended ? "edorv" : "dorv";
  execute_pattern = execute_regex;
  count_pattern = nullptr;
  (extended ? compile_extended : compile_basic)(pattern.data(), pattern.size());
  return execute_pattern == execute_fixed;
}

// Words between word assertions (\<, \>, \b where the word's byte beside them is a letter or
// digit), alone, in alternations and in one group, are searched as fixed strings that test for a
// letter or digit on the sides with an assertion; they select and count the lines the automaton
// selects, with and without -i, at every vector level (the long texts reach the vector count).
TEST_F(RegexDialects, WordsBetweenAssertionsSelectWhatTheAutomatonSelects) {
  std::mt19937 random(13);
  const struct {
    bool extended;
    std::string pattern;
    std::vector<std::string> plant;
  } cases[] = {
      {false, "\\<ab\\>", {"ab", "Ab_"}},
      {false, "ab\\>", {"ab"}},
      {false, "\\<ab", {"ab"}},
      {false, "\\bab\\b", {"ab"}},
      {false, "\\bb", {"b"}},
      {false, "a\\b", {"a"}},
      {false, "\\<a_b\\>", {"a_b"}},
      {false, "\\<b-1\\>", {"b-1"}},
      {false, "\\<a|b\\>", {"a|b"}},
      {false,
       "\\<a\xC3"
       "b\\>",
       {"a\xC3"
        "b"}},
      {false, "\\<\\(ab\\|b\\)\\>", {"ab", "b"}},
      {false, "\\<ab\\>\n\\bb\\b", {"ab", "b"}},
      {false, "\\<1\\|\\<ba", {"1", "ba"}},
      {true, "\\<(ab|b)\\>", {"ab", "b"}},
      {true, "\\<ab\\>|\\<A\\>", {"ab", "A"}},
      {true, "\\b(a|b_1)", {"a", "b_1"}},
      {true, "(ab)\\>\nb\\>", {"ab", "b"}},
      {true, "\\<(a|b|1|ab|ba|b1|A|bb)\\>", {"ab", "b1"}},
  };
  for (const auto& c : cases) {
    for (int ignore_case = 0; ignore_case <= 1; ++ignore_case) {
      SCOPED_TRACE(testing::Message() << c.pattern << " -i" << ignore_case);
      search_options.ignore_case = ignore_case;
      std::vector<std::string> texts;
      for (int round = 0; round < 40; ++round) {
        texts.push_back(random_text(random, round % 8 == 0 ? 3000 : 200, c.plant));
      }
      ASSERT_FALSE(compile_words(c.pattern, c.extended, false));
      std::vector<std::vector<std::string>> expected;
      for (const std::string& text : texts) expected.push_back(all_selected(text));
      release_regex_matchers();
      ASSERT_TRUE(compile_words(c.pattern, c.extended, true));
      ASSERT_EQ(count_pattern, count_fixed);
      for (size_t k = 0; k < texts.size(); ++k) {
        ASSERT_EQ(all_selected(texts[k], execute_pattern), expected[k]) << "in \"" << texts[k];
        for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
          set_vector_level(static_cast<VectorLevel>(level));
          std::string storage = texts[k];
          ASSERT_EQ(count_fixed(storage.data(), storage.size()),
                    static_cast<int64_t>(expected[k].size()))
              << "level " << level << " in \"" << texts[k];
        }
        set_vector_level(vector_level_supported());
      }
      release_regex_matchers();
    }
  }
}

// Patterns that only look like words between assertions stay with the automaton: \B, an
// assertion beside a byte that is no letter or digit (where it can never hold, or means another
// edge), alternatives with different assertions, operators, back-references, empty or nested
// alternatives, more than eight words, and -w or -x.
TEST_F(RegexDialects, OtherAssertedPatternsStayWithTheAutomaton) {
  const struct {
    int w, x;
    bool extended;
    const char* pattern;
  } cases[] = {{0, 0, false, "\\Bab"},
               {0, 0, false, "\\<_a\\>"},
               {0, 0, false, "\\<a_\\>"},
               {0, 0, false, "\\ba-\\b"},
               {0, 0, false, "\\<a\\|b\\>"},
               {0, 0, false, "\\<a.b\\>"},
               {0, 0, false, "\\<\\<a"},
               {0, 0, false, "\\<\\(a\\)\\1\\>"},
               {0, 0, false, "\\<\\>"},
               {0, 0, false, "\\<a\\>\n"},
               {0, 0, false, "\\<(ab|b)\\>"},
               {0, 0, false, "\\<a\\w\\>"},
               {0, 0, true, "\\<(ab|)\\>"},
               {0, 0, true, "\\<(a(b))\\>"},
               {0, 0, true, "\\<a\\>|b"},
               {0, 0, true, "\\<\\(a\\)\\>"},
               {0, 0, true, "\\<a+\\>"},
               {0, 0, true, "^\\<a\\>"},
               {0, 0, true, "\\<(a|b|1|ab|ba|b1|A|bb|aa)\\>"},
               {1, 0, false, "\\<ab\\>"},
               {0, 1, true, "\\<ab\\>"}};
  for (const auto& c : cases) {
    search_options.whole_words = c.w;
    search_options.whole_lines = c.x;
    EXPECT_FALSE(compile_words(c.pattern, c.extended, true)) << c.pattern;
    release_regex_matchers();
  }
}

// Random words between random assertions, as alternatives or in one group, in either dialect,
// with and without -i: the fixed-string search selects and counts the lines the automaton does.
TEST_F(RegexDialects, RandomWordsBetweenAssertionsSelectWhatTheAutomatonSelects) {
  std::mt19937 random(29);
  const std::string word_bytes("ab1A_-\xC3", 7);
  for (int round = 0; round < 300; ++round) {
    const bool extended = random() % 2 != 0;
    const bool before = random() % 2 != 0;
    const bool after = !before || random() % 2 != 0;
    const bool grouped = random() % 2 != 0;
    std::vector<std::string> words(1 + random() % 3);
    for (std::string& word : words) {
      for (size_t length = 1 + random() % 4; word.size() < length;) {
        word += word_bytes[random() % word_bytes.size()];
      }
      if (before && !kLetterDigits[static_cast<unsigned char>(word.front())]) word.front() = 'b';
      if (after && !kLetterDigits[static_cast<unsigned char>(word.back())]) word.back() = '1';
    }
    const std::string bar = extended ? "|" : "\\|";
    auto left = [&] { return before ? (random() % 2 != 0 ? "\\<" : "\\b") : ""; };
    auto right = [&] { return after ? (random() % 2 != 0 ? "\\>" : "\\b") : ""; };
    std::string pattern;
    if (grouped) {
      pattern = left() + std::string(extended ? "(" : "\\(");
      for (size_t k = 0; k < words.size(); ++k) pattern += (k > 0 ? bar : "") + words[k];
      pattern += std::string(extended ? ")" : "\\)") + right();
    } else {
      for (size_t k = 0; k < words.size(); ++k) {
        if (k > 0) pattern += random() % 2 != 0 ? bar : "\n";
        pattern += left() + words[k] + right();
      }
    }
    search_options.ignore_case = random() % 3 == 0;
    SCOPED_TRACE(testing::Message()
                 << pattern << (extended ? " -E" : "") << " -i" << search_options.ignore_case);
    std::vector<std::string> texts;
    for (int k = 0; k < 8; ++k) texts.push_back(random_text(random, 120, words));
    ASSERT_FALSE(compile_words(pattern, extended, false));
    std::vector<std::vector<std::string>> expected;
    for (const std::string& text : texts) expected.push_back(all_selected(text));
    release_regex_matchers();
    ASSERT_TRUE(compile_words(pattern, extended, true));
    for (size_t k = 0; k < texts.size(); ++k) {
      ASSERT_EQ(all_selected(texts[k], execute_pattern), expected[k]) << "in \"" << texts[k];
      std::string storage = texts[k];
      ASSERT_EQ(count_fixed(storage.data(), storage.size()),
                static_cast<int64_t>(expected[k].size()));
    }
    release_regex_matchers();
  }
}

// When every must string is exact, the lines holding one are counted with no automaton; at every
// vector level they are the lines execute_regex selects, over many blocks and lines.
TEST_F(RegexDialects, ExactMustStringsCountTheLinesExecuteSelects) {
  std::mt19937 random(9);
  for (const char* pattern : {"ab", "ab\nxy", "a"}) {
    compile(pattern);
    ASSERT_EQ(count_pattern, count_literal_lines) << pattern;
    for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
      set_vector_level(static_cast<VectorLevel>(level));
      for (int round = 0; round < 10; ++round) {
        std::string text(random() % 3000, 'a');
        for (char& c : text) c = "abxy \n"[random() % 6];
        ASSERT_EQ(count_literal_lines(text.data(), text.size()),
                  static_cast<int64_t>(all_selected(text).size()))
            << pattern << " level " << level;
      }
    }
    set_vector_level(vector_level_supported());
    release_regex_matchers();
  }
  // With an inexact must string the lines are left to the automaton (a[0-9] without the class
  // window, which would count them itself).
  set_class_window_use(false);
  compile("a[0-9]");
  EXPECT_EQ(count_pattern, nullptr);
}

// A pattern that is a sequence of byte classes is decided by the class window, which also counts
// its lines; a must string that nearly every line holds is then no prefilter, a rarer one stays.
// The lines selected and counted are those the automaton selects.
TEST_F(RegexDialects, ClassWindowKeepsOnlyRareMustStrings) {
  const std::string text = "he said 7\nQ1 and e99\nxQ\nQ\nthe 42\n";
  const struct {
    const char* pattern;
    bool prefilter;
  } cases[] = {{"e.[0-9]", false}, {"Q[0-9]", true}, {"[a-z][0-9]", false}};
  for (const auto& c : cases) {
    set_class_window_use(false);
    compile(c.pattern);
    const std::vector<std::string> expected = all_selected(text);
    release_regex_matchers();
    set_class_window_use(true);
    compile(c.pattern);
    EXPECT_NE(matcher_window.length, 0) << c.pattern;
    EXPECT_EQ(search_literals != nullptr, c.prefilter) << c.pattern;
    EXPECT_EQ(all_selected(text), expected) << c.pattern;
    if (c.prefilter) {
      EXPECT_EQ(count_pattern, nullptr) << c.pattern;
    } else {
      ASSERT_EQ(count_pattern, count_window_lines) << c.pattern;
      std::string storage = text;
      EXPECT_EQ(count_pattern(storage.data(), storage.size()),
                static_cast<int64_t>(expected.size()))
          << c.pattern;
    }
    release_regex_matchers();
  }
  // Under -x the pattern is left to the automaton.
  search_options.whole_lines = 1;
  compile("Q[0-9]");
  EXPECT_EQ(matcher_window.length, 0);
}

// The engine compiles the pattern as written; only the automaton gets the -x wrapping.
TEST_F(RegexDialects, EngineGetsThePatternUnwrapped) {
  search_options.whole_lines = 1;
  compile("a.c");
  zaqregex::EngineRegisters registers{};
  EXPECT_EQ(zaqregex::engine_search(&engine_pattern, "xabcx", 5, 0, 5, &registers), 1);
  zaqregex::engine_free_registers(&registers);
  EXPECT_EQ(first_selected("xabcx\nabc\n"), "abc\n");
}

TEST_F(RegexDialects, IgnoreCaseReachesTheEngine) {
  search_options.ignore_case = 1;
  compile("\\(a\\)\\1");
  EXPECT_TRUE(engine_pattern.case_fold);
  EXPECT_EQ(first_selected("ab\naA\n"), "aA\n");
}

TEST_F(RegexDialects, EmptyRangeSelectsNothing) {
  compile("");
  std::string storage = "#";
  char* line_end = nullptr;
  EXPECT_EQ(execute_regex(storage.data(), 0, &line_end), nullptr);
}

// A pattern matching the empty string may select the empty remainder after the last newline.
TEST_F(RegexDialects, EmptyMatchAtTheRangeEnd) {
  search_options.whole_lines = 1;
  compile("");
  std::string storage = "a\n#";
  char* line_end = nullptr;
  char* found = execute_regex(storage.data(), 2, &line_end);
  EXPECT_EQ(found, storage.data() + 2);
  EXPECT_EQ(line_end, storage.data() + 2);
}

// With -w, a back-reference match that ends the range is right-clear whatever follows the range.
TEST_F(RegexDialects, WordTestStopsAtTheRangeEnd) {
  search_options.whole_words = 1;
  compile("\\(a\\)\\1");
  EXPECT_EQ(first_selected("x aa", 'a'), "x aa");
  EXPECT_EQ(first_selected("x aa\n", 'a'), "x aa\n");
}

TEST_F(RegexDialects, RejectedLinesDoNotStopTheSearch) {
  compile("\\(ab\\)\\1");
  EXPECT_EQ(first_selected("ab ab\nabx\nxabab\n"), "xabab\n");
  EXPECT_EQ(first_selected("ab ab\nab"), "none");
}

// The engine allows groups 4096 deep; the wrapping for -w and -x puts the pattern in one more
// group, which the automaton must still accept.
TEST_F(RegexDialects, DeepestPatternBuildsWithWrapping) {
  std::string pattern;
  for (int i = 0; i < 4096; ++i) pattern += "\\(";
  pattern += "a";
  for (int i = 0; i < 4096; ++i) pattern += "\\)";
  search_options.whole_words = 1;
  search_options.whole_lines = 1;
  compile(pattern);
  EXPECT_EQ(first_selected("ab\na\n"), "a\n");
}

// Candidates on nearly every line make the automaton take over from the literal search for a
// while, and the search comes back later; the lines selected do not change on either side.
TEST_F(RegexDialects, DenseCandidatesSelectTheSameLines) {
  std::mt19937 random(3);
  std::string text;
  std::vector<std::string> expected;
  for (int stretch = 0; stretch < 8; ++stretch) {
    bool dense = stretch % 2 == 0;
    for (size_t size = 0; size < (size_t{1} << 20);) {
      std::string line = dense ? "a x" : "b y";
      if (random() % 50 == 0) line = random() % 2 ? "xa1" : "ab1";
      if (line[1] == 'a') expected.push_back(line);
      text += line + "\n";
      size += line.size() + 1;
    }
  }
  set_class_window_use(false);
  compile("a[0-9]");
  ASSERT_NE(search_literals, nullptr);
  EXPECT_EQ(exact_must_count, 0);
  EXPECT_EQ(all_selected(text), expected);
}

// a[ab]\{30\}c has a state for every set of the last 31 bytes that were a, so nearly every byte
// of random a/b lines makes new states. Their storage stays within the budget: the automaton
// discards them and leaves lines to the engine for a while, and the lines selected stay right.
TEST_F(RegexDialects, RunawayAutomatonLeavesLinesToTheEngine) {
  std::mt19937 random(11);
  std::string text;
  while (text.size() < (size_t{2} << 20)) {
    size_t length = 20 + random() % 80;
    for (size_t k = 0; k < length; ++k) text += random() % 40 == 0 ? 'c' : random() % 2 ? 'a' : 'b';
    text += '\n';
  }
  std::vector<std::string> expected;
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    std::string line = text.substr(at, next - at);
    for (size_t i = 0; i + 32 <= line.size(); ++i) {
      if (line[i] == 'a' && line.find('c', i) == i + 31) {
        expected.push_back(line);
        break;
      }
    }
  }
  set_class_window_use(false);
  compile("a[ab]\\{30\\}c");
  EXPECT_GT(expected.size(), 100u);
  EXPECT_EQ(all_selected(text), expected);
  EXPECT_GT(matcher_dfa.accel->next_engine_stretch, 0);
  EXPECT_LE(matcher_dfa.accel->state_bytes + matcher_dfa.accel->row_memo_bytes,
            2 * automaton_memory_budget(&matcher_dfa));
}

// The engine deciding every line alone selects what the automaton with the engine's confirmation
// selects, whether it is handed the lines one by one or skips by one scan those in which no match
// can begin: random back-reference patterns over random lines, under -w, -x and -i, with matches
// on the first and the last line and a last line with or without its newline. Some groups and
// gaps can take a newline, which the scan must not cross.
TEST_F(RegexDialects, EngineAloneSelectsWhatTheAutomatonPasses) {
  std::mt19937 random(17);
  const char* groups[] = {"a", "[ab]", "[a-c]*", "b*", ".", "[A-Ca-c][a-c]*", "[[:space:]a]"};
  const char* gaps[] = {"", " ", "x", ".*", " *", "[[:space:]]"};
  const char* edges[][2] = {{"", ""}, {"\\<", "\\>"}, {"^", ""}, {"", "$"}, {"\\b", "\\B"}};
  int scanned = 0;
  for (int round = 0; round < 300; ++round) {
    const auto& edge = edges[random() % 5];
    std::string pattern = std::string(edge[0]) + "\\(" + groups[random() % 7];
    if (random() % 3 == 0) pattern += groups[random() % 7];
    pattern += std::string("\\)") + gaps[random() % 6] + "\\1" + edge[1];
    std::string text;
    for (int line = random() % 12; line >= 0; --line) {
      for (int k = random() % 9; k > 0; --k) text += "abcAB x  -"[random() % 10];
      if (line > 0 || random() % 2) text += '\n';
    }
    release_regex_matchers();
    search_options = SearchOptions{};
    search_options.whole_words = random() % 3 == 0;
    search_options.whole_lines = random() % 3 == 0;
    search_options.ignore_case = random() % 3 == 0;
    compile(pattern);
    ASSERT_TRUE(zaqregex::engine_has_backrefs(&engine_pattern)) << pattern;
    scanned += zaqregex::engine_plan_within_line(&engine_pattern);
    set_engine_alone(EngineAlone::kAlways);
    const std::vector<std::string> alone = all_selected(text);
    set_plan_scan(false);
    const std::vector<std::string> by_line = all_selected(text);
    set_plan_scan(true);
    set_engine_alone(EngineAlone::kNever);
    const std::vector<std::string> passed = all_selected(text);
    EXPECT_EQ(alone, passed) << pattern << " over\n" << text;
    EXPECT_EQ(by_line, passed) << pattern << " over\n" << text;
  }
  EXPECT_GT(scanned, 100);
}

// Where the automaton passes nearly every line to the engine, the engine takes over for a while
// and the automaton comes back where it turns lines away; the lines selected do not change.
TEST_F(RegexDialects, EngineAloneStretchesSelectTheSameLines) {
  std::mt19937 random(5);
  std::string text;
  for (int stretch = 0; stretch < 4; ++stretch) {
    const bool dense = stretch % 2 == 0;
    for (size_t size = text.size() + (size_t{3} << 19); text.size() < size;) {
      if (dense) {
        text += random() % 8 == 0 ? "see see it\n" : "see the it\n";
      } else {
        text += random() % 8 == 0 ? "so so\n" : "-+-+-+-+-+-+-\n";
      }
    }
  }
  compile("\\<\\([a-z][a-z]*\\) \\1\\>");
  set_engine_alone(EngineAlone::kNever);
  const std::vector<std::string> expected = all_selected(text);
  EXPECT_GT(expected.size(), 1000u);
  set_engine_alone(EngineAlone::kMeasured);
  EXPECT_EQ(all_selected(text), expected);
}

}  // namespace
}  // namespace dorv
