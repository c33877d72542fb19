// Automaton states, rows and scans: the position-set algebra, context masks and the closure over
// anchors, the follow sets and initial state of small patterns, lazily built rows and their flush,
// and whole patterns built and scanned.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "built_dfa.h"
#include "dfa/dfa.h"
#include "dfa/dfa_internal.h"

namespace dorv {
namespace {

constexpr unsigned long BASIC = 2822;
constexpr unsigned long EXTENDED = 43292;

using Members = std::vector<std::pair<Token, int32_t>>;  // (token, mask) in set order

Members members_of(const Dfa& d, const PositionSet& set) {
  Members out;
  for (int32_t i = 0; i < set.member_count; ++i) {
    out.emplace_back(d.token_array[set.members[i].token_index], set.members[i].context_mask);
  }
  return out;
}

// The follow set of the token at index i.
Members follow_members(const Dfa& d, int32_t i) {
  Position spare;
  return members_of(d, follow_set(&d, i, &spare));
}

Members state_members(const Dfa& d, int32_t s) {
  return members_of(d, d.state_table[s].positions);
}

int32_t index_of(const Dfa& d, Token token) {
  for (int32_t i = 0; i < d.token_count; ++i) {
    if (d.token_array[i] == token) return i;
  }
  return -1;
}

struct ScanResult {
  long offset;  // of the returned pointer from the range start, -1 for null
  int backref;
};

// Scans text as one range, with one spare byte behind it for the sentinel.
ScanResult scan(Dfa* d, const std::string& text, int newline_is_ordinary = 0) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('X');
  int backref = -7;
  char* found = dfa_scan(d, buffer.data(), buffer.data() + text.size(), newline_is_ordinary,
                         nullptr, &backref);
  EXPECT_EQ(buffer.back(), '\n');
  return ScanResult{found == nullptr ? -1 : found - buffer.data(), backref};
}

bool matches(Dfa* d, const std::string& line) {
  return scan(d, line).offset >= 0;
}

Position P(int32_t index, int32_t mask) {
  return Position{index, mask};
}

// A byte value as a row index.
constexpr int B(char c) {
  return static_cast<unsigned char>(c);
}

std::vector<std::pair<int32_t, int32_t>> elements(const PositionSet& set) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int32_t i = 0; i < set.member_count; ++i) {
    out.emplace_back(set.members[i].token_index, set.members[i].context_mask);
  }
  return out;
}

using Elements = std::vector<std::pair<int32_t, int32_t>>;

TEST(PositionSets, InsertKeepsDescendingOrderAndOrsMasks) {
  Position storage[8];
  PositionSet set{storage, 0};
  position_set_insert(5, 0xFF, &set);
  EXPECT_EQ(elements(set), (Elements{{5, 0xFF}}));
  position_set_insert(2, 0xCF, &set);  // smaller than all: appended at the end
  position_set_insert(9, 0xF2, &set);  // larger than all: in front
  position_set_insert(7, 0xF0, &set);
  EXPECT_EQ(elements(set), (Elements{{9, 0xF2}, {7, 0xF0}, {5, 0xFF}, {2, 0xCF}}));
  position_set_insert(7, 0x0F, &set);  // present: no new element, masks ORed
  EXPECT_EQ(elements(set), (Elements{{9, 0xF2}, {7, 0xFF}, {5, 0xFF}, {2, 0xCF}}));
}

TEST(PositionSets, IndicesCompareUnsigned) {
  Position storage[4];
  PositionSet set{storage, 0};
  position_set_insert(3, 0xFF, &set);
  position_set_insert(-1, 0xFF, &set);
  EXPECT_EQ(elements(set), (Elements{{-1, 0xFF}, {3, 0xFF}}));
}

TEST(PositionSets, MergeAndRemove) {
  Position a_storage[3] = {P(8, 0xFF), P(4, 0xCF), P(1, 0x0F)};
  Position b_storage[3] = {P(6, 0xFF), P(4, 0xF2), P(0, 0xFF)};
  PositionSet a{a_storage, 3};
  PositionSet b{b_storage, 3};
  Position result_storage[6];
  PositionSet result{result_storage, 0};
  position_set_merge(&a, &b, &result);
  EXPECT_EQ(elements(result),
            (Elements{{8, 0xFF}, {6, 0xFF}, {4, 0xCF | 0xF2}, {1, 0x0F}, {0, 0xFF}}));

  PositionSet empty{a_storage, 0};
  position_set_merge(&empty, &empty, &result);
  EXPECT_EQ(result.member_count, 0);
  position_set_merge(&a, &a, &result);
  EXPECT_EQ(elements(result), elements(a));

  position_set_remove(5, &result);  // absent: unchanged
  EXPECT_EQ(elements(result), elements(a));
  position_set_remove(4, &result);
  EXPECT_EQ(elements(result), (Elements{{8, 0xFF}, {1, 0x0F}}));
  position_set_remove(8, &result);
  position_set_remove(1, &result);
  EXPECT_EQ(result.member_count, 0);
}

// The OR of two masks is exact unless they differ in both dimensions and neither contains the
// other; then it allows contexts neither allows, which the automaton must report.
TEST(ContextMasks, CombinationFlagsOnlyMergesAcrossDimensions) {
  struct Case {
    int32_t first, second;
    int inexact;
  } cases[] = {
      {0xFF, 0xCF, 0},                   // one contains the other
      {0xCF, 0xAF, 0},                   // both constrain only the newline dimension
      {0xF2, 0xF4, 0},                   // both constrain only the letter dimension
      {0xC2, 0xC4, 0},                   // same newline part
      {0xF4, 0xAF, 1},                   // after \> and after $: x\>\|x$
      {0xCF, 0xF2, 1}, {0xF0, 0x0F, 1},  // neither allows anything, the OR everything
      {0xF0, 0xAF, 1}, {0xF0, 0xF2, 0},
  };
  for (const Case& c : cases) {
    int inexact = 0;
    EXPECT_EQ(combine_masks(c.first, c.second, &inexact), c.first | c.second);
    EXPECT_EQ(inexact, c.inexact) << std::hex << c.first << " " << c.second;
  }
  int inexact = 0;
  Position storage[2];
  PositionSet set{storage, 0};
  EXPECT_EQ(position_set_insert(3, 0xF4, &set), 0);
  EXPECT_EQ(position_set_insert(3, 0xAF, &set), 1);
  EXPECT_EQ(inexact, 0);
}

TEST(ContextMasks, DependenceOnThePreviousByte) {
  EXPECT_TRUE(mask_depends_on_previous_newline(MASK_LINE_START));
  EXPECT_FALSE(mask_depends_on_previous_newline(MASK_LINE_END));
  EXPECT_FALSE(mask_depends_on_previous_newline(MASK_WORD_START));
  EXPECT_TRUE(mask_depends_on_previous_letter(MASK_WORD_START));
  EXPECT_TRUE(mask_depends_on_previous_letter(MASK_WORD_EDGE));
  EXPECT_FALSE(mask_depends_on_previous_letter(MASK_LINE_START));
  EXPECT_FALSE(mask_depends_on_previous_newline(MASK_ANY));
  EXPECT_FALSE(mask_depends_on_previous_letter(MASK_ANY));
}

// A hand-made record whose token stream is only read for the kinds of its tokens.
struct HandMade {
  Dfa d;
  explicit HandMade(std::vector<Token> tokens) {
    dfa_prepare(&d);
    d.token_array = static_cast<Token*>(checked_resize(d.token_array, tokens.size() * 4));
    std::memcpy(d.token_array, tokens.data(), tokens.size() * 4);
    d.token_count = static_cast<int32_t>(tokens.size());
    d.position_count = d.token_count;
    start_follow_sets(&d);
  }
  void follow(int32_t index, std::vector<Position> followers) {
    PositionSet set{followers.data(), static_cast<int32_t>(followers.size())};
    store_follow_set(&d, index, &set);
  }
  ~HandMade() { dfa_release(&d); }
};

Elements follow_elements(const Dfa& d, int32_t i) {
  Position spare;
  return elements(follow_set(&d, i, &spare));
}

// Follow sets keep one follower under MASK_ANY in their entry, another single element in a record
// and more in arena blocks; a set may grow out of its block, shrink back to one element or none
// and grow again, and the numbering of positions skips tokens that are none, across the 64-token
// words of its bit table.
TEST(FollowSetStorage, SetsGrowAndShrinkAndPositionsAreNumbered) {
  std::vector<Token> tokens;
  for (int i = 0; i < 150; ++i) tokens.push_back(i % 3 == 2 ? TOK_CONCAT : 'a');
  HandMade h(tokens);
  auto set_of = [](int32_t count, int32_t base, bool any) {
    std::vector<Position> out;
    for (int32_t k = 0; k < count; ++k) out.push_back(P(base - k, any ? 0xFF : (base + k) & 0x7F));
    return out;
  };
  const std::pair<int32_t, bool> sizes[] = {
      {0, false}, {1, true},  {2, true},  {1, true},  {1, false}, {3, false}, {0, false},
      {1, true},  {5, false}, {1, false}, {0, false}, {9, true},  {2, false}, {17, false}};
  for (int32_t index : {0, 1, 63, 64, 148}) {
    for (auto [count, any] : sizes) {
      std::vector<Position> wanted = set_of(count, 100 + count, any);
      h.follow(index, wanted);
      EXPECT_EQ(follow_elements(h.d, index), elements(PositionSet{wanted.data(), count}))
          << "token " << index << ", " << count << " elements";
    }
  }
  // The sets of other positions are untouched, and tokens that are no positions have none.
  h.follow(3, set_of(4, 50, false));
  h.follow(4, set_of(1, 40, false));
  EXPECT_EQ(follow_elements(h.d, 3).size(), 4u);
  EXPECT_EQ(follow_elements(h.d, 4), (Elements{{40, 40}}));
  EXPECT_EQ(follow_elements(h.d, 2), Elements{});
  EXPECT_EQ(follow_elements(h.d, 65), Elements{});
  EXPECT_EQ(position_number(h.d.follow_sets, 64), 43);
  EXPECT_EQ(position_number(h.d.follow_sets, 148), 99);
  EXPECT_EQ(position_number(h.d.follow_sets, 149), -1);
}

TEST(FindOrAddState, ContextAndMasksMakeDistinctStates) {
  HandMade h({'a', 'b', -1});
  // Both sets hash to 0 under the XOR of (index + mask).
  Position first[2] = {P(1, 0x0F), P(0, 0x10)};
  Position second[2] = {P(1, 0x10), P(0, 0x11)};
  PositionSet s1{first, 2};
  PositionSet s2{second, 2};
  int32_t a = find_or_add_state(&h.d, &s1, 0, 0);
  int32_t b = find_or_add_state(&h.d, &s2, 0, 0);
  int32_t c = find_or_add_state(&h.d, &s1, 1, 0);
  int32_t e = find_or_add_state(&h.d, &s1, 0, 1);
  EXPECT_EQ(h.d.state_table[a].set_hash, h.d.state_table[b].set_hash);
  EXPECT_EQ((std::vector<int32_t>{a, b, c, e}), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(find_or_add_state(&h.d, &s1, 0, 0), 0);
  EXPECT_EQ(find_or_add_state(&h.d, &s2, 0, 0), 1);
  EXPECT_EQ(find_or_add_state(&h.d, &s1, 1, 0), 2);
  EXPECT_EQ(h.d.state_count, 4);
}

TEST(FindOrAddState, AcceptConstraintAndBackReference) {
  HandMade h({'a', TOK_BACKREF, -1});
  Position needs_newline_before[2] = {P(2, 0xCF), P(0, 0xFF)};
  PositionSet set{needs_newline_before, 2};
  int32_t not_after_newline = find_or_add_state(&h.d, &set, 0, 0);
  int32_t after_newline = find_or_add_state(&h.d, &set, 1, 0);
  EXPECT_EQ(h.d.state_table[not_after_newline].accept_constraint, 0);
  EXPECT_EQ(h.d.state_table[after_newline].accept_constraint, 0xCF);

  Position with_backref[2] = {P(1, 0xFF), P(0, 0xF2)};
  PositionSet backref_set{with_backref, 2};
  int32_t with_backref_state = find_or_add_state(&h.d, &backref_set, 0, 0);
  const DfaState& state = h.d.state_table[with_backref_state];
  EXPECT_EQ(state.accept_constraint, 0xFF);
  EXPECT_EQ(state.has_backref, 1);
}

TEST(FindOrAddState, ManyStatesStayFindable) {
  HandMade h({'a', 'b', 'c', 'd', -1});
  std::vector<int32_t> found;
  for (int32_t mask = 0; mask < 256; ++mask) {
    for (int32_t context = 0; context < 3; ++context) {
      Position storage[2] = {P(3, mask), P(1, 0xFF ^ mask)};
      PositionSet set{storage, 2};
      found.push_back(find_or_add_state(&h.d, &set, context == 1, context == 2));
    }
  }
  EXPECT_EQ(h.d.state_count, 768);
  size_t k = 0;
  for (int32_t mask = 0; mask < 256; ++mask) {
    for (int32_t context = 0; context < 3; ++context) {
      Position storage[2] = {P(3, mask), P(1, 0xFF ^ mask)};
      PositionSet set{storage, 2};
      EXPECT_EQ(find_or_add_state(&h.d, &set, context == 1, context == 2), found[k++]);
    }
  }
}

TEST(Closure, AnchorsNarrowWhatFollowsThem) {
  // 0 'a', 1 ^, 2 \<
  HandMade h({'a', TOK_LINE_START, TOK_WORD_START});
  h.follow(1, {P(0, 0xFF)});
  h.follow(2, {P(1, 0xFF)});
  Position storage[3] = {P(1, 0xFF)};
  PositionSet set{storage, 1};
  close_over_anchors(&set, &h.d);
  EXPECT_EQ(elements(set), (Elements{{0, 0xCF}}));

  storage[0] = P(2, 0xFF);
  set.member_count = 1;
  close_over_anchors(&set, &h.d);
  EXPECT_EQ(elements(set), (Elements{{0, 0xF2 & 0xCF}}));
  EXPECT_EQ(h.d.accel->masks_merged, 0);
}

// -\(\<\|\>\)\bc: \b is reached from \> and from \<, under two masks; both paths must reach c.
TEST(Closure, AnchorReachedAgainUnderAnotherMaskIsExpandedAgain) {
  // 0 'c', 1 \<, 2 \>, 3 \b: \b is expanded under \>'s mask before \< is reached.
  HandMade h({'c', TOK_WORD_START, TOK_WORD_END, TOK_WORD_EDGE});
  h.follow(1, {P(3, 0xFF)});
  h.follow(2, {P(3, 0xFF)});
  h.follow(3, {P(0, 0xFF)});
  Position storage[4] = {P(2, 0xFF), P(1, 0xFF)};
  PositionSet set{storage, 2};
  close_over_anchors(&set, &h.d);
  EXPECT_EQ(elements(set), (Elements{{0, MASK_WORD_END | MASK_WORD_START}}));

  Built b("-\\(\\<\\|\\>\\)\\bc", BASIC);
  EXPECT_EQ(follow_members(b.d, index_of(b.d, '-')), (Members{{'c', 0xF6}}));
  EXPECT_EQ(scan(&b.d, "-c").offset, 2);
  EXPECT_EQ(scan(&b.d, "a-c").offset, 3);
  EXPECT_EQ(scan(&b.d, "-").offset, -1);
}

TEST(Closure, AnchorLoopsEnd) {
  // \(^\)*a: the anchor follows itself.
  Built b("\\(^\\)*a", BASIC);
  EXPECT_EQ(state_members(b.d, 0), (Members{{'a', 0xFF}}));
  Built e("(^|\\<|$)*a", EXTENDED);
  EXPECT_TRUE(matches(&e.d, "xa"));
}

TEST(FollowSets, SmallPatterns) {
  {
    Built b("a", BASIC);
    EXPECT_EQ(state_members(b.d, 0), (Members{{'a', 0xFF}}));
    EXPECT_EQ(follow_members(b.d, index_of(b.d, 'a')), (Members{{-1, 0xFF}}));
    EXPECT_EQ(follow_members(b.d, index_of(b.d, -1)), Members{});
  }
  {
    Built b("a*", BASIC);
    EXPECT_EQ(state_members(b.d, 0), (Members{{-1, 0xFF}, {'a', 0xFF}}));
    EXPECT_EQ(follow_members(b.d, 0), (Members{{-1, 0xFF}, {'a', 0xFF}}));
  }
  {
    Built b("a\\+", BASIC);
    EXPECT_EQ(state_members(b.d, 0), (Members{{'a', 0xFF}}));
    EXPECT_EQ(follow_members(b.d, 0), (Members{{-1, 0xFF}, {'a', 0xFF}}));
  }
  {
    // The outer star adds a to follow sets that already hold later positions.
    Built b("\\(ab*\\)*", BASIC);
    Members all{{-1, 0xFF}, {'b', 0xFF}, {'a', 0xFF}};
    EXPECT_EQ(follow_members(b.d, index_of(b.d, 'a')), all);
    EXPECT_EQ(follow_members(b.d, index_of(b.d, 'b')), all);
  }
  {
    Built b("^a", BASIC);
    EXPECT_EQ(state_members(b.d, 0), (Members{{'a', 0xCF}}));
    EXPECT_EQ(b.d.state_table[0].after_newline, 1);
  }
  {
    Built b("a$", BASIC);
    EXPECT_EQ(follow_members(b.d, 0), (Members{{-1, 0xAF}}));
  }
  {
    Built b("\\<a", BASIC);
    EXPECT_EQ(state_members(b.d, 0), (Members{{'a', 0xF2}}));
    EXPECT_EQ(b.d.state_table[0].after_newline, 0);
  }
  {
    Built b("\\(a\\)\\1", BASIC);
    EXPECT_EQ(follow_members(b.d, 0), (Members{{-1, 0xFF}, {TOK_BACKREF, 0xFF}}));
  }
  {
    Built b("", BASIC);
    EXPECT_EQ(state_members(b.d, 0), (Members{{-1, 0xFF}}));
  }
}

TEST(Rows, LineStartExampleStatesAndRows) {
  Built b("^ab", BASIC);
  Dfa& d = b.d;
  start_tables(&d);
  ASSERT_EQ(d.state_count, 3);
  build_row(1, &d);
  build_row(2, &d);
  ASSERT_EQ(d.state_count, 4);
  build_row(3, &d);
  EXPECT_EQ(d.state_count, 4);

  EXPECT_EQ(state_members(d, 0), (Members{{'a', 0xCF}}));
  EXPECT_EQ(state_members(d, 1), (Members{{'a', 0xCF}}));
  EXPECT_EQ(state_members(d, 2), (Members{{'b', 0xFF}, {'a', 0xCF}}));
  EXPECT_EQ(state_members(d, 3), (Members{{-1, 0xFF}, {'a', 0xCF}}));
  EXPECT_EQ(d.state_table[0].after_newline, 1);
  EXPECT_EQ(d.state_table[1].after_newline, 0);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(d.state_table[s].accept_constraint, 0) << s;
    EXPECT_NE(d.transition_rows[s], nullptr) << s;
    EXPECT_EQ(d.accepting_rows[s], nullptr) << s;
  }
  ASSERT_EQ(d.transition_rows[3], nullptr);
  ASSERT_NE(d.accepting_rows[3], nullptr);
  EXPECT_EQ(d.accept_contexts[3], 7);
  EXPECT_EQ(d.transition_rows[-1], nullptr);

  auto expect_row = [](const int32_t* row, int32_t fallback, int special, int32_t target) {
    for (int c = 0; c < 256; ++c) {
      int32_t expected = c == '\n' ? -1 : c == special ? target : fallback;
      EXPECT_EQ(row[c], expected) << "byte " << c;
    }
  };
  expect_row(d.transition_rows[0], 1, 'a', 2);
  expect_row(d.transition_rows[1], 1, -1, 0);
  expect_row(d.transition_rows[2], 1, 'b', 3);
  expect_row(d.accepting_rows[3], 1, -1, 0);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(d.newline_targets[s], 0) << s;

  EXPECT_EQ(scan(&d, "xab\nab").offset, 6);
  EXPECT_EQ(scan(&d, "ab").offset, 2);
}

TEST(Rows, WithoutSearchAnywhereUnconsumedBytesHaveNoSuccessor) {
  Built b("ab", BASIC, 0, 0);
  start_tables(&b.d);
  const int32_t* row = b.d.transition_rows[0];
  ASSERT_NE(row, nullptr);
  for (int c = 0; c < 256; ++c) {
    if (c != 'a') {
      EXPECT_EQ(row[c], -1) << c;
    }
  }
  EXPECT_GT(row[B('a')], 0);
  EXPECT_EQ(scan(&b.d, "xab").offset, 3);
}

TEST(Rows, SearchAnywhereRestartsEveryOtherByte) {
  Built b("abc", BASIC);
  start_tables(&b.d);
  const int32_t* row = b.d.transition_rows[0];
  int32_t after_a = row[B('a')];
  for (int c = 0; c < 256; ++c) {
    if (c != 'a' && c != '\n') {
      EXPECT_EQ(row[c], 0) << c;
    }
  }
  EXPECT_EQ(state_members(b.d, after_a), (Members{{'b', 0xFF}, {'a', 0xFF}}));
}

// a[ab]: after a, the [ab] position makes a group {a, b}, which the a position splits into {a}
// (both positions) and {b} (only [ab]).
TEST(Rows, GroupsSplitByTheBytesTheyConsume) {
  Built b("a[ab]", BASIC);
  Dfa& d = b.d;
  start_tables(&d);
  int32_t after_a = d.transition_rows[0][B('a')];
  Token charset = d.token_array[1];
  ASSERT_GE(charset, TOK_CHARSET_BASE);
  EXPECT_EQ(state_members(d, after_a), (Members{{charset, 0xFF}, {'a', 0xFF}}));
  int32_t row[256];
  compute_transitions(after_a, &d, row);
  EXPECT_EQ(state_members(d, row[B('a')]), (Members{{-1, 0xFF}, {charset, 0xFF}, {'a', 0xFF}}));
  EXPECT_EQ(state_members(d, row[B('b')]), (Members{{-1, 0xFF}, {'a', 0xFF}}));
  EXPECT_EQ(row[B('c')], 0);
  EXPECT_EQ(row[B('\n')], 0);
}

TEST(Rows, AcceptContextsFollowTheEndMarkersMask) {
  Built b("a$", BASIC);
  start_tables(&b.d);
  int32_t after_a = b.d.transition_rows[0][B('a')];
  build_row(after_a, &b.d);
  EXPECT_EQ(b.d.accept_contexts[after_a], 4);
  EXPECT_EQ(scan(&b.d, "ab\na").offset, 4);
  EXPECT_EQ(scan(&b.d, "ab").offset, -1);
}

TEST(Rows, WordStartConsumesNothingAfterALetter) {
  Built b("\\<a", BASIC);
  Dfa& d = b.d;
  Position storage[1] = {d.state_table[0].positions.members[0]};
  PositionSet set{storage, 1};
  int32_t after_letter = find_or_add_state(&d, &set, 0, 1);
  int32_t row[256];
  compute_transitions(after_letter, &d, row);
  for (int c = 0; c < 256; ++c) {
    int32_t restart = c == '\n'                                            ? row[B('\n')]
                      : charset_has(static_cast<unsigned>(c), &letter_set) ? row[B('b')]
                                                                           : row[B('-')];
    EXPECT_EQ(row[c], restart) << c;
  }
}

// The link the scan takes from state s on byte c, or null.
const ClassLink* link_of(const Dfa& d, int32_t s, int c) {
  return d.accel->state_links[s][d.accel->byte_class[c]].next;
}

// Every state with a transition row, or with an accepting row that accepts only before a newline,
// has a link that names its pool slot, whose owner it is, and each link that is set leads to the
// link of the successor its row names; other accepting states and states without a row have
// none, and the newline byte never has a link. The bytes of one class have one successor in every
// row.
void expect_links_follow_rows(const Dfa& d) {
  EXPECT_EQ(d.accel->byte_class[B('\n')] == d.accel->byte_class[B('a')], false);
  for (int32_t s = 0; s < d.row_capacity; ++s) {
    const ClassLink* link = d.accel->state_links[s];
    // States that cannot accept have links, and so do those that accept only before a newline.
    const int32_t* row = d.transition_rows[s];
    if (row == nullptr && d.accepting_rows[s] != nullptr && (d.accept_contexts[s] & ~4) == 0) {
      row = d.accepting_rows[s];
    }
    if (row == nullptr) {
      EXPECT_EQ(link, nullptr) << s;
      continue;
    }
    ASSERT_NE(link, nullptr) << s;
    EXPECT_EQ(d.accel->pool_owners[(link - d.accel->class_links) >> d.accel->link_stride_shift], s);
    EXPECT_EQ(link_of(d, s, '\n'), nullptr) << s;
    for (int c = 0; c < 256; ++c) {
      int32_t target = row[c];
      for (int e = 0; e < c; ++e) {
        if (d.accel->byte_class[e] == d.accel->byte_class[c]) {
          EXPECT_EQ(row[e], target) << s << " bytes " << e << " " << c;
          break;
        }
      }
      // A skipping state leaves the bytes that keep it in place to its skip, unless it paused.
      if (target == s && d.accel->state_skips[s] != nullptr &&
          d.accel->state_skips[s]->paused == 0) {
        EXPECT_EQ(link_of(d, s, c), nullptr) << s << " byte " << c;
      }
      if (link_of(d, s, c) == nullptr) continue;
      ASSERT_GE(target, 0) << s << " byte " << c;
      EXPECT_EQ(link_of(d, s, c), d.accel->state_links[target]) << s << " byte " << c;
    }
  }
}

// a[ab]\{10\}: one state per combination of the last eleven bytes, far more than 1024. After a
// flush, states met again step through their memos, accepting ones too, before their rows are
// rebuilt; the anchored variants make acceptance depend on the next byte there.
TEST(Rows, FlushAfter1024RowsKeepsResultsRight) {
  struct Case {
    const char* pattern;
    long (*expected)(const std::string& line);
  };
  const Case cases[] = {
      {"a[ab]\\{10\\}",
       [](const std::string& line) -> long {
         for (size_t i = 0; i + 11 <= line.size(); ++i) {
           if (line[i] == 'a') return static_cast<long>(i + 11);
         }
         return -1;
       }},
      {"a[ab]\\{10\\}$",
       [](const std::string& line) -> long {
         size_t n = line.size();
         return n >= 11 && line[n - 11] == 'a' ? static_cast<long>(n) : -1;
       }},
      {"a[ab]\\{10\\}\\>",
       [](const std::string& line) -> long {
         size_t n = line.size();
         return n >= 11 && line[n - 11] == 'a' ? static_cast<long>(n) : -1;
       }},
  };
  std::mt19937 random(7);
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    int length = static_cast<int>(random() % 60);
    for (int k = 0; k < length; ++k) line += random() % 2 ? 'a' : 'b';
    lines.push_back(line);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Built b(c.pattern, BASIC);
    b.d.accel->row_cache_limit = 1024;  // the rule of a flush after 1024 rows, never grown
    for (int round = 0; round < 3; ++round) {
      for (const std::string& line : lines)
        EXPECT_EQ(scan(&b.d, line).offset, c.expected(line)) << line;
    }
    EXPECT_GT(b.d.state_count, 1100);
    EXPECT_GE(b.d.accel->flush_count, MEMO_STEPPING_AFTER_FLUSHES);
    // The tables double from 1 and cover every state a row names.
    EXPECT_EQ(b.d.row_capacity & (b.d.row_capacity - 1), 0);
    EXPECT_GE(b.d.row_capacity, b.d.state_count);
    EXPECT_LT(b.d.row_capacity / 2, b.d.state_count);
    EXPECT_LE(b.d.rows_built, 1024);
    int rows = 0;
    for (int32_t s = 0; s < b.d.row_capacity; ++s) {
      rows += b.d.transition_rows[s] != nullptr || b.d.accepting_rows[s] != nullptr;
    }
    EXPECT_EQ(rows, b.d.rows_built);
    expect_links_follow_rows(b.d);
    // A memo holds the row that was computed: a state's rebuilt row is what computing it gives.
    for (int32_t s = 0; s < b.d.row_capacity; ++s) {
      const int32_t* built = b.d.transition_rows[s];
      if (built == nullptr) continue;
      int32_t computed[256];
      compute_transitions(s, &b.d, computed);
      computed[B('\n')] = -1;
      ASSERT_EQ(std::vector<int32_t>(built, built + 256),
                std::vector<int32_t>(computed, computed + 256))
          << s;
    }
  }
}

// A scan that cannot leave lines to the engine (here: newlines are ordinary) discards the states
// when they run away and goes on from the state it was in: the results stay right, the storage
// stays bounded, and what is kept is the initial state and that one.
TEST(Rows, RunawayStatesAreDiscarded) {
  Built b("a[ab]\\{30\\}c", BASIC);
  std::mt19937 random(5);
  size_t scanned = 0;
  bool discarded = false;
  while (scanned < (size_t{1} << 18)) {
    size_t held = b.d.accel->state_bytes;
    std::string line;
    for (int k = 0; k < 200; ++k) line += random() % 100 == 0 ? 'c' : random() % 2 ? 'a' : 'b';
    long expected = -1;
    for (size_t i = 0; i + 32 <= line.size() && expected < 0; ++i) {
      if (line[i] == 'a' && line.find('c', i) == i + 31) expected = static_cast<long>(i + 32);
    }
    ASSERT_EQ(scan(&b.d, line, 1).offset, expected) << line;
    ASSERT_LE(b.d.accel->state_bytes + b.d.accel->row_memo_bytes,
              2 * automaton_memory_budget(&b.d));
    discarded = discarded || b.d.accel->state_bytes < held;
    scanned += line.size();
  }
  EXPECT_TRUE(discarded);
  EXPECT_EQ(b.d.accel->next_engine_stretch, 0);

  Dfa& d = b.d;
  Members initial = state_members(d, 0);
  int32_t keep = d.state_count - 1;
  Members kept = state_members(d, keep);
  EXPECT_EQ(discard_states(&d, keep), 1);
  EXPECT_EQ(d.state_count, 2);
  EXPECT_EQ(state_members(d, 0), initial);
  EXPECT_EQ(state_members(d, 1), kept);
  EXPECT_EQ(d.rows_built, 0);
  for (int32_t s = 0; s < d.row_capacity; ++s) {
    EXPECT_EQ(d.transition_rows[s], nullptr);
    EXPECT_EQ(d.accepting_rows[s], nullptr);
  }
  // The index finds the states kept, and new ones are numbered after them.
  EXPECT_EQ(find_or_add_state(&d, &d.state_table[1].positions, d.state_table[1].after_newline,
                              d.state_table[1].after_letter),
            1);
  EXPECT_EQ(scan(&d, std::string(31, 'a') + "c").offset, 32);
  EXPECT_EQ(discard_states(&d, 0), 0);
  EXPECT_EQ(d.state_count, 1);
}

// A word list over random text, as lines: the words, and lines that mix them with random letters
// from six letters on.
struct WordText {
  std::string pattern;
  std::vector<std::string> words;
  std::vector<std::string> lines;
};

WordText word_text(int word_count, int line_count, unsigned seed, char first_letter = 'a') {
  std::mt19937 random(seed);
  WordText out;
  auto letters = [&](int n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += static_cast<char>(first_letter + random() % 6);
    return text;
  };
  for (int i = 0; i < word_count; ++i) {
    out.words.push_back(letters(3 + static_cast<int>(random() % 4)));
    out.pattern += (i > 0 ? "\n" : "") + out.words.back();
  }
  for (int i = 0; i < line_count; ++i) {
    std::string line;
    while (line.size() < 40) {
      line +=
          random() % 3 == 0 ? out.words[random() % out.words.size()] : letters(1 + random() % 4);
      if (random() % 4 == 0) line += ' ';
    }
    out.lines.push_back(line);
  }
  return out;
}

// The end of the first match of any word in the line, or -1.
long first_word_end(const WordText& text, const std::string& line) {
  long best = -1;
  for (const std::string& word : text.words) {
    size_t at = line.find(word);
    if (at != std::string::npos && (best < 0 || static_cast<long>(at + word.size()) < best)) {
      best = static_cast<long>(at + word.size());
    }
  }
  return best;
}

// Compact states keep only what a state adds to the initial one: scans find the same as with
// whole sets, under every row cache, and the states take far less storage.
TEST(Rows, CompactStatesScanAlike) {
  WordText text = word_text(300, 400, 3);
  struct Tables {
    int32_t compact, limit, ceiling;
  } const tables[] = {{-1, 0, 0}, {1, 0, 0}, {1, 1, 1}, {1, 2, 64}, {-1, 1, 4}};
  size_t whole_bytes = 0;
  for (const Tables& t : tables) {
    SCOPED_TRACE(testing::Message() << t.compact << " " << t.limit << " " << t.ceiling);
    Built b(text.pattern, BASIC);
    b.d.accel->compact_states = t.compact;
    b.d.accel->row_cache_limit = t.limit;
    b.d.accel->row_cache_ceiling = t.ceiling;
    for (const std::string& line : text.lines) {
      ASSERT_EQ(scan(&b.d, line).offset, first_word_end(text, line)) << line;
    }
    EXPECT_EQ(b.d.accel->compact_states, t.compact);
    expect_links_follow_rows(b.d);
    if (t.compact < 0 && t.limit == 0) whole_bytes = b.d.accel->state_bytes;
    if (t.compact > 0 && t.limit == 0) {
      EXPECT_LT(b.d.accel->state_bytes * 4, whole_bytes);
    }
  }
  // The default chooses compact states for a long list, whole ones for a short one.
  Built long_list(text.pattern, BASIC);
  scan(&long_list.d, "x");
  EXPECT_EQ(long_list.d.accel->compact_states, 1);
  Built short_list("abc\nde", BASIC);
  scan(&short_list.d, "x");
  EXPECT_EQ(short_list.d.accel->compact_states, -1);
}

// An initial state that can accept, or that holds a back-reference, keeps every state whole:
// the accept constraint and the back-reference flag come from a state's own positions.
TEST(Rows, CompactStatesOnlyWhereSound) {
  struct Case {
    const char* pattern;
    long offset;
  } const cases[] = {{"x*", 0}, {"\\(a\\)\\1\\|b*", 0}};
  for (const Case& c : cases) {
    Built b(c.pattern, BASIC);
    b.d.accel->compact_states = 1;
    EXPECT_EQ(scan(&b.d, "yaa").offset, c.offset) << c.pattern;
    EXPECT_EQ(b.d.accel->compact_states, -1) << c.pattern;
  }
  Built anchored("ab", BASIC, 0, 0);
  anchored.d.accel->compact_states = 1;
  EXPECT_EQ(scan(&anchored.d, "ab").offset, 2);
  EXPECT_EQ(anchored.d.accel->compact_states, -1);
}

// The row cache doubles at each flush of a full cache up to its ceiling, and no further; a
// record without a ceiling keeps its limit, the rule of a flush after so many rows.
TEST(Rows, RowCacheGrowsToItsCeiling) {
  struct Case {
    int32_t limit, ceiling, grown;
  } const cases[] = {{2, 16, 16}, {3, 20, 20}, {4, 0, 4}, {1024, 0, 1024}};
  for (const Case& c : cases) {
    Built b("a[ab]\\{6\\}", BASIC);
    b.d.accel->row_cache_limit = c.limit;
    b.d.accel->row_cache_ceiling = c.ceiling;
    std::mt19937 random(9);
    for (int i = 0; i < 300; ++i) {
      std::string line;
      for (int k = 0; k < 30; ++k) line += random() % 2 ? 'a' : 'b';
      size_t at = line.find('a');
      long expected = at != std::string::npos && at + 7 <= line.size() ? long(at + 7) : -1;
      ASSERT_EQ(scan(&b.d, line).offset, expected) << line;
    }
    EXPECT_EQ(b.d.accel->row_cache_limit, c.grown) << c.limit;
    EXPECT_LE(b.d.rows_built, c.grown);
    expect_links_follow_rows(b.d);
  }
}

// Bytes share a class exactly when every token and the context tests treat them alike.
TEST(Rows, ByteClassesSeparateWhatThePatternTells) {
  Built b("[a-c]x\\|\\<q[^a]", BASIC);
  scan(&b.d, "");
  const uint8_t* of = b.d.accel->byte_class;
  EXPECT_EQ(of[B('b')], of[B('c')]);
  EXPECT_NE(of[B('a')], of[B('b')]);  // [^a] tells a from b
  EXPECT_NE(of[B('x')], of[B('q')]);
  EXPECT_EQ(of[B('d')], of[B('Z')]);
  EXPECT_EQ(of[B('7')], of[B('d')]);  // digits are letters to the context tests
  EXPECT_NE(of[B('-')], of[B('d')]);
  EXPECT_EQ(of[B('-')], of[0xE9]);
  EXPECT_NE(of[B('\n')], of[B('-')]);
  EXPECT_EQ(b.d.accel->class_count, 7);
}

// States that outgrow a budget only by their size are discarded and the automaton goes on: no
// line is left to the engine, and the results stay right. Here the text moves from one half of
// the word list to the other, whose states the budget has no room for beside the first half's.
// A budget that keeps filling at a few bytes per state is a runaway, and lines go to the engine.
TEST(Rows, StatesOverTheBudgetAreDiscardedWithoutHandOver) {
  WordText text = word_text(300, 1000, 4);
  WordText other = word_text(300, 1000, 5, 'g');
  text.pattern += "\n" + other.pattern;
  text.words.insert(text.words.end(), other.words.begin(), other.words.end());
  text.lines.insert(text.lines.end(), other.lines.begin(), other.lines.end());
  Built b(text.pattern, BASIC);
  b.d.accel->compact_states = -1;
  b.d.accel->state_budget = 700 * state_storage(b.d.state_table[0]);
  bool discarded = false;
  for (const std::string& line : text.lines) {
    int32_t before = b.d.state_count;
    ScanResult result = scan(&b.d, line);
    ASSERT_EQ(result.offset, first_word_end(text, line)) << line;
    ASSERT_EQ(result.backref, result.offset < 0 ? -7 : 0) << line;
    discarded = discarded || b.d.state_count < before;
  }
  EXPECT_TRUE(discarded);
  EXPECT_EQ(b.d.accel->next_engine_stretch, 0);
  EXPECT_LE(b.d.accel->state_bytes, 2 * b.d.accel->state_budget);

  Built tight(text.pattern, BASIC);
  tight.d.accel->compact_states = -1;
  tight.d.accel->state_budget = 3 * state_storage(tight.d.state_table[0]);
  bool handed_over = false;
  for (const std::string& line : text.lines) {
    ScanResult result = scan(&tight.d, line);
    if (result.backref == 1) {
      handed_over = true;
      EXPECT_EQ(result.offset, static_cast<long>(line.size())) << line;
    } else {
      ASSERT_EQ(result.offset, first_word_end(text, line)) << line;
    }
  }
  EXPECT_TRUE(handed_over);
  EXPECT_GT(tight.d.accel->next_engine_stretch, 0);
}

TEST(Rows, LinksLeadToRowsBuiltLater) {
  Built b("^ab", BASIC);
  Dfa& d = b.d;
  start_tables(&d);
  expect_links_follow_rows(d);
  // State 0's row names states 1 and 2 before their rows exist; a link is set when the scan
  // takes it again after the successor's row was built.
  EXPECT_EQ(scan(&d, "xxab\nxab\naab\nab").offset, 15);
  expect_links_follow_rows(d);
  ASSERT_NE(d.accel->state_links[1], nullptr);
  ASSERT_NE(d.accel->state_links[2], nullptr);
  EXPECT_EQ(link_of(d, 0, 'x'), d.accel->state_links[1]);
  // State 1, the dead state after a failed ^, sends every byte but the newline back to itself:
  // it skips to the newline instead.
  ASSERT_NE(d.accel->state_skips[1], nullptr);
  EXPECT_EQ(link_of(d, 1, 'x'), nullptr);
  EXPECT_EQ(link_of(d, 0, 'a'), d.accel->state_links[2]);
  EXPECT_EQ(link_of(d, 2, 'b'), nullptr);  // state 3 accepts
  EXPECT_EQ(d.accel->state_links[3], nullptr);
  // Later scans run on the links and find the same: no line but one that starts with ab.
  EXPECT_EQ(scan(&d, "xab\nxxab").offset, -1);
  EXPECT_EQ(scan(&d, "xab\nab").offset, 6);
}

TEST(Rows, FlushDiscardsEveryRowAndRebuildsTheSame) {
  Built b("^ab", BASIC);
  Dfa& d = b.d;
  start_tables(&d);
  std::vector<int32_t> before(d.transition_rows[0], d.transition_rows[0] + 256);
  d.rows_built = 1024;
  build_row(1, &d);
  EXPECT_EQ(d.rows_built, 1);
  EXPECT_EQ(d.transition_rows[0], nullptr);
  EXPECT_NE(d.transition_rows[1], nullptr);
  expect_links_follow_rows(d);
  build_row(0, &d);
  EXPECT_EQ(std::vector<int32_t>(d.transition_rows[0], d.transition_rows[0] + 256), before);
  EXPECT_EQ(scan(&d, "ab").offset, 2);
  expect_links_follow_rows(d);
  // After another flush the scan itself rebuilds the rows it needs.
  d.rows_built = 1024;
  build_row(3, &d);
  EXPECT_EQ(d.transition_rows[0], nullptr);
  EXPECT_EQ(scan(&d, "x\nab").offset, 4);
  ASSERT_NE(d.transition_rows[0], nullptr);
  EXPECT_EQ(std::vector<int32_t>(d.transition_rows[0], d.transition_rows[0] + 256), before);
}

// Every match end, found as execute finds them: scan the rest of the text, go on after the line
// where the match ended. With backref, a line left to the engine counts by its line end.
std::vector<std::pair<long, int>> all_match_ends(Dfa* d, const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('X');
  char* const base = buffer.data();
  char* const end = base + text.size();
  std::vector<std::pair<long, int>> found;
  char* from = base;
  while (from <= end) {
    int backref = -7;
    char* r = dfa_scan(d, from, end, 0, nullptr, &backref);
    if (r == nullptr) break;
    found.emplace_back(r - base, backref);
    char* newline = static_cast<char*>(std::memchr(r, '\n', static_cast<size_t>(end - r)));
    if (newline == nullptr) break;
    from = newline + 1;
  }
  return found;
}

// Two streams over the two halves of the lines, or over the lines in pairs, find what one stream
// finds: the first match in either half or line, matches in the later one held back while the
// earlier is scanned, rows flushed by one stream under the other (a one-row cache), and states
// that run away mid-scan.
TEST(Scan, TwoStreamsFindWhatOneFinds) {
  struct Case {
    const char* pattern;
    int32_t cache;      // row cache limit, 0 for the default
    double match_odds;  // of a planted match per line
  } const cases[] = {
      {"ab*c", 0, 0.02},
      {"ab*c$", 0, 0.3},
      {"^ab", 1, 0.05},
      {"\\<ba\\>", 2, 0.01},
      {"a[ab]\\{8\\}c", 0, 0.1},
      {"a[ab]\\{30\\}c", 0, 0.05},
      {"x*", 0, 0},
      {"q", 1, 0},
  };
  std::mt19937 random(21);
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      size_t length = random() % 50;
      for (size_t k = 0; k < length; ++k) text += "ab c"[random() % 4];
      if (random() % 1000 < c.match_odds * 1000) text += " ba abbbc";
      text += '\n';
    }
    for (int cut = 0; cut < 3; ++cut) {
      std::string range = text.substr(0, text.size() - static_cast<size_t>(cut));
      SCOPED_TRACE(testing::Message() << c.pattern << " cut " << cut);
      Built one(c.pattern, BASIC);
      one.d.accel->two_streams_from = INT64_MAX;
      one.d.accel->row_cache_limit = c.cache;
      one.d.accel->line_pairs = -1;
      Built two(c.pattern, BASIC);
      two.d.accel->two_streams_from = 1;
      two.d.accel->row_cache_limit = c.cache;
      Built pairs(c.pattern, BASIC);
      pairs.d.accel->two_streams_from = INT64_MAX;
      pairs.d.accel->line_pairs = 1;
      pairs.d.accel->row_cache_limit = c.cache;
      const auto expected = all_match_ends(&one.d, range);
      EXPECT_EQ(all_match_ends(&two.d, range), expected);
      EXPECT_EQ(all_match_ends(&pairs.d, range), expected);
    }
  }
}

TEST(Scan, MatchEnds) {
  struct Case {
    const char* pattern;
    unsigned long syntax;
    std::string text;
    long offset;
  } cases[] = {
      {"abc", BASIC, "xxabcxx\n", 5},
      {"abc$", BASIC, std::string("abcd\nabc"), 8},
      {"^b", BASIC, "ab\nb", 4},
      {"\\<b", BASIC, "ab b", 4},
      {"a*", BASIC, "xyz", 0},
      {"a*", BASIC, "", 0},
      {"b\\>", BASIC, "bb bc", 2},
      {"\\bb", BASIC, "ab-b", 4},
      {"a\\Bb", BASIC, "a b ab", 6},
      {"x", BASIC, "ab\ncd", -1},
      {"a.c", BASIC, std::string("a\nc abc", 7), 7},
      {"(ab|cd)+e", EXTENDED, "xcdabe", 6},
      {"^$", BASIC, "a\n\nb", 2},
      {"[[:digit:]]\\{2\\}", BASIC, "a1b22", 5},
      {"a\\{2,3\\}", BASIC, std::string("a\0aa", 4), 4},
  };
  for (const Case& c : cases) {
    Built b(c.pattern, c.syntax);
    EXPECT_EQ(scan(&b.d, c.text).offset, c.offset) << c.pattern << " on " << c.text;
  }
}

TEST(Scan, BackReferenceFlag) {
  Built b("\\(a\\)\\1", BASIC);
  ScanResult found = scan(&b.d, "xaay");
  EXPECT_GE(found.offset, 0);
  EXPECT_EQ(found.backref, 1);
  EXPECT_EQ(scan(&b.d, "xyz").backref, -7);  // no match: left alone

  Built plain("ab", BASIC);
  EXPECT_EQ(scan(&plain.d, "ab").backref, 0);
}

TEST(Scan, NewlinesAndLineCounter) {
  Built b("a$", BASIC);
  std::string text = "b\nxa\nc";
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  int64_t lines = 0;
  char* found = dfa_scan(&b.d, buffer.data(), buffer.data() + text.size(), 0, &lines, nullptr);
  EXPECT_EQ(found - buffer.data(), 4);
  EXPECT_EQ(lines, 1);
  lines = 0;
  Built none("q", BASIC);
  EXPECT_EQ(dfa_scan(&none.d, buffer.data(), buffer.data() + text.size(), 0, &lines, nullptr),
            nullptr);
  EXPECT_EQ(lines, 2);

  // With newlines ordinary the automaton follows its newline successors: "a" then a newline
  // then "b" is matched by an extended pattern that spans the line end.
  set_dfa_syntax(EXTENDED & ~0x800ul, 0);
  Dfa spanning;
  std::string pattern = "a\nb";
  dfa_build(pattern.data(), pattern.size(), &spanning, 1);
  EXPECT_EQ(scan(&spanning, "xa\nb", 1).offset, 4);
  EXPECT_EQ(scan(&spanning, "xa\nb", 0).offset, -1);
  dfa_release(&spanning);
}

TEST(Scan, WithoutSearchAnywhereANewlineSuccessorOfNoneRestarts) {
  Built b("b", BASIC, 0, 0);
  EXPECT_EQ(scan(&b.d, "a\n\nb", 1).offset, 4);
}

// x\>\|x$: after x, the end marker is reached under 0xF4 and under 0xAF; their OR would accept x
// before any byte, so such matches go to the engine.
TEST(Faults, MasksMergedAcrossDimensionsNeedConfirmation) {
  Built b("x\\>\\|x$", BASIC);
  EXPECT_EQ(b.d.accel->masks_merged, 0);
  ScanResult found = scan(&b.d, "xa");
  EXPECT_EQ(b.d.accel->masks_merged, 1);
  EXPECT_EQ(found.offset, 1);
  EXPECT_EQ(found.backref, 1);

  Built single("x\\>", BASIC);
  EXPECT_EQ(scan(&single.d, "xa").offset, -1);
  ScanResult exact = scan(&single.d, "x a");
  EXPECT_EQ(exact.offset, 1);
  EXPECT_EQ(exact.backref, 0);
  EXPECT_EQ(single.d.accel->masks_merged, 0);
}

TEST(Faults, MasksMergedDuringTheAnalysis) {
  // Both alternatives meet at the end marker inside the closure of x's follow set.
  Built b("x\\(\\>\\|$\\)", BASIC);
  EXPECT_EQ(b.d.accel->masks_merged, 1);
  EXPECT_EQ(scan(&b.d, "x").backref, 1);
}

TEST(CaseFolding, MustStringsAndMatching) {
  Built b("ABC", BASIC, 1);
  ASSERT_NE(b.d.must_list, nullptr);
  EXPECT_STREQ(b.d.must_list->text, "abc");
  EXPECT_EQ(b.d.must_list->exact_match, 1);
  EXPECT_EQ(b.d.must_list->next_node, nullptr);
  for (const char* line : {"abc", "ABC", "aBc"}) EXPECT_TRUE(matches(&b.d, line)) << line;
  EXPECT_FALSE(matches(&b.d, "ab"));
  EXPECT_EQ(dfa_case_fold, 1);
}

// [[:ALPHA:]\|]x reads as a bracket of '[', ':', the letters and ':' (or ']x'), but lower-cased
// as a class name followed by more members: must strings of the copy would demand an x.
TEST(CaseFolding, NoMustStringsFromAnotherReading) {
  Built b("[[:ALPHA:]\\|]x", BASIC, 1);
  EXPECT_EQ(b.d.must_list, nullptr);
  EXPECT_TRUE(matches(&b.d, "a"));
  EXPECT_TRUE(matches(&b.d, "]X"));
  EXPECT_FALSE(matches(&b.d, "x"));

  // Valid as written, though its lower-cased copy would leave a bracket open.
  Built open("[[:ALPHA:]", BASIC, 1);
  EXPECT_TRUE(matches(&open.d, "p"));
  EXPECT_FALSE(matches(&open.d, "q"));

  // Upper-case escapes read alike in both cases as far as must strings go.
  Built word("\\Bab\\W", BASIC, 1);
  ASSERT_NE(word.d.must_list, nullptr);
  EXPECT_STREQ(word.d.must_list->text, "ab");
}

TEST(Limits, LongAndDeepPatternsBuildWithoutRecursion) {
  std::mt19937 random(11);
  std::string long_pattern;
  for (int i = 0; i < 200000; ++i) long_pattern += static_cast<char>('a' + random() % 26);
  Built flat(long_pattern, BASIC);
  EXPECT_EQ(scan(&flat.d, long_pattern.substr(1)).offset, -1);
  EXPECT_EQ(scan(&flat.d, "x" + long_pattern).offset, static_cast<long>(long_pattern.size() + 1));

  std::string deep;
  for (int i = 0; i < 4000; ++i) deep += "\\(";
  deep += "a";
  for (int i = 0; i < 4000; ++i) deep += "\\)*";
  Built nested(deep, BASIC);
  EXPECT_EQ(scan(&nested.d, "zzz").offset, 0);

  std::string alternatives;
  for (int i = 0; i < 3000; ++i) alternatives += "\\|w" + std::to_string(i) + "\\>";
  Built many(alternatives.substr(2), BASIC);
  EXPECT_EQ(scan(&many.d, "x w2999 y").offset, 7);
  EXPECT_EQ(scan(&many.d, "x w29990 y").offset, -1);
}

// Building a record again, or preparing it, releases what it held: after three builds, scans and a
// preparation, one release leaves the heap much as it was. The allocator's count of bytes in use
// includes blocks it caches after their release, so it is compared with a tenth of what one build
// takes. (The sanitizer build's leak check catches the same fault, where the allocator keeps no
// such count.)
TEST(Lifecycle, BuildingARecordAgainReleasesItsStorage) {
  std::string words;
  for (int i = 0; i < 2000; ++i) words += "\nw" + std::to_string(i) + "x";
  words.erase(0, 1);
  set_dfa_syntax(BASIC, 0);
  // The module's working storage kept between builds, grown to what these patterns need.
  Dfa warm;
  dfa_build(words.data(), words.size(), &warm, 1);
  dfa_release(&warm);
  auto in_use = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  size_t before = in_use();
  Dfa d;
  dfa_build(words.data(), words.size(), &d, 1);
  size_t one_build = in_use() - before;
  EXPECT_EQ(scan(&d, "a w1999x b").offset, 8);
  dfa_build("x\\|y*z", 6, &d, 1);
  EXPECT_EQ(scan(&d, "ayyz").offset, 4);
  dfa_prepare(&d);
  dfa_build(words.data(), words.size(), &d, 1);
  dfa_release(&d);
  EXPECT_LE(in_use(), before + one_build / 10);
}

}  // namespace
}  // namespace dorv
