// Must-string extraction: the string and list operations, the answers for typical patterns, the
// case-folded build, and the quiet give-up on patterns too long for the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dfa/dfa.h"
#include "dfa/dfa_syntax.h"
#include "dfa/must_strings.h"
#include "dfa/parser.h"

namespace dorv {
namespace {

constexpr uint32_t BASIC = 2822;
constexpr uint32_t EXTENDED = 43292;
constexpr uint32_t POSIX_EXTENDED = 47900;

std::multiset<std::string> contents(char* const* list) {
  std::multiset<std::string> out;
  for (size_t i = 0; list[i] != nullptr; ++i) out.insert(list[i]);
  return out;
}

char** list_of(std::initializer_list<const char*> strings) {
  char** list = string_list_new();
  for (const char* s : strings) list = string_list_add(list, s, std::strlen(s));
  return list;
}

TEST(MustStringOpsTest, FindSubstring) {
  const char* hay = "abcabd";
  EXPECT_EQ(find_substring(hay, "abd"), hay + 3);
  EXPECT_EQ(find_substring(hay, "ab"), hay);
  EXPECT_EQ(find_substring(hay, "abe"), nullptr);
  EXPECT_EQ(find_substring(hay, ""), hay);
  EXPECT_EQ(find_substring("", ""), nullptr);
  EXPECT_EQ(find_substring("ab", "abc"), nullptr);
}

// The linear search against the place-by-place reference, over strings of few distinct bytes
// (periodic and nearly periodic needles are where a search can go wrong), with needles cut from
// the haystack and needles of their own.
TEST(MustStringOpsTest, LinearSearchAgreesWithReference) {
  std::mt19937 random(8);
  auto text = [&random](size_t length, int alphabet) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      out += static_cast<char>(random() % 8 == 0 ? '\xfe' : 'a' + random() % alphabet);
    }
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    int alphabet = 1 + round % 3;
    std::string hay = text(random() % 40, alphabet);
    std::string needle;
    if (round % 2 == 0 && !hay.empty()) {
      size_t from = random() % hay.size();
      needle = hay.substr(from, random() % (hay.size() - from + 1));
      if (round % 4 == 0 && !needle.empty()) needle[random() % needle.size()] ^= 1;
    } else {
      // A needle made of a short period, repeated, perhaps with one byte changed.
      std::string period = text(1 + random() % 4, alphabet);
      while (needle.size() < random() % 30) needle += period;
      if (round % 3 == 0 && !needle.empty()) needle.back() = 'a';
    }
    const char* expected = find_substring_reference(hay.c_str(), needle.c_str());
    ASSERT_EQ(find_substring(hay.c_str(), needle.c_str()), expected) << hay << " / " << needle;
  }
  // Only the lengths given count: the bytes past them are not read.
  const char text_and_more[] = "abcabd";
  EXPECT_EQ(find_substring_in(text_and_more, 5, "abd", 3), nullptr);
  EXPECT_EQ(find_substring_in(text_and_more, 6, "abdx", 3), text_and_more + 3);
  EXPECT_EQ(find_substring_in(text_and_more, 0, "", 0), nullptr);
  // A repetitive needle longer than the haystack, and one just as long: no time at all.
  std::string run(200000, 'a');
  std::string longer = run + "a";
  EXPECT_EQ(find_substring(run.c_str(), longer.c_str()), nullptr);
  std::string near = std::string(100000, 'a') + "b" + std::string(99999, 'a');
  EXPECT_EQ(find_substring(run.c_str(), near.c_str()), nullptr);
  EXPECT_EQ(find_substring(longer.c_str(), run.c_str()), longer.c_str());
}

TEST(MustStringOpsTest, AppendAndDuplicate) {
  char* s = string_duplicate("ab");
  s = string_append(s, "cd");
  EXPECT_STREQ(s, "abcd");
  char* same = string_append(s, "");
  EXPECT_EQ(same, s);
  EXPECT_EQ(string_append(s, nullptr), s);
  std::free(s);
  char* empty = string_append(nullptr, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  release_if_set(empty);
  release_if_set(nullptr);
}

TEST(MustStringOpsTest, ListKeepsNoStringInsideAnother) {
  char** list = list_of({"b", "c", "xbcy"});
  EXPECT_EQ(contents(list), (std::multiset<std::string>{"xbcy"}));
  list = string_list_add(list, "bc", 2);
  EXPECT_EQ(contents(list), (std::multiset<std::string>{"xbcy"}));
  list = string_list_add(list, "qq", 1);
  EXPECT_EQ(contents(list), (std::multiset<std::string>{"xbcy", "q"}));
  list = string_list_add(list, "qxbcyq", 6);
  EXPECT_EQ(contents(list), (std::multiset<std::string>{"qxbcyq"}));
  string_list_clear(list);
  EXPECT_EQ(list[0], nullptr);
  string_list_release(list);
  EXPECT_EQ(string_list_add(nullptr, "a", 1), nullptr);
}

TEST(MustStringOpsTest, CommonSubstringsAndIntersection) {
  char** common = common_substrings("abcd", "xbcyabz");
  EXPECT_EQ(contents(common), (std::multiset<std::string>{"ab", "bc"}));
  string_list_release(common);
  common = common_substrings("abc", "xyz");
  EXPECT_EQ(contents(common), std::multiset<std::string>{});
  string_list_release(common);
  EXPECT_EQ(common_substrings(nullptr, "a"), nullptr);

  char** l = list_of({"hello", "world"});
  char** r = list_of({"yellow", "wor"});
  char** both = string_list_intersect(l, r);
  EXPECT_EQ(contents(both), (std::multiset<std::string>{"ello", "wor"}));
  char** all = string_list_add_all(both, r);
  EXPECT_EQ(contents(all), (std::multiset<std::string>{"yellow", "wor"}));
  string_list_release(all);
  string_list_release(l);
  string_list_release(r);
  EXPECT_EQ(string_list_intersect(nullptr, nullptr), nullptr);
}

TEST(MustStringOpsTest, FactsResetKeepsStorage) {
  SubexprFacts f{list_of({"ab"}), string_duplicate("a"), string_duplicate("b"),
                 string_duplicate("ab")};
  char* kept = f.exactly;
  facts_reset(&f);
  EXPECT_EQ(f.exactly, kept);
  EXPECT_STREQ(f.starts_with, "");
  EXPECT_STREQ(f.ends_with, "");
  EXPECT_STREQ(f.exactly, "");
  EXPECT_EQ(f.contains[0], nullptr);
  string_list_release(f.contains);
  std::free(f.starts_with);
  std::free(f.ends_with);
  std::free(f.exactly);
}

class MustStringTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (prepared_) dfa_release(&dfa_);
  }

  // The must strings of the pattern: parse and extract, or the whole build.
  void extract(const std::string& pattern, uint32_t syntax) {
    if (prepared_) dfa_release(&dfa_);
    dfa_prepare(&dfa_);
    prepared_ = true;
    set_dfa_syntax(syntax, 0);
    parse_pattern(pattern.data(), pattern.size(), &dfa_);
    extract_must_strings(&dfa_);
  }

  void build(const std::string& pattern, uint32_t syntax, int fold) {
    if (prepared_) dfa_release(&dfa_);
    prepared_ = true;
    set_dfa_syntax(syntax, fold);
    dfa_build(pattern.data(), pattern.size(), &dfa_, 1);
  }

  // "text" or "text (exact)"; "" when nothing is recorded.
  std::string answer() const {
    const MustString* m = dfa_.must_list;
    if (m == nullptr) return "";
    EXPECT_EQ(m->next_node, nullptr);
    return std::string(m->text) + (m->exact_match ? " (exact)" : "");
  }

  // Every recorded string in list order, "text" or "text (exact)", joined by ", ".
  std::string all_answers() const {
    std::string out;
    for (const MustString* m = dfa_.must_list; m != nullptr; m = m->next_node) {
      if (!out.empty()) out += ", ";
      out += std::string(m->text) + (m->exact_match ? " (exact)" : "");
    }
    return out;
  }

  Dfa dfa_{};
  bool prepared_ = false;
};

TEST_F(MustStringTest, AnswersForTypicalPatterns) {
  struct Case {
    std::string pattern;
    uint32_t syntax;
    const char* answer;
  };
  const Case cases[] = {
      {"abc", BASIC, "abc (exact)"},
      {"a*b", BASIC, "b"},
      {"a+", EXTENDED, "a"},
      {"abc|abd", EXTENDED, "ab"},
      {"a.c", BASIC, "a"},
      {"^abc", BASIC, "abc"},
      {"abc$", BASIC, "abc"},
      {"\\(ab\\)\\1", BASIC, "ab"},
      {std::string("ab\0cd", 5), BASIC, ""},
      {"", BASIC, ""},
      {"a\\{3\\}", BASIC, "aaa (exact)"},
      {"x\\(ab\\|cb\\)y", BASIC, "by"},
      {"(foo|foo)", EXTENDED, "foo (exact)"},
      {"foo\nfoo", BASIC, "foo (exact)"},
      {"[ab]cd?", EXTENDED, "c"},
      {"hello world|yellow wor", EXTENDED, "ello"},
      {"(ab){2,}", POSIX_EXTENDED, "abab"},
      {"a{0}b", POSIX_EXTENDED, "b"},
  };
  for (const Case& c : cases) {
    extract(c.pattern, c.syntax);
    EXPECT_EQ(answer(), c.answer) << c.pattern;
  }
}

// When the whole pattern shares no string, each alternative of an alternation that every match
// passes through gives its own, exact when every match of the pattern is exactly it; one
// alternative without a string spoils the set.
TEST_F(MustStringTest, AlternativesGiveOneStringEach) {
  struct Case {
    std::string pattern;
    uint32_t syntax;
    const char* answers;
  };
  const Case cases[] = {
      {"ab|cd", EXTENDED, "ab (exact), cd (exact)"},
      {"foo\nba[rz]", BASIC, "foo (exact), ba"},
      {"foo\\|ba[rz]\\|qux", BASIC, "foo (exact), ba, qux (exact)"},
      {"^ab|cd$|ef+|g\\<h", EXTENDED, "ab, cd, ef, g"},
      {"\\(ab\\)\\1\\|cd", BASIC, "ab, cd (exact)"},
      {"x(ab|cd)y|pq", EXTENDED, "ab, cd, pq (exact)"},
      {"abc|xyz|abc", EXTENDED, "abc (exact), xyz (exact), abc (exact)"},
      {"ab(c|d)|xy", EXTENDED, "ab, xy (exact)"},
      {"x(ab|cd)|ef", EXTENDED, "ab, cd, ef (exact)"},
      {"(x(abc|cde)|efg)h|ijk", EXTENDED, "abc, cde, efg, ijk (exact)"},
      // A shared string is still the answer, alone, unless it is a single byte and every
      // alternative has a string of three bytes or more.
      {"when|where|which|while|whose", EXTENDED, "wh"},
      {"abc|abd", EXTENDED, "ab"},
      {"alpha|beta|gamma", EXTENDED, "alpha (exact), beta (exact), gamma (exact)"},
      {"alpha|ba|gamma", EXTENDED, "a"},
      // An alternative that may match the empty string, or that says nothing about its text.
      {"ab|", EXTENDED, ""},
      {"|ab", EXTENDED, ""},
      {"ab|()|cd", EXTENDED, ""},
      {"ab|c*", EXTENDED, ""},
      {"ab|c?d?", EXTENDED, ""},
      {"ab|[cd]", EXTENDED, ""},
      {"ab\n^", BASIC, ""},
      // An alternation within more pattern, as the -w and -x wrappings make: its strings are
      // no longer exact, and a string the whole pattern shares still wins.
      {"(ab|cd)", EXTENDED, "ab (exact), cd (exact)"},
      {"(^|[^a-z])(ab|cd)([^a-z]|$)", EXTENDED, "ab, cd"},
      {"^\\(ab\\|cd\\)$", BASIC, "ab, cd"},
      {"(ab|cd)+", EXTENDED, "ab, cd"},
      {"[a-z](ab|cd)(efg|hij)", EXTENDED, "efg, hij"},
      {"(ab|cd)x", EXTENDED, "x"},
      {"(ab|cd)*", EXTENDED, ""},
      {"(ab|cd)?x*", EXTENDED, ""},
      // The pass stops at the byte 0: nothing, not even the other alternatives.
      {std::string("ab|c\0d", 6), EXTENDED, ""},
  };
  for (const Case& c : cases) {
    extract(c.pattern, c.syntax);
    EXPECT_EQ(all_answers(), c.answers) << c.pattern;
  }
}

TEST_F(MustStringTest, CaseFoldedAlternatives) {
  build("FOO\nBa[RZ]", BASIC, 1);
  EXPECT_EQ(all_answers(), "foo (exact), ba");
  // Another reading once lower-cased: no strings at all.
  build("[[:ALPHA:]\\|]x\nfoo", BASIC, 1);
  EXPECT_EQ(all_answers(), "");
}

// Words with no common string, as from a word list: one string each, in the order given, exact
// when the words are the whole pattern, whatever their number. Inside more pattern they only find
// candidates, and past a limit the automaton alone is the faster; then there are none.
TEST_F(MustStringTest, AlternativesGiveTheirWords) {
  auto words = [](int count, const char* mark) {
    std::pair<std::string, std::string> out;  // the pattern's words, the expected answers
    for (int i = 0; i < count; ++i) {
      // The first 13 words share no byte, so no string is common to all.
      std::string word = {static_cast<char>('a' + 2 * (i % 13)),
                          static_cast<char>('b' + 2 * (i % 13))};
      if (i >= 13) word += std::to_string(i / 13);
      if (i > 0) {
        out.first += "\\|";
        out.second += ", ";
      }
      out.first += word;
      out.second += word + mark;
    }
    return out;
  };
  auto exact = words(10000, " (exact)");
  extract(exact.first, BASIC);
  EXPECT_EQ(all_answers(), exact.second);
  auto inexact = words(MAX_INEXACT_ALTERNATIVE_STRINGS, "");
  extract("[xy]\\(" + inexact.first + "\\)", BASIC);
  EXPECT_EQ(all_answers(), inexact.second);
  extract("[xy]\\(" + words(MAX_INEXACT_ALTERNATIVE_STRINGS + 1, "").first + "\\)", BASIC);
  EXPECT_EQ(all_answers(), "");
  // Over the budget, the alternatives give up as quietly as the pass does.
  extract(std::string(20000, 'a') + "|" + std::string(20000, 'a') + "|b", EXTENDED);
  EXPECT_EQ(all_answers(), "");
}

TEST_F(MustStringTest, CaseFoldedBuild) {
  build("ABC", BASIC, 1);
  EXPECT_EQ(answer(), "abc (exact)");
  build("[[:alpha:]\\|]x", BASIC, 1);
  EXPECT_EQ(answer(), "x");
  // [:ALPHA:] is ordinary members in the pattern but a class name once lower-cased: the lowered
  // reading says every match contains x, while the pattern itself also matches a lone letter.
  build("[[:ALPHA:]\\|]x", BASIC, 1);
  EXPECT_EQ(answer(), "");
  build("[[:ALPHA:]\\|]x", BASIC, 0);
  EXPECT_EQ(answer(), "");
}

TEST_F(MustStringTest, DiscardEmptiesTheList) {
  extract("abc", BASIC);
  std::string second = "abd";
  dfa_.token_count = dfa_.charset_count = dfa_.stack_depth = 0;
  dfa_.position_count = dfa_.pattern_count = 0;
  parse_pattern(second.data(), second.size(), &dfa_);
  extract_must_strings(&dfa_);
  ASSERT_NE(dfa_.must_list, nullptr);
  ASSERT_NE(dfa_.must_list->next_node, nullptr);
  EXPECT_STREQ(dfa_.must_list->text, "abd");
  discard_must_strings(&dfa_);
  EXPECT_EQ(dfa_.must_list, nullptr);
}

TEST_F(MustStringTest, LongPatternsGiveUpQuietly) {
  std::string literal(2000, 'a');
  extract(literal, BASIC);
  EXPECT_EQ(answer(), literal + " (exact)");
  // Far beyond the work budget: no answer, and no long wait for it.
  extract(std::string(1000000, 'a'), BASIC);
  EXPECT_EQ(answer(), "");
  extract(std::string(20000, 'a') + "|" + std::string(20000, 'a'), EXTENDED);
  EXPECT_EQ(answer(), "");
  // Many short alternatives stay cheap.
  std::string words;
  for (int i = 0; i < 10000; ++i) words += "word" + std::to_string(i) + "\n";
  words += "word";
  extract(words, BASIC);
  EXPECT_EQ(answer(), "word");
}

// Texts known exactly, and byte runs, joined the quick way give the answers and spend the work that
// the general concatenation does, so the budget runs out at the same place: runs after other
// operands, bytes and texts met again, repeated groups, and literals and groups just below and
// above a small budget.
TEST_F(MustStringTest, ExactJoinsAgreeWithTheGeneralConcatenation) {
  struct Case {
    std::string pattern;
    uint32_t syntax;
  };
  std::vector<Case> cases = {
      {"abcdefg", BASIC},
      {"aaaa", BASIC},
      {"abab", BASIC},
      {"a", BASIC},
      {"x*abcabd", BASIC},
      {"\\(ab\\)cd\\(ef\\)*gh", BASIC},
      {"ab[cd]efg", BASIC},
      {"ab|cd|abce", EXTENDED},
      {"(ab|ab)cd", EXTENDED},
      {"a+bc", EXTENDED},
      {"^abc$", BASIC},
      {"\\bword\\b", BASIC},
      {"foo\nbar\nfoobar", BASIC},
      {"ab\\{3\\}c", BASIC},
      {"zzza\\|zzzb", BASIC},
      {"(ab)(ba)(ab)(aba)", EXTENDED},
      {"(abc){12}", POSIX_EXTENDED},
      {"(a)(a)(aa)b(ab){2}", POSIX_EXTENDED},
      {"x(yz)*(ab)(ab)", EXTENDED},
  };
  std::mt19937 random(5);
  for (int k = 0; k < 20; ++k) {
    std::string text;
    for (int n = 0; n < 30; ++n) text += static_cast<char>('a' + random() % 3);
    cases.push_back({text, BASIC});
    cases.push_back({text.substr(0, 10) + "|" + text.substr(5, 12), EXTENDED});
  }
  auto run = [&](const Case& c, int runs) {
    must_string_exact_joins = runs;
    extract(c.pattern, c.syntax);
    // Past the budget, the reference stops within a join; only having passed it counts.
    return std::make_pair(all_answers(),
                          std::min(must_string_work_spent(), must_string_work_budget + 1));
  };
  for (const Case& c : cases) EXPECT_EQ(run(c, 1), run(c, 0)) << c.pattern;
  const int64_t budget = must_string_work_budget;
  must_string_work_budget = 20000;
  int answered = 0;
  for (size_t length = 20; length <= 80; ++length) {
    Case literal{std::string(length, 'a').replace(length / 2, 1, "b"), BASIC};
    Case groups{"(ab)(ab){" + std::to_string(length / 4) + "}", POSIX_EXTENDED};
    for (const Case& c : {literal, groups}) {
      auto joined = run(c, 1);
      EXPECT_EQ(joined, run(c, 0)) << c.pattern;
      answered += !joined.first.empty();
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 122);
  must_string_work_budget = budget;
  must_string_exact_joins = 1;
}

}  // namespace
}  // namespace dorv
