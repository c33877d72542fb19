// Tests of the fixed-string dialect: splitting the pattern text into keywords, the -x and -w
// tests (with the retry of shorter keywords), case folding, and what execute_fixed returns for a
// range, driven the way the search loop drives it.
#include "matchers/fixed_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/search_options.h"
#include "base/vector_level.h"
#include "literal/literal_set.h"
#include "matchers/matcher_table.h"

namespace dorv {

namespace {

using std::string;
using Lines = std::vector<string>;

struct Flags {
  int i = 0, w = 0, x = 0;
};

void compile(const string& pattern, Flags flags) {
  if (search_literals != nullptr) literal_set_free(search_literals);
  search_options = SearchOptions{};
  search_options.ignore_case = flags.i;
  search_options.whole_words = flags.w;
  search_options.whole_lines = flags.x;
  compile_fixed(pattern.data(), pattern.size());
}

// The selected lines of input, found as the search loop finds them: one execute call per rest of
// the range, the empty remainder after a final newline never counted as a line.
Lines select_lines(const string& pattern, Flags flags, const string& input) {
  compile(pattern, flags);
  std::vector<char> buffer(input.begin(), input.end());
  buffer.push_back('\x7f');  // the writable byte past the range
  char* start = buffer.data();
  char* const end = start + input.size();
  Lines lines;
  while (start < end) {
    char* line_end = nullptr;
    char* line = execute_fixed(start, static_cast<size_t>(end - start), &line_end);
    if (line == nullptr || line == end) break;
    EXPECT_GE(line, start);
    EXPECT_GT(line_end, line);
    EXPECT_LE(line_end, end);
    lines.emplace_back(line, line_end);
    start = line_end;
  }
  EXPECT_EQ(buffer.back(), '\x7f');
  return lines;
}

TEST(CompileFixed, PatternLinesBecomeKeywords) {
  compile("foo\nbar", {});
  EXPECT_EQ(search_literals->keyword_count, 2);
  compile("foo\n", {});
  EXPECT_EQ(search_literals->keyword_count, 1);
  EXPECT_EQ(search_literals->min_length, 3u);
  compile("", {});
  EXPECT_EQ(search_literals->keyword_count, 1);
  EXPECT_EQ(search_literals->min_length, 0u);
  compile("a\n\nb", {});
  EXPECT_EQ(search_literals->keyword_count, 3);
  EXPECT_EQ(search_literals->min_length, 0u);
  compile("\n", {});
  EXPECT_EQ(search_literals->keyword_count, 1);
  EXPECT_EQ(search_literals->min_length, 0u);
}

TEST(CompileFixed, IgnoreCaseBuildsTheFoldTable) {
  compile("Foo", {.i = 1});
  EXPECT_EQ(search_literals->fold_table, case_fold_table);
  for (int b = 0; b < 256; ++b) {
    int expected = b >= 'A' && b <= 'Z' ? b + 32 : b;
    EXPECT_EQ(case_fold_table[b], expected) << b;
  }
  compile("Foo", {});
  EXPECT_EQ(search_literals->fold_table, nullptr);
}

struct Case {
  const char* name;
  string pattern;
  Flags flags;
  string input;
  Lines expected;
};

TEST(ExecuteFixed, SelectsLines) {
  const string cafe = "caf\xC3\xA9\n";
  const std::vector<Case> cases = {
      {"two keywords",
       "foo\nbar",
       {},
       "a foo\nnone\nbar b\nfoobar\n",
       {"a foo\n", "bar b\n", "foobar\n"}},
      {"final newline adds no empty keyword", "foo\n", {}, "x\nfoo\n", {"foo\n"}},
      {"empty pattern selects every line", "", {}, "a\n\nb", {"a\n", "\n", "b"}},
      {"empty pattern, -x: empty lines", "", {.x = 1}, "a\n\nb\n\n", {"\n", "\n"}},
      {"empty pattern, -w: nothing", "", {.w = 1}, "a\n\n b \n", {}},
      {"-x", "abc", {.x = 1}, "abcd\nxabc\nabc\nabc", {"abc\n", "abc"}},
      {"-x, longer keyword at the same start", "ab\nabc", {.x = 1}, "abc\nab\n", {"abc\n", "ab\n"}},
      {"-w", "foo", {.w = 1}, "foo_\na foo b\n_foo\nfoo2\nfoo", {"a foo b\n", "foo"}},
      {"-w, high bytes are no word bytes", "caf", {.w = 1}, cafe, {cafe}},
      {"-w, longer keyword fails, later occurrence",
       "foobar\nfoo",
       {.w = 1},
       "foobarx foo\nfoobarx foox\n",
       {"foobarx foo\n"}},
      {"-w, shorter keyword at the same start", "foo\nfoo b", {.w = 1}, "foo bx\n", {"foo bx\n"}},
      {"-w, the longer keyword ends in a non-word byte", "a \na", {.w = 1}, "a b\n", {"a b\n"}},
      {"-w with an empty keyword", "\nfoo", {.w = 1}, "xfoo\nx foo\n", {"x foo\n"}},
      {"-x wins over -w", "", {.w = 1, .x = 1}, "a\n\n", {"\n"}},
      {"-x wins over -w, a word is not a line",
       "foo",
       {.w = 1, .x = 1},
       "foo bar\nfoo\n",
       {"foo\n"}},
      {"-i", "Foo", {.i = 1}, "bar\nfOO\n", {"fOO\n"}},
      {"-i, several keywords", "ABC\nxyz", {.i = 1}, "XyZ\nabc\nab\n", {"XyZ\n", "abc\n"}},
      {"NUL bytes", string("a\0b", 3), {}, string("a b\nxa\0b\n\0\n", 11), {string("xa\0b\n", 5)}},
      {"keyword at the very end", "end", {}, "x\nthe end", {"the end"}},
      {"keyword across lines is no match", "a", {.x = 1}, "ba\nab\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_lines(c.pattern, c.flags, c.input), c.expected);
  }
}

TEST(ExecuteFixed, ReturnsLineStartAndEnd) {
  compile("needle", {});
  char text[] = "one\ntwo needle two\nthree";
  size_t size = std::strlen(text);
  char* line_end = nullptr;
  char* line = execute_fixed(text, size, &line_end);
  EXPECT_EQ(line, text + 4);
  EXPECT_EQ(line_end, text + 19);
  EXPECT_EQ(execute_fixed(text + 19, size - 19, &line_end), nullptr);
}

TEST(ExecuteFixed, EmptyRemainderAfterTheLastNewline) {
  compile("", {.x = 1});
  char text[] = "a\n\0";
  char* line_end = nullptr;
  EXPECT_EQ(execute_fixed(text, 2, &line_end), text + 2);
  EXPECT_EQ(line_end, text + 2);
  EXPECT_EQ(execute_fixed(text + 2, 0, &line_end), text + 2);
}

TEST(ExecuteFixed, EmptyRangeWithAKeywordFindsNothing) {
  compile("a", {});
  char text[] = "\0";
  char* line_end = nullptr;
  EXPECT_EQ(execute_fixed(text, 0, &line_end), nullptr);
}

// Under -x and -w a rejected occurrence lets the search skip ahead (to the next line start, or past
// the next non-word byte after a failed left side); the one-byte restart is the reference. Small
// alphabets make keywords overlap, repeat and nest, the cases where a skip could miss a line.
TEST(ExecuteFixed, SkippingRestartsSelectWhatOneByteRestartsSelect) {
  std::mt19937 random(11);
  const string alphabet(
      "aab_ \n\0\xC3"
      "A",
      9);
  auto text = [&](size_t max_length) {
    string s(random() % (max_length + 1), 'a');
    for (char& c : s) c = alphabet[random() % alphabet.size()];
    return s;
  };
  const Flags flag_sets[] = {
      {.x = 1}, {.w = 1}, {.w = 1, .x = 1}, {.i = 1, .w = 1}, {.i = 1, .x = 1}};
  for (int round = 0; round < 600; ++round) {
    // Keywords are mostly prefixes of one stem, so that several start at one place; the stem is
    // planted in the input.
    string stem = text(6);
    std::erase(stem, '\n');
    string pattern;
    for (int k = static_cast<int>(random() % 4); k >= 0; --k) {
      string keyword = random() % 3 != 0 ? stem.substr(0, random() % (stem.size() + 1)) : text(5);
      std::erase(keyword, '\n');
      pattern += keyword + (k > 0 ? "\n" : "");
    }
    string input = text(40);
    input.insert(random() % (input.size() + 1), stem);
    for (const Flags& flags : flag_sets) {
      SCOPED_TRACE(testing::Message() << "round " << round << " -i" << flags.i << " -w" << flags.w
                                      << " -x" << flags.x);
      set_fixed_restart_reference(true);
      const Lines expected = select_lines(pattern, flags, input);
      set_fixed_restart_reference(false);
      ASSERT_EQ(select_lines(pattern, flags, input), expected);
    }
  }
}

// count_fixed (with the vector scan's own line count for a single keyword) counts the lines that
// execute_fixed selects one by one, at every vector level. The inputs run over many 64-byte blocks,
// with several occurrences to a line, lines that end inside and beyond the block of an
// occurrence, a last line without a newline, and repetitive stretches that make the vector count
// hand over to the search.
TEST(CountFixed, CountsTheLinesExecuteSelects) {
  std::mt19937 random(5);
  // With the bytes just outside the word bytes' ranges, and one above 127.
  const string alphabet("ab_ \nAB1@[`{/:\xC1");
  auto text = [&](size_t length, const string& letters) {
    string s(length, 'a');
    for (char& c : s) c = letters[random() % letters.size()];
    return s;
  };
  const Flags flag_sets[] = {{}, {.w = 1}, {.x = 1}, {.i = 1}, {.i = 1, .w = 1}};
  // The last keyword's tested bytes are all a, so long runs of a make its candidates fail.
  const std::vector<string> patterns = {
      "ab",   "a",      "b_a", "abba",         "bab a",
      "AbaB", "ab\nba", "",    text(70, "ab"), string(20, 'a') + "b" + string(20, 'a')};
  for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
    set_vector_level(static_cast<VectorLevel>(level));
    for (int round = 0; round < 24; ++round) {
      string input = text(random() % 2000, round % 4 == 0 ? "a\n" : alphabet);
      if (round % 3 == 0) input += string(random() % 500, 'a') + "ab";
      for (const string& pattern : patterns) {
        for (const Flags& flags : flag_sets) {
          SCOPED_TRACE(testing::Message()
                       << "level " << level << " round " << round << " \"" << pattern << "\" -i"
                       << flags.i << " -w" << flags.w << " -x" << flags.x);
          const auto expected = static_cast<int64_t>(select_lines(pattern, flags, input).size());
          ASSERT_EQ(count_fixed(input.data(), input.size()), expected);
        }
      }
    }
  }
  set_vector_level(vector_level_supported());
}

// The vector line count decides 64 starts at a time and carries whether the line running on is
// still open from one block to the next: lines of one to three hundred bytes, each holding the
// keyword or not, at a random place with word or other bytes (NUL and bytes above 127 among
// them) beside it, so that lines and occurrences begin, end and run across block boundaries
// everywhere; exact keywords (one with a NUL, one ending in bytes above 127) and one longer than
// the bytes tested by vector, with and without -w and -i, at every vector level.
TEST(CountFixed, LinesAcrossBlocksAreCountedOnce) {
  std::mt19937 random(11);
  const string filler(" -xY_9.\xE9\0", 9);
  const struct {
    string keyword;
    Flags flags;
  } cases[] = {{"count", {}},
               {"count", {.w = 1}},
               {"ReTurn", {.i = 1}},
               {"ReTurn", {.i = 1, .w = 1}},
               {"zebrafish_q", {}},
               {"zebrafish_q", {.w = 1}},
               {"caf\xC3\xA9", {.w = 1}},
               {string("n\0L", 3), {.i = 1}}};
  for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
    set_vector_level(static_cast<VectorLevel>(level));
    for (const auto& c : cases) {
      for (int round = 0; round < 6; ++round) {
        string input;
        while (input.size() < 6000) {
          string line(1 + random() % 300, ' ');
          for (char& b : line) b = filler[random() % filler.size()];
          for (int k = random() % 3; k > 0; --k) {
            string keyword = c.keyword;
            if (c.flags.i && random() % 2 == 0) keyword[0] ^= 0x20;
            line.replace(random() % line.size(), 0, keyword);
          }
          input += line + "\n";
        }
        if (round % 2 == 1) input.pop_back();
        SCOPED_TRACE(testing::Message() << "level " << level << " \"" << c.keyword << "\" -i"
                                        << c.flags.i << " -w" << c.flags.w << " round " << round);
        const auto expected = static_cast<int64_t>(select_lines(c.keyword, c.flags, input).size());
        ASSERT_EQ(count_fixed(input.data(), input.size()), expected);
      }
    }
  }
  set_vector_level(vector_level_supported());
}

// A set of several keywords is counted by the packed search's line count, which verifies the
// candidates of 64 starts at a time and counts the lines holding an occurrence; count_fixed and
// count_literal_lines must count the lines execute_fixed selects, at every vector level. Random
// sets of two to nine keywords over bytes with NUL and bytes above 127, with and without -i and
// -w (whose test of each keyword's sides the count makes as it verifies a start), in
// inputs with newlines, occurrences crowded several to a line and planted at the input's start and
// end (with and without a last newline); and keywords whose tested bytes pass all over runs of a
// where every candidate fails, so that the count hands over to the search in mid-input.
TEST(CountFixed, KeywordSetsCountTheLinesExecuteSelects) {
  std::mt19937 random(23);
  const string alphabet("ab\n\0\xE9\xC3 zA", 9);
  auto text = [&](size_t length) {
    string s(length, 'a');
    for (char& c : s) c = alphabet[random() % alphabet.size()];
    return s;
  };
  int vector_counts = 0;
  for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
    set_vector_level(static_cast<VectorLevel>(level));
    for (int round = 0; round < 60; ++round) {
      std::vector<string> keywords(2 + random() % 8);
      string pattern;
      for (string& keyword : keywords) {
        if (round % 5 == 4) {
          keyword = string(8 + random() % 4, 'a') + "b";
        } else {
          for (size_t length = 1 + random() % 5; keyword.size() < length;) {
            const char c = alphabet[random() % alphabet.size()];
            if (c != '\n') keyword += c;
          }
        }
        pattern += (pattern.empty() ? "" : "\n") + keyword;
      }
      string input = round % 5 == 4 ? string(500 + random() % 3000, 'a') : text(random() % 3000);
      for (int plant = random() % 40; plant > 0; --plant) {
        const string& keyword = keywords[random() % keywords.size()];
        input.insert(random() % (input.size() + 1), keyword);
      }
      input = keywords[0] + input + keywords[1];
      if (round % 2 == 0) input += "\n";
      for (const Flags& flags : {Flags{}, Flags{.i = 1}, Flags{.w = 1}, Flags{.i = 1, .w = 1}}) {
        SCOPED_TRACE(testing::Message() << "level " << level << " round " << round << " -i"
                                        << flags.i << " -w" << flags.w);
        const auto expected = static_cast<int64_t>(select_lines(pattern, flags, input).size());
        ASSERT_EQ(count_fixed(input.data(), input.size()), expected);
        if (flags.w != 0) continue;
        ASSERT_EQ(count_literal_lines(input.data(), input.size()), expected);
        const char* line = input.data();
        if (literal_set_count_lines(search_literals, &line, input.data() + input.size(),
                                    WordSides{}) > 0) {
          ++vector_counts;
        }
      }
    }
  }
  EXPECT_GT(vector_counts, 0);
  set_vector_level(vector_level_supported());
}

}  // namespace
}  // namespace dorv
