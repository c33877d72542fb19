// The pattern parser: postfix streams, counted repetition, the counts it keeps, its errors and its
// limits on nesting and expansion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dfa/dfa.h"
#include "dfa/dfa_syntax.h"
#include "dfa/parser.h"

namespace dorv {
namespace {

// Runs patterns through the parser and compares the postfix stream it leaves in the record, where
// operands precede their operator and a closing E, CAT joins the end marker. Tests go through
// parse, which renews the record, sets the module's syntax and returns a copy of the stream, so a
// later look at dfa_ sees the counts of the last parse. Patterns that must fail are parsed inside
// EXPECT_EXIT, whose child process takes the exit while the test's own record stays as it was.
constexpr uint32_t BASIC = 2822;
constexpr uint32_t EXTENDED = 43292;
constexpr uint32_t POSIX_EXTENDED = 47900;

// The end marker of a record's first pattern; a second pattern in the same record ends in -2.
constexpr Token E = TOK_END;
constexpr Token CAT = TOK_CONCAT;
constexpr Token OPT = TOK_OPTIONAL;

class ParserTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test whose parses all ran in child processes, such as Errors, has nothing prepared here to
    // release.
    if (prepared_) dfa_release(&dfa_);
  }

  std::vector<Token> parse(const std::string& pattern, uint32_t syntax, int fold = 0) {
    if (prepared_) dfa_release(&dfa_);
    dfa_prepare(&dfa_);
    prepared_ = true;
    // The syntax must be set first: parse_pattern takes none as an argument and exits when none
    // was given.
    set_dfa_syntax(syntax, fold);
    parse_pattern(pattern.data(), pattern.size(), &dfa_);
    return stream();
  }

  // Copies the tokens, so the result outlives the release that the next parse makes.
  std::vector<Token> stream() const {
    return std::vector<Token>(dfa_.token_array, dfa_.token_array + dfa_.token_count);
  }

  Dfa dfa_{};
  bool prepared_ = false;
};

TEST_F(ParserTest, WorkedExamples) {
  // As a stack, a and b reach depth 2, CAT makes 1, c 2, the alternation 1, the end marker 2 and
  // the last CAT 1: depth 2 at most. The positions are a, b, c and the end marker.
  EXPECT_EQ(parse("ab|c", EXTENDED), (std::vector<Token>{'a', 'b', CAT, 'c', TOK_ALT_TOP, E, CAT}));
  EXPECT_EQ(dfa_.stack_depth, 2);
  EXPECT_EQ(dfa_.position_count, 4);
  EXPECT_EQ(dfa_.pattern_count, 1);
  EXPECT_EQ(parse("(a|b)c", EXTENDED), (std::vector<Token>{'a', 'b', TOK_ALT, 'c', CAT, E, CAT}));
  EXPECT_EQ(parse("a{2,3}", POSIX_EXTENDED),
            (std::vector<Token>{'a', 'a', CAT, 'a', OPT, CAT, E, CAT}));
  // The placeholder for an empty pattern takes a place on the stack but is no position, hence
  // depth 2 with one position.
  EXPECT_EQ(parse("", BASIC), (std::vector<Token>{TOK_EMPTY, E, CAT}));
  EXPECT_EQ(dfa_.stack_depth, 2);
  EXPECT_EQ(dfa_.position_count, 1);
}

TEST_F(ParserTest, StreamsOfSmallPatterns) {
  struct Case {
    const char* pattern;
    uint32_t syntax;
    std::vector<Token> tokens;
  };
  // A missing operand becomes TOK_EMPTY, groups leave no token of their own, and alternatives
  // inside a group use TOK_ALT where those outside use TOK_ALT_TOP. Plain parentheses are ordinary
  // characters under BASIC, and a newline there separates alternatives.
  const Case cases[] = {
      {"a|", EXTENDED, {'a', TOK_EMPTY, TOK_ALT_TOP, E, CAT}},
      {"|a", EXTENDED, {TOK_EMPTY, 'a', TOK_ALT_TOP, E, CAT}},
      {"()", EXTENDED, {TOK_EMPTY, E, CAT}},
      {"x()y", EXTENDED, {'x', TOK_EMPTY, CAT, 'y', CAT, E, CAT}},
      {"*a", EXTENDED, {TOK_EMPTY, TOK_STAR, 'a', CAT, E, CAT}},
      {"(a", BASIC, {'(', 'a', CAT, E, CAT}},
      {"a)", BASIC, {'a', ')', CAT, E, CAT}},
      {"a\nb", BASIC, {'a', 'b', TOK_ALT_TOP, E, CAT}},
      {"a\\|b\nc", BASIC, {'a', 'b', TOK_ALT_TOP, 'c', TOK_ALT_TOP, E, CAT}},
      {"(ab){2}", POSIX_EXTENDED, {'a', 'b', CAT, 'a', 'b', CAT, CAT, E, CAT}},
      {"a*{2}", POSIX_EXTENDED, {'a', TOK_STAR, 'a', TOK_STAR, CAT, E, CAT}},
      {"\\{2\\}", BASIC, {TOK_EMPTY, TOK_EMPTY, CAT, E, CAT}},
      {"a+?*", EXTENDED, {'a', TOK_PLUS, OPT, TOK_STAR, E, CAT}},
      {"^a$", BASIC, {TOK_LINE_START, 'a', CAT, TOK_LINE_END, CAT, E, CAT}},
      {"\\(a\\)\\1", BASIC, {'a', TOK_BACKREF, CAT, E, CAT}},
      {"\\<a\\b\\B\\>",
       BASIC,
       {TOK_WORD_START, 'a', CAT, TOK_WORD_EDGE, CAT, TOK_NOT_WORD_EDGE, CAT, TOK_WORD_END, CAT, E,
        CAT}},
      {"a(b|c(d|))", EXTENDED, {'a', 'b', 'c', 'd', TOK_EMPTY, TOK_ALT, CAT, TOK_ALT, CAT, E, CAT}},
      {"((a))*", EXTENDED, {'a', TOK_STAR, E, CAT}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.pattern, c.syntax), c.tokens) << c.pattern;
  }
}

// Evaluates the stream as the follow-set analysis will, checking the two counts it relies on.
TEST_F(ParserTest, CountsMatchTheStream) {
  const char* patterns[] = {"a(b(c(d)))", "(a|b)*c{2,4}|d?", "[ab]x{0,3}$", "^(a|)\\<b+"};
  for (const char* p : patterns) {
    parse(p, POSIX_EXTENDED);
    int32_t depth = 0, deepest = 0, positions = 0;
    for (Token t : stream()) {
      // A binary operator takes two operands and leaves one.
      if (t == CAT || t == TOK_ALT || t == TOK_ALT_TOP) {
        --depth;
      } else if (t == OPT || t == TOK_STAR || t == TOK_PLUS) {
        // A postfix operator replaces its operand, so the depth cannot have changed.
        continue;
      } else {
        ++depth;
        if (t != TOK_EMPTY) ++positions;
      }
      // A depth below 1 would mean an operator came without enough operands.
      ASSERT_GE(depth, 1) << p;
      deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(depth, 1) << p;
    EXPECT_EQ(dfa_.stack_depth, deepest) << p;
    EXPECT_EQ(dfa_.position_count, positions) << p;
  }
  // Right nesting puts a, b, c and d on the stack before the first CAT.
  parse("a(b(c(d)))", EXTENDED);
  EXPECT_EQ(dfa_.stack_depth, 4);
}

TEST_F(ParserTest, CountedRepetitionExpansions) {
  struct Case {
    const char* count;
    // What stands between the first a and the closing E, CAT. For {3,} the first copy takes the
    // plus and two plain copies follow, a+aa; for {,3} each of the three copies is optional.
    std::vector<Token> after_operand;
  };
  const Case cases[] = {
      {"{1}", {}},
      {"{1,1}", {}},
      {"{3}", {'a', CAT, 'a', CAT}},
      {"{0,}", {TOK_PLUS, OPT}},
      {"{,}", {TOK_PLUS, OPT}},
      {"{1,}", {TOK_PLUS}},
      {"{3,}", {TOK_PLUS, 'a', CAT, 'a', CAT}},
      {"{0,1}", {OPT}},
      {"{,1}", {OPT}},
      {"{,3}", {OPT, 'a', OPT, CAT, 'a', OPT, CAT}},
      {"{2,3}", {'a', CAT, 'a', OPT, CAT}},
      {"{1,2}", {'a', OPT, CAT}},
      {"{3,2}", {'a', CAT, 'a', CAT}},
      // An upper count below the lower one, 0 included, leaves the lower count alone.
      {"{3,0}", {'a', CAT, 'a', CAT}},
  };
  for (const Case& c : cases) {
    std::vector<Token> expected = {'a'};
    expected.insert(expected.end(), c.after_operand.begin(), c.after_operand.end());
    expected.push_back(E);
    expected.push_back(CAT);
    EXPECT_EQ(parse(std::string("a") + c.count, POSIX_EXTENDED), expected) << c.count;
  }
}

TEST_F(ParserTest, UpperCountZeroMatchesOnlyTheEmptyString) {
  for (const char* count : {"{0}", "{0,0}", "{,0}"}) {
    EXPECT_EQ(parse(std::string("x(ab|c)") + count + "y", POSIX_EXTENDED),
              (std::vector<Token>{'x', TOK_EMPTY, CAT, 'y', CAT, E, CAT}))
        << count;
    // Only x, y and the end marker remain: the positions of the dropped operand must be taken off
    // the count again.
    EXPECT_EQ(dfa_.position_count, 3) << count;
  }
  EXPECT_EQ(parse("a*{0}", POSIX_EXTENDED), (std::vector<Token>{TOK_EMPTY, E, CAT}));
  EXPECT_EQ(dfa_.position_count, 1);
}

TEST_F(ParserTest, SecondPatternAppendsItsOwnEndMarker) {
  parse("a", BASIC);
  std::string second = "b";
  // Called directly, since parse would start a new record. The second pattern is joined to the
  // first by a top-level alternation.
  parse_pattern(second.data(), second.size(), &dfa_);
  EXPECT_EQ(stream(), (std::vector<Token>{'a', E, CAT, 'b', -2, CAT, TOK_ALT_TOP}));
  EXPECT_EQ(dfa_.pattern_count, 2);
}

TEST_F(ParserTest, CaseFoldedLettersShareOneSet) {
  std::vector<Token> tokens = parse("aAb", BASIC, 1);
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[0], TOK_CHARSET_BASE);
  EXPECT_EQ(tokens[1], TOK_CHARSET_BASE);
  // Index 2 holds the CAT between the first two letters, so b is at 3.
  EXPECT_EQ(tokens[3], TOK_CHARSET_BASE + 1);
  EXPECT_EQ(dfa_.charset_count, 2);
}

TEST_F(ParserTest, Errors) {
  EXPECT_EXIT(parse("(a", EXTENDED), ::testing::ExitedWithCode(2), "Unbalanced \\(");
  EXPECT_EXIT(parse("a)", EXTENDED), ::testing::ExitedWithCode(2), "Unbalanced \\)");
  EXPECT_EXIT(parse("\\(a", BASIC), ::testing::ExitedWithCode(2), "Unbalanced \\(");
  EXPECT_EXIT(parse("a\\)", BASIC), ::testing::ExitedWithCode(2), "Unbalanced \\)");
  EXPECT_EXIT(parse("((a)", EXTENDED), ::testing::ExitedWithCode(2), "Unbalanced \\(");
  EXPECT_EXIT(parse("(a))", EXTENDED), ::testing::ExitedWithCode(2), "Unbalanced \\)");
  EXPECT_EXIT(parse("a[", EXTENDED), ::testing::ExitedWithCode(2), "Unbalanced \\[");
  // Clearing the flag happens in the child process, so later tests keep their syntax.
  EXPECT_EXIT(
      {
        dfa_syntax_given = 0;
        Dfa d;
        dfa_prepare(&d);
        parse_pattern("a", 1, &d);
      },
      ::testing::ExitedWithCode(2), "No syntax specified");
}

std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string pattern;
  for (int i = 0; i < depth; ++i) pattern += open;
  pattern += "a";
  for (int i = 0; i < depth; ++i) pattern += close;
  return pattern;
}

TEST_F(ParserTest, NestingIsBounded) {
  // Each group adds one star and no token for itself; the other three tokens are a, the end marker
  // and its CAT.
  EXPECT_EQ(parse(nested(MAX_GROUP_NESTING, "(", ")*"), EXTENDED).size(),
            static_cast<size_t>(MAX_GROUP_NESTING) + 3);
  EXPECT_EQ(parse(nested(MAX_GROUP_NESTING, "\\(", "\\)"), BASIC),
            (std::vector<Token>{'a', E, CAT}));
  EXPECT_EXIT(parse(nested(MAX_GROUP_NESTING + 1, "(", ")"), EXTENDED),
              ::testing::ExitedWithCode(2), "Regular expression too big");
  EXPECT_EXIT(parse(nested(100000, "\\(", "\\)"), BASIC), ::testing::ExitedWithCode(2),
              "Regular expression too big");
  // Groups one after another are not nested.
  std::string flat;
  for (int i = 0; i < 3 * MAX_GROUP_NESTING; ++i) flat += "(a)";
  parse(flat, EXTENDED);
  // With n groups there are n letters and n - 1 CATs, then the end marker and its CAT.
  EXPECT_EQ(dfa_.token_count, 2 * 3 * MAX_GROUP_NESTING - 1 + 2);
}

TEST_F(ParserTest, ExpansionIsBoundedBeforeAllocating) {
  // Each count alone stays far below the bound, but the second repeats the whole first expansion,
  // giving about 2^30 copies.
  EXPECT_EXIT(parse("a\\{32767\\}\\{32767\\}", BASIC), ::testing::ExitedWithCode(2),
              "Memory exhausted");
  EXPECT_EXIT(parse("a{99999999999}", POSIX_EXTENDED), ::testing::ExitedWithCode(2),
              "Memory exhausted");
  // Each further copy costs five tokens (a, b, TOK_ALT, OPT, CAT), a total that does not fit in 32
  // bits.
  EXPECT_EXIT(parse("(a|b){0,2147483647}", POSIX_EXTENDED), ::testing::ExitedWithCode(2),
              "Memory exhausted");
  // a{n} expands to 2n - 1 tokens: the bound is passed from n = 2^24 + 1 on.
  EXPECT_EXIT(parse("a{16777217}", POSIX_EXTENDED), ::testing::ExitedWithCode(2),
              "Memory exhausted");
  // A large count within the bound must still expand in full: 8388607 tokens plus the closing two.
  parse("a{4194304}", POSIX_EXTENDED);
  EXPECT_EQ(dfa_.token_count, 2 * 4194304 - 1 + 2);
  EXPECT_EQ(dfa_.position_count, 4194304 + 1);
}

TEST_F(ParserTest, LongOperandIsMeasuredWithoutRecursion) {
  // The operand is a chain of a million concatenations: measuring it must not recurse.
  std::string pattern = "(" + std::string(1000000, 'a') + "){2}";
  parse(pattern, POSIX_EXTENDED);
  // One operand is a million letters and 999999 CATs; two copies need one more CAT, then come the
  // end marker and its CAT.
  EXPECT_EQ(dfa_.token_count, 2 * (2 * 1000000 - 1) + 1 + 2);
  // The argument is the index just past the subexpression's last token. Leaving out the closing
  // two tokens, the whole expansion is one subexpression.
  EXPECT_EQ(subexpression_length(dfa_.token_count - 2), dfa_.token_count - 2);
  const int32_t ends[] = {1, 2, 3, 4, 5};
  // The stream starts a, a, CAT, a, CAT: an end just past a letter gives 1, past the first CAT 3
  // and past the second 5.
  const int32_t lengths[] = {1, 1, 3, 1, 5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(subexpression_length(ends[i]), lengths[i]) << ends[i];
}

}  // namespace
}  // namespace dorv
