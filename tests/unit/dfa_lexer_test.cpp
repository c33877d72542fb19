// The automaton's character sets, class names and pattern lexer: tokens, counts, sets and errors
// under the three dialect syntax words.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "dfa/dfa.h"
#include "dfa/dfa_syntax.h"
#include "dfa/lexer.h"

namespace dorv {
namespace {

constexpr uint32_t BASIC = 2822;
// This word takes braces as ordinary bytes, so a{2} lexes as four bytes; POSIX_EXTENDED reads the
// same text as a counted repetition.
constexpr uint32_t EXTENDED = 43292;
constexpr uint32_t POSIX_EXTENDED = 47900;

struct Lexed {
  std::vector<Token> tokens;
  std::vector<std::vector<int32_t>> repeats;  // low, high, has_upper of each TOK_REPEAT
};

// Lexes the whole pattern into a fresh record, which the fixture releases.
class LexerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (prepared_) dfa_release(&dfa_);
  }

  // Puts the lexer's global state at the start of the pattern and reads to the end. Each call
  // releases the record of the call before, so a charset token is meaningful only until the next
  // call, and its members must be asked for first.
  Lexed lex(const std::string& pattern, uint32_t syntax, int fold = 0) {
    if (prepared_) dfa_release(&dfa_);
    dfa_prepare(&dfa_);
    prepared_ = true;
    set_dfa_syntax(syntax, fold);
    target_dfa = &dfa_;
    // The cursor borrows the pattern's bytes and the length bounds it, so a NUL inside the pattern
    // is read as a byte and does not end it.
    lex_cursor = reinterpret_cast<const unsigned char*>(pattern.data());
    lex_remaining = pattern.size();
    // This and the next value stand for a pattern's start, where ^ anchors and a basic * has no
    // operand yet and is ordinary.
    previous_token = TOK_END;
    expecting_operand = 1;
    open_groups = 0;
    case_changed_reading = 0;
    Lexed out;
    for (Token t = next_token(); t != TOK_END; t = next_token()) {
      out.tokens.push_back(t);
      // The bounds live in globals that another repetition would overwrite, so they are copied as
      // soon as the token arrives.
      if (t == TOK_REPEAT) out.repeats.push_back({repeat_low, repeat_high, repeat_has_upper});
    }
    return out;
  }

  // The bytes of the set behind a charset token.
  std::string members(Token t) {
    EXPECT_GE(t, TOK_CHARSET_BASE);
    std::string bytes;
    // EXPECT_GE reports a plain byte token but goes on, so this return keeps the index below from
    // going negative.
    if (t < TOK_CHARSET_BASE) return bytes;
    // Members come out in ascending byte order, so expected strings must be sorted: "[a-]" gives
    // "-a".
    for (unsigned c = 0; c < 256; ++c) {
      if (charset_has(c, &dfa_.charsets[t - TOK_CHARSET_BASE])) bytes += static_cast<char>(c);
    }
    return bytes;
  }

  std::string all_but(const std::string& excluded) {
    std::string bytes;
    for (unsigned c = 0; c < 256; ++c) {
      if (excluded.find(static_cast<char>(c)) == std::string::npos) bytes += static_cast<char>(c);
    }
    return bytes;
  }

  Dfa dfa_{};
  bool prepared_ = false;
};

std::vector<Token> bytes(const std::string& s) {
  std::vector<Token> out;
  // Going through unsigned char makes the byte 0xC9 the token 201; a signed char could turn it
  // negative.
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// A byte's word is its value divided by 32 and its bit is the remainder: 127 is bit 31 of word 3,
// 128 is bit 0 of word 4.
TEST(CharSetTest, BytesLandInTheirWordAndBit) {
  const unsigned byte_values[] = {0, 31, 32, 127, 128, 255};
  const int words[] = {0, 0, 1, 3, 4, 7};
  const int bits[] = {0, 31, 0, 31, 0, 31};
  for (int i = 0; i < 6; ++i) {
    CharSet set;
    charset_clear(&set);
    charset_add(byte_values[i], &set);
    for (int w = 0; w < 8; ++w) {
      EXPECT_EQ(set.words[w], w == words[i] ? 1u << bits[i] : 0u) << byte_values[i];
    }
    EXPECT_TRUE(charset_has(byte_values[i], &set));
    charset_remove(byte_values[i], &set);
    EXPECT_FALSE(charset_has(byte_values[i], &set));
  }
}

TEST(CharSetTest, InvertCopyAndEqual) {
  CharSet a, b;
  charset_clear(&a);
  charset_add('x', &a);
  charset_copy(&a, &b);
  EXPECT_EQ(charset_equal(&a, &b), 1);
  charset_invert(&b);
  EXPECT_EQ(charset_equal(&a, &b), 0);
  EXPECT_FALSE(charset_has('x', &b));
  EXPECT_TRUE(charset_has('y', &b));
  EXPECT_TRUE(charset_has(255, &b));
}

TEST(CharSetTest, ClassPredicates) {
  for (unsigned c = 128; c < 256; ++c) {
    for (const ClassNameRow* row = class_name_table; row->name != nullptr; ++row) {
      EXPECT_EQ(row->predicate(c), 0) << row->name << ' ' << c;
    }
  }
  EXPECT_EQ(class_print(' '), 1);
  EXPECT_EQ(class_graph(' '), 0);
  EXPECT_EQ(class_alnum('_'), 0);
  EXPECT_EQ(class_punct('_'), 1);
  EXPECT_EQ(class_space('\v'), 1);
  EXPECT_EQ(class_cntrl(127), 1);
  EXPECT_EQ(class_xdigit('f'), 1);
  EXPECT_EQ(class_xdigit('g'), 0);
  int rows = 0;
  while (class_name_table[rows].name != nullptr) ++rows;
  EXPECT_EQ(rows, 11);
  // The names lack the opening bracket but include the closing ":]", so they can be compared as
  // they stand with the text behind the "[".
  EXPECT_STREQ(class_name_table[0].name, ":alpha:]");
  EXPECT_STREQ(class_name_table[10].name, ":cntrl:]");
}

TEST_F(LexerTest, EmptyPatternEndsAtOnce) {
  EXPECT_TRUE(lex("", BASIC).tokens.empty());
}

TEST_F(LexerTest, Backslashes) {
  // The exit runs in a child process, so the fixture carries on with its own state; the expression
  // matches one backslash.
  EXPECT_EXIT(lex("ab\\", BASIC), ::testing::ExitedWithCode(2), "Unfinished \\\\ escape");
  EXPECT_EQ(lex("\\\\", BASIC).tokens, bytes("\\"));
  EXPECT_EQ(lex("\\a\\.", BASIC).tokens, bytes("a."));
}

// In the basic syntax ^ anchors at the start and after an opened group, a bar or a newline that
// separates alternatives; elsewhere it is a byte. Under EXTENDED it anchors in the middle of a
// pattern too.
TEST_F(LexerTest, CaretAnchorsOnlyInItsPlaces) {
  EXPECT_EQ(lex("a^b", BASIC).tokens, bytes("a^b"));
  EXPECT_EQ(lex("^a", BASIC).tokens, (std::vector<Token>{TOK_LINE_START, 'a'}));
  EXPECT_EQ(lex("\\(^a", BASIC).tokens, (std::vector<Token>{TOK_LPAREN, TOK_LINE_START, 'a'}));
  EXPECT_EQ(lex("a\\|^b", BASIC).tokens, (std::vector<Token>{'a', TOK_ALT, TOK_LINE_START, 'b'}));
  EXPECT_EQ(lex("a\n^b", BASIC).tokens, (std::vector<Token>{'a', TOK_ALT, TOK_LINE_START, 'b'}));
  EXPECT_EQ(lex("\\^a", BASIC).tokens, bytes("^a"));
  EXPECT_EQ(lex("a^b", EXTENDED).tokens, (std::vector<Token>{'a', TOK_LINE_START, 'b'}));
}

// Whether a basic $ anchors depends on what follows, so the lexer has to look ahead: the end, a
// closing group, a bar or a newline makes it an anchor.
TEST_F(LexerTest, DollarAnchorsOnlyInItsPlaces) {
  EXPECT_EQ(lex("a$b", BASIC).tokens, bytes("a$b"));
  EXPECT_EQ(lex("a$", BASIC).tokens, (std::vector<Token>{'a', TOK_LINE_END}));
  EXPECT_EQ(lex("a$\\)", BASIC).tokens, (std::vector<Token>{'a', TOK_LINE_END, TOK_RPAREN}));
  EXPECT_EQ(lex("a$\\|b", BASIC).tokens, (std::vector<Token>{'a', TOK_LINE_END, TOK_ALT, 'b'}));
  EXPECT_EQ(lex("a$\nb", BASIC).tokens, (std::vector<Token>{'a', TOK_LINE_END, TOK_ALT, 'b'}));
  EXPECT_EQ(lex("a$)", BASIC).tokens, bytes("a$)"));
  EXPECT_EQ(lex("a$b", EXTENDED).tokens, (std::vector<Token>{'a', TOK_LINE_END, 'b'}));
  EXPECT_EQ(lex("\\$", EXTENDED).tokens, bytes("$"));
  // A bar that SYN_NO_QMARK_PLUS_ALT makes ordinary still ends the anchor's place.
  EXPECT_EQ(lex("a$\\|", BASIC | SYN_NO_QMARK_PLUS_ALT).tokens,
            (std::vector<Token>{'a', TOK_LINE_END, '|'}));
}

TEST_F(LexerTest, StarNeedsAnOperandUnlessAnywhere) {
  EXPECT_EQ(lex("*a", BASIC).tokens, bytes("*a"));
  EXPECT_EQ(lex("\\(*", BASIC).tokens, (std::vector<Token>{TOK_LPAREN, '*'}));
  EXPECT_EQ(lex("^*", BASIC).tokens, (std::vector<Token>{TOK_LINE_START, '*'}));
  // The first star has no operand and becomes a byte, which then serves as the operand of the
  // second.
  EXPECT_EQ(lex("**", BASIC).tokens, (std::vector<Token>{'*', TOK_STAR}));
  EXPECT_EQ(lex("a\\|*", BASIC).tokens, (std::vector<Token>{'a', TOK_ALT, '*'}));
  EXPECT_EQ(lex("*a", EXTENDED).tokens, (std::vector<Token>{TOK_STAR, 'a'}));
  EXPECT_EQ(lex("a\\*", EXTENDED).tokens, bytes("a*"));
}

// The basic word spells ?, +, | and the groups with a backslash and takes the bare forms as bytes;
// the extended word swaps the two.
TEST_F(LexerTest, OperatorSpellingsPerWord) {
  struct Case {
    const char* pattern;
    uint32_t syntax;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"a\\?b\\+", BASIC, {'a', TOK_OPTIONAL, 'b', TOK_PLUS}},
      {"a?b+", BASIC, bytes("a?b+")},
      {"a?b+", EXTENDED, {'a', TOK_OPTIONAL, 'b', TOK_PLUS}},
      {"a\\?b\\+", EXTENDED, bytes("a?b+")},
      {"a\\|b|c", BASIC, {'a', TOK_ALT, 'b', '|', 'c'}},
      {"a\\|b|c", EXTENDED, {'a', '|', 'b', TOK_ALT, 'c'}},
      {"\\(a\\)(b)", BASIC, {TOK_LPAREN, 'a', TOK_RPAREN, '(', 'b', ')'}},
      {"\\(a\\)(b)", EXTENDED, {'(', 'a', ')', TOK_LPAREN, 'b', TOK_RPAREN}},
      {"a\\{2\\}{", EXTENDED, bytes("a{2}{")},
      {"\\1\\9", BASIC, {TOK_BACKREF, TOK_BACKREF}},
      {"\\1", BASIC | SYN_NO_BACKREFS, bytes("1")},
      {"\\<\\>\\b\\B", EXTENDED, {TOK_WORD_START, TOK_WORD_END, TOK_WORD_EDGE, TOK_NOT_WORD_EDGE}},
      {"<>bB", EXTENDED, bytes("<>bB")},
      // SYN_NO_QMARK_PLUS_ALT: ?, +, | and newline are never operators.
      {"a?+|\n", EXTENDED | SYN_NO_QMARK_PLUS_ALT, bytes("a?+|\n")},
      {"a\\?\\+\\|", BASIC | SYN_NO_QMARK_PLUS_ALT, bytes("a?+|")},
      {"a\nb", BASIC & ~SYN_NEWLINE_IS_ALT, bytes("a\nb")},
      {"a\\\nb", BASIC, bytes("a\nb")},
      // An unopened close-group is ordinary only with SYN_LONE_RPAREN_LITERAL.
      {"a)", EXTENDED | SYN_LONE_RPAREN_LITERAL, bytes("a)")},
      {"(a))", EXTENDED | SYN_LONE_RPAREN_LITERAL, {TOK_LPAREN, 'a', TOK_RPAREN, ')'}},
      {"a)", EXTENDED, {'a', TOK_RPAREN}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lex(c.pattern, c.syntax).tokens, c.tokens) << c.pattern << " under " << c.syntax;
  }
  // Kept apart from the table, since a const char* pattern would end at the NUL; the explicit
  // length keeps all three bytes.
  EXPECT_EQ(lex(std::string("a\0b", 3), BASIC).tokens, (std::vector<Token>{'a', 0, 'b'}));
}

TEST_F(LexerTest, BitsWithoutMeaningChangeNothing) {
  const char* patterns[] = {"^a.b*\\(c\\|d\\)\\{2\\}$", "(a|b)+[[:alpha:]x-z]?{2}", "\\<x\\>"};
  for (uint32_t word : {BASIC, EXTENDED, POSIX_EXTENDED}) {
    for (const char* p : patterns) {
      Lexed plain = lex(p, word);
      Lexed with_extra_bits = lex(p, word | 0x20 | 0x10000);
      EXPECT_EQ(plain.tokens, with_extra_bits.tokens) << p;
      // TOK_REPEAT carries no counts, so a change in the bounds would show only here.
      EXPECT_EQ(plain.repeats, with_extra_bits.repeats) << p;
    }
  }
}

TEST_F(LexerTest, CountedRepetition) {
  struct Case {
    const char* pattern;
    uint32_t syntax;
    // high means something only with has_upper: {3,} gives 3, 0, 0 and has no upper bound, while
    // {,0} gives 0, 0, 1 and has the bound zero. A single count fills both bounds, and {5,2}
    // passes through unswapped.
    int32_t low, high, has_upper;
  };
  const Case cases[] = {
      {"a\\{2\\}", BASIC, 2, 2, 1},
      {"a\\{3,\\}", BASIC, 3, 0, 0},
      {"a\\{,3\\}", BASIC, 0, 3, 1},
      {"a\\{3,5\\}", BASIC, 3, 5, 1},
      {"a\\{,\\}", BASIC, 0, 0, 0},
      {"a\\{,0\\}", BASIC, 0, 0, 1},
      {"a\\{0\\}", BASIC, 0, 0, 1},
      {"a{2,}", POSIX_EXTENDED, 2, 0, 0},
      {"a{5,2}", POSIX_EXTENDED, 5, 2, 1},
      {"\\{2\\}", BASIC, 2, 2, 1},
      {"a{2147483647}", POSIX_EXTENDED, INT32_MAX, INT32_MAX, 1},
      // Counts beyond 32 bits saturate.
      {"a{99999999999,}", POSIX_EXTENDED, INT32_MAX, 0, 0},
      {"a{1,2147483648}", POSIX_EXTENDED, 1, INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    Lexed out = lex(c.pattern, c.syntax);
    ASSERT_EQ(out.repeats.size(), 1u) << c.pattern;
    EXPECT_EQ(out.repeats[0], (std::vector<int32_t>{c.low, c.high, c.has_upper})) << c.pattern;
    EXPECT_EQ(out.tokens.back(), TOK_REPEAT) << c.pattern;
  }
  EXPECT_EQ(lex("a{2}", EXTENDED).tokens, bytes("a{2}"));
  EXPECT_EQ(lex("a\\{2\\}", POSIX_EXTENDED).tokens, bytes("a{2}"));
}

TEST_F(LexerTest, CountedRepetitionErrors) {
  // A wrong byte in the count is malformed, the pattern's end inside it is unfinished; here the
  // bare } does not close a count that \{ opened.
  EXPECT_EXIT(lex("a\\{2}", BASIC), ::testing::ExitedWithCode(2), "malformed repeat count");
  EXPECT_EXIT(lex("a\\{2", BASIC), ::testing::ExitedWithCode(2), "unfinished repeat count");
  EXPECT_EXIT(lex("a\\{2\\", BASIC), ::testing::ExitedWithCode(2), "unfinished repeat count");
  EXPECT_EXIT(lex("a\\{", BASIC), ::testing::ExitedWithCode(2), "unfinished repeat count");
  EXPECT_EXIT(lex("a{x}", POSIX_EXTENDED), ::testing::ExitedWithCode(2), "malformed repeat count");
  EXPECT_EXIT(lex("a{2,x}", POSIX_EXTENDED), ::testing::ExitedWithCode(2),
              "malformed repeat count");
  EXPECT_EXIT(lex("a{1,", POSIX_EXTENDED), ::testing::ExitedWithCode(2), "unfinished repeat count");
}

TEST_F(LexerTest, BracketExpressions) {
  // A ] in first place, also after ^, is a member, so the set closes at the second one.
  Lexed out = lex("[]a]", BASIC);
  ASSERT_EQ(out.tokens.size(), 1u);
  EXPECT_EQ(members(out.tokens[0]), "]a");
  out = lex("[^]a]", BASIC);
  // The newline is missing here because the word holds SYN_NEGATED_LIST_EXCLUDES_NEWLINE; the next
  // case clears that bit and gets it back.
  EXPECT_EQ(members(out.tokens[0]), all_but("\n]a"));
  out = lex("[^]a]", BASIC & ~SYN_NEGATED_LIST_EXCLUDES_NEWLINE);
  EXPECT_EQ(members(out.tokens[0]), all_but("]a"));
  EXPECT_EQ(members(lex("[a-]", BASIC).tokens[0]), "-a");
  EXPECT_EQ(members(lex("[z-a]", BASIC).tokens[0]), "");
  EXPECT_EQ(members(lex("[a-cx]", BASIC).tokens[0]), "abcx");
  EXPECT_EQ(members(lex("[\\n]", BASIC).tokens[0]), "\\n");
  EXPECT_EQ(members(lex("[\\]a]", BASIC | SYN_LIST_ESCAPES).tokens[0]), "]a");
  // The escaped ] can start a range: from ] to a are the five bytes 93 to 97.
  EXPECT_EQ(members(lex("[\\]-a]", BASIC | SYN_LIST_ESCAPES).tokens[0]), "]^_`a");
  EXPECT_EQ(members(lex("[*.^]", BASIC).tokens[0]), "*.^");
  EXPECT_EQ(members(lex("[[.a.]", BASIC).tokens[0]), ".[a");
  out = lex("[[:digit:][:space:]_]x", BASIC);
  ASSERT_EQ(out.tokens.size(), 2u);
  EXPECT_EQ(members(out.tokens[0]), "\t\n\v\f\r 0123456789_");
  EXPECT_EQ(out.tokens[1], 'x');
  // A name the table does not know leaves '[' as a member; the rest is read as members.
  out = lex("[[:foo:]]", BASIC);
  ASSERT_EQ(out.tokens.size(), 2u);
  EXPECT_EQ(members(out.tokens[0]), ":[fo");
  EXPECT_EQ(out.tokens[1], ']');
  EXPECT_EQ(members(lex("[[:alpha:]]", BASIC & ~SYN_CLASS_NAMES).tokens[0]), ":[ahlp");
}

TEST_F(LexerTest, ClassNamesCoverTheirMembers) {
  for (const ClassNameRow* row = class_name_table; row->name != nullptr; ++row) {
    std::string pattern = std::string("[[") + row->name + "]";
    Lexed out = lex(pattern, EXTENDED);
    ASSERT_EQ(out.tokens.size(), 1u) << pattern;
    std::string expected;
    for (unsigned c = 0; c < 256; ++c) {
      if (row->predicate(c)) expected += static_cast<char>(c);
    }
    EXPECT_EQ(members(out.tokens[0]), expected) << pattern;
  }
}

TEST_F(LexerTest, UnbalancedBracket) {
  // In "[]" the closing bracket is a member and in "[[:alpha:]" it ends the class name, so in both
  // nothing closes the set.
  const char* patterns[] = {"[", "[^", "[a", "[a-", "[a-b", "[[:alpha:]", "[]", "[\\", "[a\\"};
  for (const char* p : patterns) {
    EXPECT_EXIT(lex(p, BASIC | SYN_LIST_ESCAPES), ::testing::ExitedWithCode(2), "Unbalanced \\[")
        << p;
  }
}

TEST_F(LexerTest, DotAndWordSets) {
  for (uint32_t word : {BASIC, EXTENDED, POSIX_EXTENDED}) {
    EXPECT_EQ(members(lex(".", word).tokens[0]), all_but("\n"));
  }
  EXPECT_EQ(members(lex(".", BASIC | SYN_DOT_MATCHES_NEWLINE).tokens[0]), all_but(""));
  EXPECT_EQ(members(lex(".", BASIC | SYN_DOT_EXCLUDES_NUL).tokens[0]),
            all_but(std::string("\n\0", 2)));
  std::string word_bytes = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(members(lex("\\w", BASIC).tokens[0]), word_bytes);
  // The word set has no underscore, and its complement keeps the newline, unlike the dot and the
  // negated brackets under this word.
  EXPECT_EQ(members(lex("\\W", BASIC).tokens[0]), all_but(word_bytes));
  EXPECT_EQ(lex("\\.", BASIC).tokens, bytes("."));
  EXPECT_EQ(lex("\\[", BASIC).tokens, bytes("["));
}

TEST_F(LexerTest, CaseFolding) {
  Lexed out = lex("a1Z", BASIC, 1);
  ASSERT_EQ(out.tokens.size(), 3u);
  EXPECT_EQ(members(out.tokens[0]), "Aa");
  EXPECT_EQ(out.tokens[1], '1');
  EXPECT_EQ(members(out.tokens[2]), "Zz");
  EXPECT_EQ(members(lex("[a-c]", BASIC, 1).tokens[0]), "ABCabc");
  // Folding must come before the negation: negating first would leave A in the set, and folding
  // would then bring a back.
  EXPECT_EQ(members(lex("[^a]", BASIC, 1).tokens[0]), all_but("\nAa"));
  // A class name is not folded: its upper-case letters gain no lower-case partners, though the
  // letters of [a-c] gain theirs.
  EXPECT_EQ(members(lex("[[:upper:]]", BASIC, 1).tokens[0]), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(members(lex("\\W", BASIC, 1).tokens[0]).find('a'), std::string::npos);
  // Folding leaves the bytes above 127 alone.
  EXPECT_EQ(lex("\xC9", BASIC, 1).tokens, bytes("\xC9"));
}

TEST_F(LexerTest, UpperCaseClassNameIsNotedUnderFolding) {
  // With a lower-case name the bracket would run on to the second ]; as written, the unknown name
  // lets the first ] close it, and \| is a bar. The flag notes that the case of the name changes
  // the reading.
  lex("[[:ALPHA:]\\|]x", BASIC, 1);
  EXPECT_EQ(case_changed_reading, 1);
  lex("[[:Digit:]]", EXTENDED, 1);
  EXPECT_EQ(case_changed_reading, 1);
  lex("[[:ALPHA:]\\|]x", BASIC, 0);
  EXPECT_EQ(case_changed_reading, 0);
  // The first name is known as written, and the second [:ALPHA:] stands outside a bracket, so it
  // is a plain set of its letters and the colon.
  lex("[[:alpha:]]X[:ALPHA:]", BASIC, 1);
  EXPECT_EQ(case_changed_reading, 0);
  lex("[[:FOO:]]", BASIC, 1);
  EXPECT_EQ(case_changed_reading, 0);
}

TEST_F(LexerTest, InterningSharesEqualSets) {
  Lexed out = lex("[ab].[ba]x.", BASIC);
  ASSERT_EQ(out.tokens.size(), 5u);
  EXPECT_EQ(out.tokens[0], out.tokens[2]);
  EXPECT_EQ(out.tokens[1], out.tokens[4]);
  EXPECT_EQ(dfa_.charset_count, 2);
  EXPECT_EQ(dfa_.charset_capacity, 2);

  // Lexing nothing leaves a fresh record, which intern_charset then fills directly through
  // target_dfa.
  lex("", BASIC);
  std::vector<int32_t> capacities;
  CharSet set;
  for (unsigned c = 0; c < 5; ++c) {
    charset_clear(&set);
    charset_add(c, &set);
    EXPECT_EQ(intern_charset(&set), static_cast<int32_t>(c));
    capacities.push_back(dfa_.charset_capacity);
  }
  // The capacity doubles when it is full: the third set takes it from 2 to 4, the fourth fits, and
  // the fifth takes it to 8.
  EXPECT_EQ(capacities, (std::vector<int32_t>{1, 2, 4, 4, 8}));
  charset_clear(&set);
  charset_add(3, &set);
  EXPECT_EQ(intern_charset(&set), 3);
  EXPECT_EQ(dfa_.charset_count, 5);
}

TEST_F(LexerTest, ManyDistinctSetsInternQuickly) {
  // 32640 distinct two-byte sets, each twice: a linear scan per set would take far too long.
  std::string pattern;
  for (int a = 0; a < 256; ++a) {
    for (int b = a + 1; b < 256; ++b) {
      // Skips bytes with a meaning inside brackets; ^ is barred only in first place, where it
      // would negate, since as the second byte it is a plain member.
      if (a == ']' || b == ']' || a == '^' || a == '[' || b == '[' || a == '-' || b == '-') {
        continue;
      }
      std::string bracket = "[";
      bracket += static_cast<char>(a);
      bracket += static_cast<char>(b);
      bracket += "]";
      pattern += bracket + bracket;
    }
  }
  Lexed out = lex(pattern, BASIC);
  ASSERT_EQ(out.tokens.size() % 2, 0u);
  for (size_t i = 0; i < out.tokens.size(); i += 2) ASSERT_EQ(out.tokens[i], out.tokens[i + 1]);
  // Half the tokens: the two of a pair share one set, and no two pairs share any.
  EXPECT_EQ(static_cast<size_t>(dfa_.charset_count), out.tokens.size() / 2);
}

TEST_F(LexerTest, PatternContinuesWith) {
  std::string pattern = ":alpha:]";
  lex("", BASIC);
  lex_cursor = reinterpret_cast<const unsigned char*>(pattern.data());
  lex_remaining = pattern.size();
  EXPECT_EQ(pattern_continues_with(":alpha:]"), 1);
  EXPECT_EQ(pattern_continues_with(":alp"), 1);
  EXPECT_EQ(pattern_continues_with(":alpha:]x"), 0);
  // The same bytes still follow in memory, but only three count as pattern, so a four-byte text
  // must not match.
  lex_remaining = 3;
  EXPECT_EQ(pattern_continues_with(":alp"), 0);
  EXPECT_EQ(lex_remaining, 3u);
}

}  // namespace
}  // namespace dorv
