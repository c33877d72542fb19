// Unit tests of the regular-expression engine: how pattern text reads under the syntax words,
// leftmost-longest results and registers, the end-of-line flag, case folding, errors and limits.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "zaqregex/engine_program.h"
#include "zaqregex/zaqregex.h"

namespace {

using zaqregex::EnginePattern;
using zaqregex::EngineRegisters;

constexpr unsigned long kBasic = 2822;
constexpr unsigned long kExtended = 43292;
constexpr unsigned long kPosix = 47900;

// A pattern compiled under a syntax word, with its registers; released on destruction.
struct Compiled {
  EnginePattern pattern{};
  EngineRegisters registers{};
  const char* error = nullptr;

  Compiled(unsigned long syntax, std::string_view text, bool fold = false) {
    zaqregex::engine_set_syntax(syntax);
    pattern.case_fold = fold;
    error = zaqregex::engine_compile(text.data(), text.size(), &pattern);
  }
  ~Compiled() {
    zaqregex::engine_free(&pattern);
    zaqregex::engine_free_registers(&registers);
  }

  // "start-end" of the search over the whole text, "none", or "error: <text>".
  std::string search(std::string_view text, bool not_at_end = false) {
    if (error != nullptr) return std::string("error: ") + error;
    pattern.not_at_end_of_line = not_at_end;
    ptrdiff_t n = static_cast<ptrdiff_t>(text.size());
    ptrdiff_t start = zaqregex::engine_search(&pattern, text.data(), n, 0, n, &registers);
    if (start < 0) return "none";
    return span(0);
  }

  std::string span(size_t k) const {
    if (registers.starts[k] < 0) return "unset";
    return std::to_string(registers.starts[k]) + "-" + std::to_string(registers.ends[k]);
  }
};

struct Case {
  unsigned long syntax;
  std::string_view pattern;
  std::string_view text;
  std::string_view expected;
};

std::string describe(const Case& c) {
  return "syntax " + std::to_string(c.syntax) + " pattern \"" + std::string(c.pattern) +
         "\" text \"" + std::string(c.text) + "\"";
}

void run_cases(const Case* cases, size_t count, bool fold = false, bool not_at_end = false) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    Compiled compiled(c.syntax, c.pattern, fold);
    EXPECT_EQ(compiled.search(c.text, not_at_end), c.expected) << describe(c);
  }
}

using namespace std::string_view_literals;

TEST(EngineSyntax, OperatorsUnderTheThreeWords) {
  static const Case cases[] = {
      // Groups, alternation, ?, + and braces are operators only after a backslash in the basic
      // word, only plain in the extended words.
      {kBasic, "\\(ab\\)\\{2\\}", "xabab", "1-5"},
      {kBasic, "(ab){2}", "(ab){2}", "0-7"},
      {kExtended, "(ab){2}", "abab{2}", "2-7"},
      {kPosix, "(ab){2}", "xabab", "1-5"},
      {kPosix, "\\{2\\}", "{2}", "0-3"},
      {kBasic, "a\\|b", "b", "0-1"},
      {kBasic, "a|b", "a|b", "0-3"},
      {kExtended, "a|b", "b", "0-1"},
      {kExtended, "a\\|b", "a|b", "0-3"},
      {kBasic, "ab\\+c", "abbc", "0-4"},
      {kBasic, "ab+c", "ab+c", "0-4"},
      {kBasic, "ab\\?c", "ac", "0-2"},
      {kExtended, "ab+c", "abbc", "0-4"},
      {kExtended, "ab\\+c", "ab+c", "0-4"},
      {kExtended, "ab?c", "ac", "0-2"},
      // A newline separates alternatives in all three words.
      {kBasic, "x\nb", "ab", "1-2"},
      {kExtended, "x\nb", "ab", "1-2"},
      {kPosix, "(x\nb)c", "bc", "0-2"},
      // '^' anchors by the previous-token rule in the basic word.
      {kBasic, "a^b", "a^b", "0-3"},
      {kBasic, "^a", "ba", "none"},
      {kBasic, "\\(^a\\)", "ab", "0-1"},
      {kBasic, "x\\|^a", "ba", "none"},
      {kBasic, "^^", "a^", "none"},
      {kBasic, "^^", "^a", "0-1"},
      {kExtended, "a^b", "a^b", "none"},
      // '$' anchors only before the end, a close-group, a bar or a newline in the basic word.
      {kBasic, "a$b", "a$b", "0-3"},
      {kBasic, "a$", "ab", "none"},
      {kBasic, "\\(a$\\)", "ba", "1-2"},
      {kBasic, "a$\\|x", "ab", "none"},
      {kBasic, "a$\nx", "ba", "1-2"},
      {kBasic, "a$)", "a$)", "0-3"},
      {kExtended, "a$b", "a$b", "none"},
      // '*' with nothing before it is ordinary in the basic word, an operator on an empty
      // operand in the extended words.
      {kBasic, "*a", "b*a", "1-3"},
      {kBasic, "\\(*a\\)", "*a", "0-2"},
      {kBasic, "x\\|*a", "*a", "0-2"},
      {kBasic, "^*", "a*", "none"},
      {kBasic, "^*", "*a", "0-1"},
      {kBasic, "^**", "**a", "0-2"},
      {kBasic, "\\?a", "?a", "0-2"},
      {kExtended, "*a", "*a", "1-2"},
      {kExtended, "(*a)", "a", "0-1"},
      {kExtended, "^*a", "ba", "1-2"},
      // Escaped bytes that are not operators stand for themselves.
      {kBasic, "\\*\\.\\[", "a*.[", "1-4"},
      {kBasic, "a\\\\", "a\\", "0-2"},
      {kExtended, "\\(\\)", "()", "0-2"},
      {kBasic, "\\a\\}", "a}", "0-2"},
      // Empty operands: an empty pattern, alternative or group matches the empty string.
      {kBasic, "", "abc", "0-0"},
      {kExtended, "()", "abc", "0-0"},
      {kExtended, "a|", "bc", "0-0"},
      {kExtended, "|a", "a", "0-1"},
      {kBasic, "\\{2\\}", "x", "0-0"},
      // NUL bytes are ordinary in patterns and text.
      {kBasic, "a\0b"sv, "xa\0b"sv, "1-4"},
      {kBasic, "a.b", "a\0b"sv, "0-3"},
  };
  run_cases(cases, std::size(cases));
}

TEST(EngineSyntax, CountedRepetition) {
  static const Case cases[] = {
      {kBasic, "a\\{2\\}", "aaa", "0-2"},
      {kBasic, "a\\{2,\\}", "aaaa", "0-4"},
      {kBasic, "a\\{,2\\}", "aaa", "0-2"},
      {kBasic, "ba\\{2,3\\}", "baaaa", "0-4"},
      {kBasic, "ba\\{2,3\\}", "ba", "none"},
      {kBasic, "ba\\{3,2\\}", "baaaa", "0-4"},
      {kBasic, "ba\\{3,2\\}", "baa", "none"},
      {kBasic, "ba\\{,\\}", "baaa", "0-4"},
      {kBasic, "ba\\{0,\\}c", "bc", "0-2"},
      {kBasic, "ba\\{1\\}c", "bac", "0-3"},
      {kBasic, "ba\\{0\\}c", "bac", "none"},
      {kBasic, "ba\\{0\\}c", "bc", "0-2"},
      {kBasic, "ba\\{0,0\\}c", "bc", "0-2"},
      {kBasic, "ba\\{,0\\}c", "bac", "none"},
      {kBasic, "\\(ab\\)\\{2\\}", "ababab", "0-4"},
      {kBasic, "a*\\{2\\}b", "aab", "0-3"},
      {kPosix, "a{2,}", "aaaa", "0-4"},
      {kPosix, "a{,1}b", "aab", "1-3"},
      {kPosix, "(a|b){3}", "xabba", "1-4"},
      {kExtended, "a{2}", "a{2}", "0-4"},
      {kBasic, "a{2}", "a{2}", "0-4"},
      {kBasic, "a\\{2}", "", "error: Malformed repeat count"},
      {kBasic, "a\\{x\\}", "", "error: Malformed repeat count"},
      {kBasic, "a\\{2", "", "error: Unfinished repeat count"},
      {kBasic, "a\\{", "", "error: Unfinished repeat count"},
      {kBasic, "a\\{2,", "", "error: Unfinished repeat count"},
      {kBasic, "a\\{2\\", "", "error: Unfinished repeat count"},
      {kPosix, "a{x}", "", "error: Malformed repeat count"},
      {kPosix, "a{2", "", "error: Unfinished repeat count"},
      {kPosix, "a{2\\}", "", "error: Malformed repeat count"},
  };
  run_cases(cases, std::size(cases));
}

TEST(EngineSyntax, BracketExpressions) {
  static const Case cases[] = {
      {kBasic, "[]a]", "x]", "1-2"},
      {kBasic, "[]a]", "xa", "1-2"},
      {kBasic, "[^]a]", "]a\nb", "3-4"},
      {kBasic, "[^]a]", "]a\n", "none"},
      {kBasic, "[a-]", "x-", "1-2"},
      {kBasic, "[z-a]", "az-", "none"},
      {kBasic, "[a-c]*", "abcd", "0-3"},
      {kBasic, "[\\]", "a\\", "1-2"},
      {kBasic, "[\\n]", "n", "0-1"},
      {kBasic, "[[:alpha:]]*", "ab1", "0-2"},
      {kBasic, "[[:digit:][:upper:]]*", "1Ab", "0-2"},
      {kBasic, "[[:space:]]", "a\tb", "1-2"},
      {kBasic, "[[:punct:]]", "a_b", "1-2"},
      {kBasic, "[[:alnum:]]", "_", "none"},
      {kBasic, "[[:graph:]]", " ", "none"},
      {kBasic, "[[:print:]]", " ", "0-1"},
      {kBasic, "[[:cntrl:]]", "a\x7f", "1-2"},
      {kBasic, "[[:xdigit:]]*", "fF9g", "0-3"},
      {kBasic, "[[:lower:]]", "Ab", "1-2"},
      {kBasic, "[^[:alpha:]]", "a\xe9", "1-2"},
      // An unknown (or upper-case) class name leaves the '[' an ordinary member.
      {kBasic, "[[:foo:]]", "f]", "0-2"},
      {kBasic, "[[:foo:]]", "f", "none"},
      {kBasic, "[[:ALPHA:]]", ":]", "0-2"},
      {kBasic, "[[=a=]]", "=]", "0-2"},
      {kBasic, "[[:alpha:]", "", "error: Unmatched [ or [^"},
      {kBasic, "[a", "", "error: Unmatched [ or [^"},
      {kBasic, "[", "", "error: Unmatched [ or [^"},
      {kBasic, "[^", "", "error: Unmatched [ or [^"},
      {kBasic, "[a-", "", "error: Unmatched [ or [^"},
      {kBasic, "[]", "", "error: Unmatched [ or [^"},
      // Syntax bits beyond the three words: list escapes, class names off.
      {kBasic | 0x1, "[\\]]", "]", "0-1"},
      {kBasic | 0x1, "[a\\-z]", "-", "0-1"},
      {kBasic & ~0x4ul, "[[:alpha:]]", "a", "none"},
      {kBasic & ~0x4ul, "[[:alpha:]]", ":]", "0-2"},
  };
  run_cases(cases, std::size(cases));
}

TEST(EngineSyntax, DotWordOperatorsAndAnchors) {
  static const Case cases[] = {
      {kBasic, ".", "\n", "none"},
      {kExtended, ".", "\n\0"sv, "1-2"},
      {kPosix, "a.*", "ab\ncd", "0-2"},
      {kBasic, "\\w", "_", "none"},
      {kBasic, "\\w*", "a9_", "0-2"},
      {kBasic, "\\W", "a_", "1-2"},
      {kBasic, "\\W", "\n", "0-1"},
      {kBasic, "\\W", "\xff", "0-1"},
      {kBasic, "\\<a", "ba a", "3-4"},
      {kBasic, "a\\>", "ab a", "3-4"},
      {kBasic, "a\\>", "a_", "0-1"},
      {kBasic, "\\bx", "ax x", "3-4"},
      {kBasic, "\\Bx", "ax", "1-2"},
      {kBasic, "\\Bx", "x", "none"},
      {kBasic, "\\<", "", "none"},
      {kBasic, "[ab]\\?\\<a", "b-b -a", "5-6"},
      {kBasic, "\\B", "", "0-0"},
      {kBasic, "\\>", "ab", "2-2"},
      {kExtended, "\\<\\>", "a", "none"},
      {kBasic, "^$", "", "0-0"},
      {kBasic, "$", "abc", "3-3"},
      {kBasic, "a\nb$", "xb", "1-2"},
      // Syntax bits beyond the three words.
      {kBasic | 0x40, ".", "\n", "0-1"},
      {kBasic | 0x80, ".", "\0"sv, "none"},
      {kBasic & ~0x100ul, "[^a]", "\n", "0-1"},
      {kBasic | 0x8, "a^b", "a^b", "none"},
      {kBasic | 0x8, "a$b", "a$b", "none"},
      {kBasic | 0x10, "*a", "a", "0-1"},
      {kBasic & ~0x800ul, "a\nb", "b", "none"},
      {kBasic & ~0x800ul, "a\nb", "a\nb", "0-3"},
      {kExtended | 0x400, "a|b+?", "a|b+?", "0-5"},
      {kExtended | 0x400, "a\nb", "b", "none"},
      {kBasic | 0x400, "a\\|b", "a|b", "0-3"},
      {kExtended | 0x20000, "a)", "a)", "0-2"},
      {kExtended | 0x20000, "(a))", "a)", "0-2"},
      {kExtended | 0x20, "a", "a", "0-1"},
      {kBasic | 0x10000, "a", "a", "0-1"},
  };
  run_cases(cases, std::size(cases));
}

TEST(EngineSyntax, BackReferences) {
  static const Case cases[] = {
      {kBasic, "\\(a\\)\\1", "xaay", "1-3"},
      {kBasic, "\\(a\\)\\1", "xaby", "none"},
      {kBasic, "\\(a*\\)b\\1", "aabaa", "0-5"},
      {kBasic, "\\(a*\\)b\\1$", "aaba", "1-4"},
      {kBasic, "\\([ab]\\)\\1", "abba", "1-3"},
      {kExtended, "(a|b)\\1", "abba", "1-3"},
      {kPosix, "(a)(b)\\2\\1", "xabba", "1-5"},
      {kBasic, "\\(a\\)\\|b\\1", "b", "none"},
      {kBasic, "\\(\\)\\1", "x", "0-0"},
      {kBasic, "\\(a\\)*\\1", "b", "none"},
      {kBasic, "\\(a*\\)*x\\1", "x", "0-1"},
      {kBasic, "\\(.\\)\\(.\\)\\2\\1", "xabbay", "1-5"},
      {kBasic, "\\(a\\)\\{2\\}\\1", "aaa", "0-3"},
      {kBasic | 0x4000, "\\1", "1", "0-1"},
      {kBasic, "\\1", "", "error: Invalid back reference"},
      {kBasic, "\\(a\\)\\2", "", "error: Invalid back reference"},
      {kBasic, "\\(a\\1\\)", "", "error: Invalid back reference"},
      {kExtended, "(a(b)\\2)\\1", "abbabb", "0-6"},
      // Loops nested in a loop whose body can match empty keep registers of their own: the
      // outer loop never repeats after an empty iteration, so b\2 never finds group 2 set.
      {kBasic, "\\(\\(\\)\\2*\\|b\\2\\)*", "b", "0-0"},
      {kBasic, "\\(\\(\\)\\2\\|b\\2\\)*", "b", "0-0"},
      {kPosix, ".()*(\\1(\\1)?\\3*|((b\\3)))*", "bbb", "0-1"},
      {kBasic, "\\(\\(\\(\\(\\(\\(\\(\\(a\\)*\\)*\\)*\\)*\\)*\\)*\\)*\\)*\\1", "aaab", "0-3"},
      // Each newline-separated pattern numbers its own groups; a bar does not restart them.
      {kBasic, "\\(a\\)\\1\n\\(b\\)\\1", "xbb", "1-3"},
      {kExtended, "(a)\\1|(b)\\2", "xbb", "1-3"},
      {kBasic, "\\(a\\)\nb\\1", "", "error: Invalid back reference"},
  };
  run_cases(cases, std::size(cases));
}

TEST(EngineSyntax, GroupErrors) {
  static const Case cases[] = {
      {kBasic, "\\(a", "", "error: Unmatched ( or \\("},
      {kBasic, "a\\)", "", "error: Unmatched ) or \\)"},
      {kBasic, "(a", "(a", "0-2"},
      {kBasic, "a)", "a)", "0-2"},
      {kExtended, "(a", "", "error: Unmatched ( or \\("},
      {kExtended, "a)", "", "error: Unmatched ) or \\)"},
      {kExtended, ")", "", "error: Unmatched ) or \\)"},
      {kExtended, "((a)", "", "error: Unmatched ( or \\("},
      {kBasic, "a\\", "", "error: Trailing backslash"},
      {kBasic, "\\", "", "error: Trailing backslash"},
      // The first error in reading order is the one reported.
      {kExtended, "a)[", "", "error: Unmatched ) or \\)"},
      {kExtended, "([", "", "error: Unmatched [ or [^"},
      {kExtended, "(a\\", "", "error: Trailing backslash"},
  };
  run_cases(cases, std::size(cases));
}

TEST(EngineMatching, LeftmostLongest) {
  static const Case cases[] = {
      {kExtended, "a|ab", "xab", "1-3"},
      {kExtended, "(a|ab)(c|bcd)", "abcd", "0-4"},
      {kExtended, "x*", "aaa", "0-0"},
      {kExtended, "b+|a+b+c", "aabbc", "0-5"},
      {kExtended, "(a*)*b", "aab", "0-3"},
      {kExtended, "(a|b)*c|(a|ab)*c", "abc", "0-3"},
      {kExtended, "a.*b|c", "aXcYb", "0-5"},
      {kBasic, "\\(a\\|ab\\)\\1", "abab", "0-4"},
      {kBasic, "\\(a*\\)\\1", "aaaaa", "0-4"},
      {kBasic, "\\(ab*\\)\\1", "abbab abbabb", "6-12"},
      {kBasic, "\\(a\\|ab\\)\\(c\\|bcd\\)\\2", "abcdbcd", "0-7"},
  };
  run_cases(cases, std::size(cases));
}

// A leading assertion holds at every match start, so starts where it fails are skipped before
// any thread or path begins there; with and without back-references (the two matchers), also
// when a match may begin without a byte.
TEST(EngineMatching, StartsWhereTheLeadingAssertionFails) {
  static const Case cases[] = {
      {kBasic, "\\<ab", "xab ab", "4-6"},
      {kBasic, "\\<\\(ab\\)\\1", "xabab abab", "6-10"},
      {kBasic, "\\b\\(a\\)b\\1", "caba aba", "5-8"},
      {kBasic, "\\Bb", "b ab", "3-4"},
      {kBasic, "\\Bb\\(\\)\\1", "b ab", "3-4"},
      {kBasic, "\\>x*", "ab cd", "2-2"},
      {kBasic, "\\>\\(x*\\)\\1", "ab cd", "2-2"},
      {kBasic, "^ab", "xab", "none"},
      {kBasic, "^\\(a\\)\\1", "baa", "none"},
      {kBasic, "\\<\\<a", "ba a", "3-4"},
      {kExtended, "\\<(ab|cd)", "xcd ab", "4-6"},
  };
  run_cases(cases, std::size(cases));
}

TEST(EngineMatching, GroupRegisters) {
  struct RegisterCase {
    unsigned long syntax;
    std::string_view pattern;
    std::string_view text;
    std::string_view groups;  // spans of groups 1..3
  };
  static const RegisterCase cases[] = {
      {kExtended, "(a)(b)?", "a", "0-1 unset unset"},
      {kExtended, "(a|(b))+", "ab", "1-2 1-2 unset"},
      {kExtended, "(a*)(a*)", "aaa", "0-3 3-3 unset"},
      {kExtended, "x(a|ab)(c|bcd)", "xabcd", "1-2 2-5 unset"},
      {kExtended, "((a)|b)*", "ab", "1-2 0-1 unset"},
      {kBasic, "\\(a*\\)\\1", "aaaa", "0-2 unset unset"},
      {kBasic, "\\(a\\)\\(b*\\)\\1\\2", "abbabb", "0-1 1-3 unset"},
      {kBasic, "\\(\\(a\\)\\|b\\)*\\2", "aba", "1-2 0-1 unset"},
  };
  for (const RegisterCase& c : cases) {
    Compiled compiled(c.syntax, c.pattern);
    ASSERT_NE(compiled.search(c.text), "none") << c.pattern;
    ASSERT_EQ(compiled.registers.count, zaqregex::kRegisterCount);
    std::string groups = compiled.span(1) + " " + compiled.span(2) + " " + compiled.span(3);
    EXPECT_EQ(groups, c.groups) << c.pattern;
    for (size_t k = 4; k < compiled.registers.count; ++k) EXPECT_EQ(compiled.span(k), "unset");
  }
}

TEST(EngineMatching, SearchRangeAndMatchAtAStart) {
  for (std::string_view pattern : {"ab*"sv, "\\(a\\)b*"sv}) {
    Compiled compiled(kBasic, pattern);
    const char* text = "xabbab";
    EXPECT_EQ(zaqregex::engine_search(&compiled.pattern, text, 6, 0, 6, &compiled.registers), 1);
    EXPECT_EQ(compiled.registers.ends[0], 4);
    EXPECT_EQ(zaqregex::engine_search(&compiled.pattern, text, 6, 2, 4, &compiled.registers), 4);
    EXPECT_EQ(zaqregex::engine_search(&compiled.pattern, text, 6, 2, 1, nullptr), -1);
    EXPECT_EQ(zaqregex::engine_search(&compiled.pattern, text, 6, 5, 100, nullptr), -1);
    EXPECT_EQ(zaqregex::engine_search(&compiled.pattern, text, 6, 7, 0, nullptr), -1);
    EXPECT_EQ(zaqregex::engine_match(&compiled.pattern, text, 6, 1, &compiled.registers), 3);
    EXPECT_EQ(compiled.registers.starts[0], 1);
    EXPECT_EQ(zaqregex::engine_match(&compiled.pattern, text, 3, 1, nullptr), 2);
    EXPECT_EQ(zaqregex::engine_match(&compiled.pattern, text, 6, 0, nullptr), -1);
  }
  Compiled empty(kBasic, "b*");
  EXPECT_EQ(zaqregex::engine_match(&empty.pattern, "abb", 3, 0, nullptr), 0);
  EXPECT_EQ(zaqregex::engine_match(&empty.pattern, "abb", 3, 3, nullptr), 0);
  EXPECT_EQ(zaqregex::engine_search(&empty.pattern, "abb", 3, 3, 0, nullptr), 3);
}

TEST(EngineMatching, NotAtEndOfLine) {
  static const Case cases[] = {
      {kBasic, "a$", "a", "none"},
      {kBasic, "a", "a", "0-1"},
      {kBasic, "$", "", "none"},
      {kBasic, "^", "", "0-0"},
      {kBasic, "a\\>", "a", "0-1"},
      {kExtended, "ab?$|a", "ab", "0-1"},
      {kBasic, "\\(a\\)\\1$", "aa", "none"},
      {kBasic, "\\(a\\)\\1$\\|a", "aa", "0-1"},
  };
  run_cases(cases, std::size(cases), false, true);
  Compiled compiled(kBasic, "a$");
  EXPECT_EQ(compiled.search("a", false), "0-1");
  EXPECT_EQ(compiled.search("a", true), "none");
  EXPECT_EQ(compiled.search("a", false), "0-1");
}

TEST(EngineMatching, CaseFolding) {
  static const Case folded[] = {
      {kBasic, "abc", "xABC", "1-4"},       {kBasic, "ABC", "abc", "0-3"},
      {kBasic, "[a-c]*", "BcA", "0-3"},     {kBasic, "[^a]", "Ab", "1-2"},
      {kBasic, "[[:upper:]]", "a", "none"}, {kBasic, "[[:lower:]]", "A", "none"},
      {kBasic, "\\(a\\)\\1", "aA", "0-2"},  {kBasic, "\\(ab\\)\\1", "xAbaB", "1-5"},
      {kBasic, "\\(a\\)\\1", "ab", "none"}, {kBasic, "1", "1", "0-1"},
      {kBasic, "[@-@]", "`", "none"},       {kBasic, "[B-a]\\?\\?\\(\\<A\\+\\).*", "b-b -a", "5-6"},
  };
  run_cases(folded, std::size(folded), true);
  static const Case exact[] = {
      {kBasic, "abc", "ABC", "none"},
      {kBasic, "[^a]", "A", "0-1"},
      {kBasic, "\\(a\\)\\1", "aA", "none"},
  };
  run_cases(exact, std::size(exact), false);
  // The flag is read at search time and survives compiling.
  Compiled compiled(kBasic, "\\(x\\)\\1", true);
  EXPECT_TRUE(compiled.pattern.case_fold);
  EXPECT_EQ(compiled.search("Xx"), "0-2");
  compiled.pattern.case_fold = false;
  EXPECT_EQ(compiled.search("Xx"), "none");
}

TEST(EngineInterface, SyntaxWordRecompileAndFailure) {
  zaqregex::engine_set_syntax(kExtended);
  EXPECT_EQ(zaqregex::engine_set_syntax(kBasic), kExtended);
  EnginePattern pattern{};
  pattern.not_at_end_of_line = true;
  ASSERT_EQ(zaqregex::engine_compile("a+", 2, &pattern), nullptr);
  EXPECT_EQ(zaqregex::engine_match(&pattern, "a+", 2, 0, nullptr), 2);
  zaqregex::engine_set_syntax(kExtended);
  ASSERT_EQ(zaqregex::engine_compile("a+", 2, &pattern), nullptr);
  EXPECT_EQ(zaqregex::engine_match(&pattern, "aa", 2, 0, nullptr), 2);
  EXPECT_TRUE(pattern.not_at_end_of_line);
  EXPECT_NE(zaqregex::engine_compile("(", 1, &pattern), nullptr);
  EXPECT_EQ(pattern.program, nullptr);
  EXPECT_LT(zaqregex::engine_search(&pattern, "a", 1, 0, 1, nullptr), 0);
  EXPECT_LT(zaqregex::engine_match(&pattern, "a", 1, 0, nullptr), 0);
  zaqregex::engine_free(&pattern);
}

std::string repeated(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(EngineLimits, NestingDepth) {
  const size_t depth = zaqregex::kMaxGroupNesting;
  std::string deep = repeated("\\(", depth) + "a" + repeated("\\)", depth);
  Compiled accepted(kBasic, deep);
  ASSERT_EQ(accepted.error, nullptr);
  EXPECT_EQ(accepted.search("xa"), "1-2");
  EXPECT_EQ(accepted.span(9), "1-2");

  Compiled with_backref(kBasic, deep + "\\1");
  ASSERT_EQ(with_backref.error, nullptr);
  EXPECT_EQ(with_backref.search("xaa"), "1-3");

  std::string deeper = repeated("\\(", depth + 1) + "a" + repeated("\\)", depth + 1);
  EXPECT_EQ(Compiled(kBasic, deeper).search("a"), "error: Regular expression too big");
  std::string huge = repeated("(", 100000) + repeated(")", 100000);
  EXPECT_EQ(Compiled(kExtended, huge).search(""), "error: Regular expression too big");
  EXPECT_EQ(Compiled(kExtended, repeated("(", 100000)).search(""),
            "error: Regular expression too big");

  // Long chains that are not nesting are fine.
  Compiled stars(kExtended, "a" + repeated("*", 100000));
  EXPECT_EQ(stars.search("baa"), "0-0");
  Compiled alternatives(kExtended, repeated("ab|", 50000) + "c");
  EXPECT_EQ(alternatives.search("xxc"), "2-3");
}

TEST(EngineLimits, ExpandedSize) {
  static const Case cases[] = {
      {kBasic, "a\\{32767\\}\\{32767\\}", "", "error: Regular expression too big"},
      {kBasic, "\\(a\\{32767\\}\\)\\{32767\\}", "", "error: Regular expression too big"},
      {kBasic, "a\\{99999999999999\\}", "", "error: Regular expression too big"},
      {kBasic, "a\\{1,99999999999999\\}", "", "error: Regular expression too big"},
      {kBasic, "a\\{99999999999999,\\}", "", "error: Regular expression too big"},
      {kPosix, "(((a{100}){100}){100}){100}", "", "error: Regular expression too big"},
      {kPosix, "a{0,0}{99999999}", "", "error: Regular expression too big"},
      {kPosix, "a{0,0}{9}", "b", "0-0"},
      {kPosix, "(a{1000}){1000}", "a", "none"},
      // Few tokens but many instructions: each copy saves nine groups.
      {kPosix, "(((((((((a?)))))))){10000000}", "", "error: Regular expression too big"},
  };
  run_cases(cases, std::size(cases));
}

// A 1 MiB line: the backtracking search keeps one choice per byte of a loop on its own stack.
TEST(EngineLimits, LongLines) {
  const size_t size = size_t{1} << 20;
  std::string line(size, 'a');
  line[size - 2] = 'b';
  line[size - 1] = 'b';
  static const Case cases[] = {
      {kBasic, "a*b", "", "0-1048575"},
      {kBasic, "\\(b\\)\\1", "", "1048574-1048576"},
      {kBasic, "\\(a\\)\\1*b", "", "0-1048575"},
      {kBasic, ".*\\(b\\)\\1", "", "0-1048576"},
  };
  for (const Case& c : cases) {
    Compiled compiled(c.syntax, c.pattern);
    EXPECT_EQ(compiled.search(line), c.expected) << c.pattern;
  }
}

// A long pattern without back-references is compiled to its program on its first search: the
// syntax word in force then does not matter, errors come from engine_compile as ever, and the
// program matches as one built at once would.
TEST(EngineLimits, LongPatternBuiltOnFirstSearch) {
  Compiled counted(kBasic, "ab\\{70000\\}c\\|\\(d\\)");
  ASSERT_EQ(counted.error, nullptr);
  zaqregex::engine_set_syntax(kExtended);
  const std::string bs(70000, 'b');
  EXPECT_EQ(counted.search("xa" + bs + "c"), "1-70003");
  EXPECT_EQ(counted.span(1), "unset");
  EXPECT_EQ(counted.search("a" + bs.substr(1) + "cd"), "70001-70002");
  EXPECT_EQ(counted.span(1), "70001-70002");
  Compiled broken(kBasic, "a\\{70000\\}\\(");
  EXPECT_EQ(broken.search("a"), "error: Unmatched ( or \\(");
}

// A long list of words joined by newlines (as -f joins them) nests one alternative per word;
// every word still matches as itself, the last as well as the first.
TEST(EngineLimits, LongListOfAlternatives) {
  std::string list;
  for (int i = 0; i < 20000; ++i) list += "w" + std::to_string(i) + "x\n";
  list += "last";
  Compiled compiled(kBasic, list);
  ASSERT_EQ(compiled.error, nullptr);
  EXPECT_EQ(compiled.search("a w0x"), "2-5");
  EXPECT_EQ(compiled.search("w19999x w1x"), "0-7");
  EXPECT_EQ(compiled.search("xlast"), "1-5");
  EXPECT_EQ(compiled.search("w20000x"), "none");
}

// Patterns whose paths multiply (nested loops, chained loops after a back-reference) stay
// polynomial: the search remembers the states it has explored.
TEST(EngineLimits, ManyPaths) {
  static const std::string as(40, 'a');
  static const Case cases[] = {
      {kBasic, "\\(a*\\)*b\\1", "", "0-41"},
      {kBasic, "\\(a\\)\\1.*.*.*y", "", "none"},
      {kBasic, "\\(a\\|aa\\)*\\(b\\)\\2", "", "none"},
      {kBasic, "\\(\\(a*\\)*\\)*c\\1", "", "41-42"},
  };
  for (const Case& c : cases) {
    Compiled compiled(c.syntax, c.pattern);
    EXPECT_EQ(compiled.search(as + "bc"), c.expected) << c.pattern;
  }
  Compiled nested(kBasic, "\\(a*\\)*b\\1");
  EXPECT_EQ(nested.search(as + "baa"), "0-43");
  EXPECT_EQ(nested.span(1), "38-40");
}

// Guarded loops (their bodies can match empty) stacked or nested around a group: how far each
// has come must not multiply the states remembered, which used to make these exponential in
// practice. Stacked loops compiled as written and as one loop.
TEST(EngineLimits, GuardedLoopsAroundAGroup) {
  const std::string as(200, 'a');
  for (const bool written : {true, false}) {
    zaqregex::engine_testing.stacked_loops_as_written = written;
    Compiled stacked(kExtended, "(a+)+++?+++\\1b");
    zaqregex::engine_testing.stacked_loops_as_written = false;
    EXPECT_EQ(stacked.search("b" + as + "c"), "none") << written;
    EXPECT_EQ(stacked.search("b" + as + "b"), "1-202") << written;
    EXPECT_EQ(stacked.span(1), "199-200") << written;
  }
  Compiled starred(kExtended, "()\\1((.*)*\\r\\r)");
  EXPECT_EQ(starred.search("rr" + std::string(5000, 'a')), "0-2");
  EXPECT_EQ(starred.span(3), "0-0");
}

// A *, + or ? stacked on another is compiled as one loop unless a group inside its operand can
// match empty; either way each stacked form must match as written (with the stacking switch on)
// and, where the groups allow it, as the single loop does, with the same groups, also on a
// back-reference to a group outside the operand or inside it (where there is no such group all
// fail to compile alike).
TEST(EngineMatching, StackedLoopsMatchAsWrittenAndAsOneLoop) {
  struct Form {
    std::string_view stacked;
    std::string_view single;  // empty: no single loop matches alike
  };
  static const Form forms[] = {{"a**", "a*"},
                               {"a+*", "a*"},
                               {"a?*", "a*"},
                               {"a*+", "a*"},
                               {"a++", "a+"},
                               {"a?+", "a*"},
                               {"a*?", "a*"},
                               {"a+?", "a*"},
                               {"a??", "a?"},
                               {"a+?+*", "a*"},
                               {".***", ".*"},
                               {"(a)++", "(a)+"},
                               {"[ab]+?", "[ab]*"},
                               {"\\1**", "\\1*"},
                               {"\\1+?", "\\1*"},
                               {"(a|ab)+*", "(a|ab)*"},
                               {"(a|ab)?+", "(a|ab)*"},
                               {"((a)|b)++?", "((a)|b)*"},
                               {"(a+)+++?+++", "(a+)*"},
                               {"(a*)+*", ""},
                               {"(()|a)++", ""},
                               {"(a|b*)?+", ""}};
  static const std::string_view texts[] = {"",         "b",    "aab",   "xy",    "xay",   "xaaay",
                                           "ab\nxaby", "bbba", "xbbay", "aabab", "abbaab"};
  for (const auto& [stacked, single] : forms) {
    for (const std::string_view shape : {"%", "x%y", "(b)%", "^%$", "%\\2", "%\\1b"}) {
      std::string one(shape), other(shape);
      one.replace(one.find('%'), 1, stacked);
      other.replace(other.find('%'), 1, single);
      zaqregex::engine_testing.stacked_loops_as_written = true;
      Compiled written(kExtended, one);
      zaqregex::engine_testing.stacked_loops_as_written = false;
      Compiled merged(kExtended, one), alone(kExtended, other);
      for (std::string_view text : texts) {
        const std::string what = one + " on \"" + std::string(text) + "\"";
        const std::string found = written.search(text);
        EXPECT_EQ(merged.search(text), found) << what;
        if (!single.empty()) {
          EXPECT_EQ(alone.search(text), found) << what << " and " << other;
        }
        if (found == "none" || found.starts_with("error")) continue;
        for (size_t k = 1; k <= 3; ++k) {
          EXPECT_EQ(merged.span(k), written.span(k)) << what << " group " << k;
          if (!single.empty()) {
            EXPECT_EQ(alone.span(k), written.span(k)) << what << " group " << k;
          }
        }
      }
    }
  }
}

// A random back-reference-free pattern over a small alphabet with every operator.
std::string random_pattern(std::mt19937& random, bool intervals, int depth) {
  static const char* const atoms[] = {"a",   "b",   ".",   "[ab]", "[^a]", "^",   "$",
                                      "\\<", "\\>", "\\b", "\\B",  "\\w",  "\\W", "()"};
  static const char* const counts[] = {"{0,2}", "{1}", "{2,}", "{0}", "{,1}", "{2,1}", "{1,3}"};
  std::string out;
  const int pieces = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < pieces; ++i) {
    const unsigned choice = random() % 10;
    if (depth < 3 && choice < 2) {
      out += "(" + random_pattern(random, intervals, depth + 1) + ")";
    } else if (depth < 3 && choice == 2) {
      out += "(" + random_pattern(random, intervals, depth + 1) + "|" +
             random_pattern(random, intervals, depth + 1) + ")";
    } else {
      out += atoms[random() % std::size(atoms)];
    }
    const unsigned op = random() % 8;
    if (op == 0) out += "*";
    if (op == 1) out += "+";
    if (op == 2) out += "?";
    if (op == 3 && intervals) out += counts[random() % std::size(counts)];
  }
  return out;
}

// "start-end" of a search, then the longest match at every start.
std::string all_results(EnginePattern* pattern, EngineRegisters* registers,
                        const std::string& text) {
  const ptrdiff_t n = static_cast<ptrdiff_t>(text.size());
  std::string out;
  const ptrdiff_t start = zaqregex::engine_search(pattern, text.data(), n, 0, n, registers);
  out += start < 0 ? "none" : std::to_string(start) + "-" + std::to_string(registers->ends[0]);
  for (ptrdiff_t at = 0; at <= n; ++at) {
    out += " " + std::to_string(zaqregex::engine_match(pattern, text.data(), n, at, nullptr));
  }
  return out;
}

// The thread-list simulation (patterns without back-references) and the backtracking search
// (patterns with them) agree on every match: the same pattern behind an empty group and a
// back-reference to it runs on the backtracking search.
TEST(EngineMatching, SimulationAndBacktrackingAgree) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 3000; ++round) {
    const bool posix = round % 2 == 1;
    const std::string inner = random_pattern(random, posix, 0);
    Compiled simulated(posix ? kPosix : kExtended, "(" + inner + ")", round % 3 == 0);
    Compiled backtracked(posix ? kPosix : kExtended, "()\\1(" + inner + ")", round % 3 == 0);
    ASSERT_EQ(simulated.error, nullptr) << inner;
    ASSERT_EQ(backtracked.error, nullptr) << inner;
    for (int t = 0; t < 4; ++t) {
      std::string text;
      const size_t length = random() % 8;
      for (size_t i = 0; i < length; ++i) text += "ab A"[random() % 4];
      const bool not_at_end = t == 3;
      simulated.pattern.not_at_end_of_line = not_at_end;
      backtracked.pattern.not_at_end_of_line = not_at_end;
      EXPECT_EQ(all_results(&simulated.pattern, &simulated.registers, text),
                all_results(&backtracked.pattern, &backtracked.registers, text))
          << "pattern " << inner << " text \"" << text << "\"";
    }
  }
}

// The word-start candidates found 64 bytes at a time, copies of a back-reference in a row
// compared at once and possessive loops spanned eight bytes at a time give what the byte-by-byte
// assertion test, one comparison per copy and loops stepped byte by byte give, on texts long
// enough to span several blocks and runs, with and without folding.
TEST(EngineMatching, WordStartBlocksAndBackrefRunsAgreeWithTheSlowWays) {
  static const char* const patterns[] = {
      "\\<\\([a-z][a-z]*\\) \\1\\>", "\\<\\(a\\|b\\)\\1\\1\\1\\1",
      "\\(ab*\\)\\1\\1\\1x",         "\\(a\\)\\(\\1\\1\\|b\\)\\1\\1\\1",
      "\\(\\)\\1\\1\\<ab",           "\\(a*\\)\\1\\1\\1\\>",
      "\\(-\\)\\1*[abA ]*x"};
  std::mt19937 random(20261225);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const size_t length = 150 + random() % 200;
    for (size_t i = 0; i < length; ++i) text += "aab bA-x"[random() % 8];
    for (const char* pattern : patterns) {
      for (const bool fold : {false, true}) {
        zaqregex::engine_testing = {};
        Compiled fast(kBasic, pattern, fold);
        const std::string want = all_results(&fast.pattern, &fast.registers, text);
        zaqregex::engine_testing.no_word_start_scan = true;
        zaqregex::engine_testing.no_backref_runs = true;
        zaqregex::engine_testing.no_spans = true;
        Compiled slow(kBasic, pattern, fold);
        EXPECT_EQ(all_results(&slow.pattern, &slow.registers, text), want)
            << pattern << (fold ? " -i" : "") << " on \"" << text << "\"";
        zaqregex::engine_testing = {};
      }
    }
  }
}

}  // namespace
