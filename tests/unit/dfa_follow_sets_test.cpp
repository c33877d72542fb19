// The follow-set analysis with anchors folded into the walk, against the reference method that
// keeps anchors as positions and closes every follow set over them afterwards: the same follow
// sets of every position that consumes or ends, the same initial state and the same states met
// while scanning, over many random patterns rich in anchors, loops and alternatives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dfa/dfa.h"
#include "dfa/dfa_internal.h"

namespace dorv {
namespace {

constexpr unsigned long POSIX_EXTENDED = 47900;
constexpr unsigned long BASIC = 2822;

using Elements = std::vector<std::pair<int32_t, int32_t>>;  // (token index, mask) in set order

Elements elements(const PositionSet& set) {
  Elements out;
  for (int32_t i = 0; i < set.member_count; ++i) {
    out.emplace_back(set.members[i].token_index, set.members[i].context_mask);
  }
  return out;
}

bool is_anchor(Token t) {
  return t >= TOK_LINE_START && t <= TOK_NOT_WORD_EDGE;
}

// What the analysis leaves in a record, with the states a scan of some text builds.
struct Analysed {
  std::vector<Elements> follow;  // per token; anchors' left out
  std::vector<Elements> states;
  std::vector<std::pair<int, int>> entry_contexts;  // per state: after newline, after letter
  int masks_merged = 0;
};

Analysed analyse(const std::string& pattern, unsigned long syntax, int fold) {
  fold_anchors_in_walk = fold;
  set_dfa_syntax(syntax, 0);
  Dfa d;
  dfa_build(pattern.data(), pattern.size(), &d, 1);
  Analysed out;
  out.masks_merged = d.accel->masks_merged;
  for (int32_t i = 0; i < d.token_count; ++i) {
    Position spare;
    out.follow.push_back(is_anchor(d.token_array[i]) ? Elements{}
                                                     : elements(follow_set(&d, i, &spare)));
  }
  std::string text = "ab a\nb-ab\n\nba ab!a\n";
  text.push_back('\0');
  dfa_scan(&d, text.data(), text.data() + text.size() - 1, 1, nullptr, nullptr);
  for (int32_t s = 0; s < d.state_count; ++s) {
    out.states.push_back(elements(d.state_table[s].positions));
    out.entry_contexts.emplace_back(d.state_table[s].after_newline, d.state_table[s].after_letter);
  }
  dfa_release(&d);
  fold_anchors_in_walk = 1;
  return out;
}

// Whether the engine must confirm matches (masks_merged) is compared only where asked: both
// methods set it whenever a follower's mask allows more contexts than the ways to it do, but each
// may also set it when an OR was inexact only on the way, and where that happens depends on the
// order in which each method combines masks.
void expect_same(const std::string& pattern, unsigned long syntax, bool same_merging) {
  Analysed reference = analyse(pattern, syntax, 0);
  Analysed folded = analyse(pattern, syntax, 1);
  EXPECT_EQ(folded.follow, reference.follow) << pattern;
  EXPECT_EQ(folded.states, reference.states) << pattern;
  EXPECT_EQ(folded.entry_contexts, reference.entry_contexts) << pattern;
  if (same_merging) {
    EXPECT_EQ(folded.masks_merged, reference.masks_merged) << pattern;
  }
}

TEST(FoldedAnchors, SameAsClosingOverAnchors) {
  const char* patterns[] = {
      "^a",
      "a$",
      "\\<a\\>",
      "\\ba\\B",
      "(\\b?x?){5}y",
      "(^|\\<|$)*a",
      "a(\\b|\\B)*b",
      "(a\\>|b)(\\<c|$)",
      "((\\<)+a)+",
      "^$",
      "(^)*",
      "\\b",
      "a|\\<",
      "(a|^)(\\>|b)*$",
      "a\\b\\B\\<\\>b",
      "(.^|$.)+",
      "(\\<a|\\>b|^c|$d)*e",
  };
  for (const char* p : patterns) expect_same(p, POSIX_EXTENDED, true);
  expect_same("\\(^\\|a\\)\\1\\<b*", BASIC, true);
}

// A follower reached after a line start or after a word start can be taken after a newline or
// before a letter, which its one mask cannot say exactly: the engine must confirm.
TEST(FoldedAnchors, InexactMasksNeedTheEngine) {
  const char* patterns[] = {"(^|\\<)a", "x(\\<|^)a", "(^|\\<)(b|$)", "a(\\>|$)(\\>|^)*"};
  for (const char* p : patterns) {
    Analysed folded = analyse(p, POSIX_EXTENDED, 1);
    EXPECT_EQ(folded.masks_merged, 1) << p;
    expect_same(p, POSIX_EXTENDED, true);
  }
  EXPECT_EQ(analyse("(^|$)a", POSIX_EXTENDED, 1).masks_merged, 0);
  EXPECT_EQ(analyse("(\\<|\\b)a", POSIX_EXTENDED, 1).masks_merged, 0);
}

// Random patterns over a few bytes, the six anchors, groups, alternation, the three closures and
// counted repetition.
std::string random_pattern(std::mt19937& random, int depth) {
  static const char* const atoms[] = {"a", "b", ".", "^", "$", "\\<", "\\>", "\\b", "\\B", "()"};
  std::string out;
  int pieces = 1 + static_cast<int>(random() % 4);
  for (int k = 0; k < pieces; ++k) {
    if (depth > 0 && random() % 3 == 0) {
      out += "(" + random_pattern(random, depth - 1);
      while (random() % 3 == 0) out += "|" + random_pattern(random, depth - 1);
      out += ")";
    } else {
      out += atoms[random() % (sizeof atoms / sizeof atoms[0])];
    }
    switch (random() % 8) {
      case 0:
        out += "?";
        break;
      case 1:
        out += "*";
        break;
      case 2:
        out += "+";
        break;
      case 3:
        out += "{" + std::to_string(random() % 3) + "," + std::to_string(1 + random() % 3) + "}";
        break;
      default:
        break;
    }
  }
  return out;
}

TEST(FoldedAnchors, RandomPatternsAgree) {
  std::mt19937 random(20261224);
  for (int round = 0; round < 1000; ++round) {
    std::string pattern = random_pattern(random, 3);
    if (random() % 4 == 0) pattern += "|" + random_pattern(random, 2);
    expect_same(pattern, POSIX_EXTENDED, false);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace dorv
