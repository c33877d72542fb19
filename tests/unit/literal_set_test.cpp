// Tests of the literal set: the trie of reversed keywords and its link trees, the shift tables of
// both preparation cases, the prefilter's probes, and searches (leftmost, then longest; first
// keyword's index; folding; NUL bytes; empty keywords), checked against a plain reference search
// and run on stretches placed against unreadable pages, so that any read outside the stretch
// crashes.
#include "literal/literal_set.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace dorv {

namespace {

using std::string;

// A byte index written as a character.
constexpr unsigned char operator""_u(char c) {
  return static_cast<unsigned char>(c);
}

const unsigned char* lower_case_table() {
  static unsigned char table[256];
  for (int b = 0; b < 256; ++b)
    table[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return table;
}

LiteralSet* make_set(const std::vector<string>& keywords, const unsigned char* fold = nullptr,
                     bool prepare = true) {
  LiteralSet* set = literal_set_create(fold);
  for (const string& keyword : keywords) {
    EXPECT_EQ(literal_set_add(set, keyword.data(), keyword.size()), nullptr);
  }
  if (prepare) {
    EXPECT_EQ(literal_set_prepare(set), nullptr);
  }
  return set;
}

struct SetDeleter {
  void operator()(LiteralSet* set) const { literal_set_free(set); }
};
using SetPtr = std::unique_ptr<LiteralSet, SetDeleter>;

// Bytes mapped so that the page before them and the page after them cannot be read.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    data_pages_ = (size + page_ - 1) / page_ + 1;
    length_ = (data_pages_ + 2) * page_;
    base_ =
        static_cast<char*>(mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + page_, data_pages_ * page_, PROT_READ | PROT_WRITE), 0);
  }
  ~GuardedBytes() { munmap(base_, length_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // Copies text right after the leading guard page.
  const char* at_front(const string& text) {
    char* p = base_ + page_;
    std::memcpy(p, text.data(), text.size());
    return p;
  }
  // Copies text right before the trailing guard page.
  const char* at_back(const string& text) {
    char* p = base_ + page_ + data_pages_ * page_ - text.size();
    std::memcpy(p, text.data(), text.size());
    return p;
  }

 private:
  size_t page_;
  size_t data_pages_;
  size_t length_;
  char* base_;
};

struct Found {
  ptrdiff_t start;
  size_t length;
  int32_t index;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << "{start " << f.start << ", length " << f.length << ", index " << f.index << "}";
}

// Searches text placed against both guard pages; both placements must agree.
std::optional<Found> search(LiteralSet* set, const string& text) {
  GuardedBytes guarded(text.size());
  std::optional<Found> results[2];
  const char* placements[2] = {guarded.at_front(text), nullptr};
  for (int i = 0; i < 2; ++i) {
    if (i == 1) placements[1] = guarded.at_back(text);
    LiteralMatch match{-7, nullptr, 12345};
    const char* p = literal_set_search(set, placements[i], text.size(), &match);
    if (p == nullptr) {
      EXPECT_EQ(match.keyword_index, -7) << "match filled although nothing was found";
      EXPECT_EQ(match.match_length, 12345u);
      continue;
    }
    EXPECT_EQ(match.match_start, p);
    results[i] = Found{p - placements[i], match.match_length, match.keyword_index};
    EXPECT_EQ(literal_set_search(set, placements[i], text.size(), nullptr), p);
  }
  EXPECT_EQ(results[0], results[1]);
  return results[1];
}

// The reference: at each start from the left, the longest keyword that matches there (bytes
// compared through fold), reported with the index of the first keyword added with that text.
std::optional<Found> reference_search(const std::vector<string>& keywords, const string& text,
                                      const unsigned char* fold) {
  auto same = [fold](unsigned char a, unsigned char b) {
    return fold != nullptr ? fold[a] == fold[b] : a == b;
  };
  for (size_t start = 0; start <= text.size(); ++start) {
    std::optional<Found> best;
    for (size_t k = 0; k < keywords.size(); ++k) {
      const string& w = keywords[k];
      if (w.size() > text.size() - start) continue;
      bool equal = std::equal(w.begin(), w.end(), text.begin() + start,
                              [&](char a, char b) { return same(a, b); });
      if (equal && (!best || w.size() > best->length)) {
        best = Found{static_cast<ptrdiff_t>(start), w.size(), static_cast<int32_t>(k)};
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

// Height of a link tree, checking on the way that it is ordered by label and that every balance
// is -1, 0 or +1 and equals the difference of the subtrees' heights.
int checked_height(const TrieLink* link, int low, int high) {
  if (link == nullptr) return 0;
  EXPECT_GT(static_cast<int>(link->label), low);
  EXPECT_LT(static_cast<int>(link->label), high);
  int left = checked_height(link->left, low, link->label);
  int right = checked_height(link->right, link->label, high);
  EXPECT_EQ(link->balance, right - left) << "label " << int(link->label);
  EXPECT_LE(std::abs(right - left), 1);
  return 1 + std::max(left, right);
}

const TrieNode* child(const TrieNode* node, unsigned char label) {
  const TrieLink* link = trie_find_link(node, label);
  return link != nullptr ? link->child : nullptr;
}

// --- Trie construction ---

TEST(LiteralTrie, KeywordsAreStoredReversedAndShareSuffixes) {
  SetPtr set(make_set({"ab", "b"}, nullptr, false));
  const TrieNode* root = set->trie_root;
  const TrieNode* b = child(root, 'b');
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(child(root, 'a'), nullptr);
  EXPECT_EQ(b->depth, 1u);
  EXPECT_EQ(b->accept_code, 2 * 1 + 1);
  EXPECT_EQ(b->parent, root);
  const TrieNode* ab = child(b, 'a');
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->depth, 2u);
  EXPECT_EQ(ab->accept_code, 1);
  EXPECT_EQ(ab->links, nullptr);
  EXPECT_EQ(root->accept_code, 0);
  EXPECT_EQ(set->keyword_count, 2);
  EXPECT_EQ(set->min_length, 1u);
  EXPECT_EQ(set->max_length, 2u);
}

TEST(LiteralTrie, DuplicateKeywordKeepsTheFirstIndex) {
  SetPtr set(make_set({"abc", "x", "abc"}));
  EXPECT_EQ(set->keyword_count, 3);
  EXPECT_EQ(child(child(child(set->trie_root, 'c'), 'b'), 'a')->accept_code, 1);
  EXPECT_EQ(search(set.get(), "zabc"), (Found{1, 3, 0}));
}

// A set's first keyword goes into the trie only once a second one comes or the set is prepared
// as a trie: one keyword without folding is searched with no trie at all, and its copy keeps
// every byte, NUL and 128..255 included.
TEST(LiteralTrie, OneKeywordMakesATrieOnlyWhenTheSetNeedsOne) {
  const string keyword(
      "a\0\xC3\xA9"
      "b",
      5);
  SetPtr single(make_set({keyword}));
  EXPECT_EQ(single->trie_root->links, nullptr);
  EXPECT_EQ(string(reinterpret_cast<const char*>(single->single_keyword), 5), keyword);
  EXPECT_EQ(search(single.get(), "xx" + keyword), (Found{2, 5, 0}));
  SetPtr folded(make_set({"aBc"}, lower_case_table()));
  EXPECT_EQ(child(child(child(folded->trie_root, 'c'), 'b'), 'a')->accept_code, 1);
  EXPECT_EQ(search(folded.get(), "xAbC"), (Found{1, 3, 0}));
  SetPtr pending(make_set({"ab"}, nullptr, false));
  EXPECT_EQ(pending->trie_root->links, nullptr);
  EXPECT_EQ(literal_set_add(pending.get(), "b", 1), nullptr);
  EXPECT_EQ(child(child(pending->trie_root, 'b'), 'a')->accept_code, 1);
  EXPECT_EQ(child(pending->trie_root, 'b')->accept_code, 3);
}

TEST(LiteralTrie, EmptyKeywordMakesTheRootAccepting) {
  SetPtr set(make_set({"abc", ""}, nullptr, false));
  EXPECT_EQ(set->trie_root->accept_code, 2 * 1 + 1);
  EXPECT_EQ(set->min_length, 0u);
  EXPECT_EQ(set->max_length, 3u);
}

TEST(LiteralTrie, FoldedKeywordsShareOnePath) {
  SetPtr set(make_set({"ABC", "abc"}, lower_case_table(), false));
  EXPECT_EQ(set->keyword_count, 2);
  const TrieNode* c = child(set->trie_root, 'c');
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(child(set->trie_root, 'C'), nullptr);
  EXPECT_EQ(child(child(c, 'b'), 'a')->accept_code, 1);
  EXPECT_EQ(set->trie_root->links->left, nullptr);
  EXPECT_EQ(set->trie_root->links->right, nullptr);
}

// Every insertion order of 256 one-byte keywords leaves the root's tree balanced and ordered by
// unsigned label (so bytes of 128 and above sort after the others).
TEST(LiteralTrie, LinkTreesStayBalanced) {
  std::vector<int> ascending(256);
  for (int i = 0; i < 256; ++i) ascending[i] = i;
  std::vector<int> descending(ascending.rbegin(), ascending.rend());
  std::vector<int> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  // Alternating from both ends drives both double rotations.
  std::vector<int> zigzag;
  for (int i = 0; i < 128; ++i) {
    zigzag.push_back(i);
    zigzag.push_back(255 - i);
  }
  for (const auto* order : {&ascending, &descending, &shuffled, &zigzag}) {
    LiteralSet* set = literal_set_create(nullptr);
    for (size_t n = 0; n < order->size(); ++n) {
      char byte = static_cast<char>((*order)[n]);
      ASSERT_EQ(literal_set_add(set, &byte, 1), nullptr);
      if (n % 37 == 0) checked_height(set->trie_root->links, -1, 256);
    }
    int height = checked_height(set->trie_root->links, -1, 256);
    EXPECT_LE(height, 11);
    for (int b = 0; b < 256; ++b) {
      const TrieNode* node = child(set->trie_root, static_cast<unsigned char>(b));
      ASSERT_NE(node, nullptr) << b;
      EXPECT_EQ(node->accept_code >> 1,
                std::find(order->begin(), order->end(), b) - order->begin());
    }
    literal_set_free(set);
  }
}

// --- Preparation ---

string table_row(const LiteralSet* set, const string& bytes) {
  string row;
  for (unsigned char c : bytes) row += std::to_string(set->shift_table[c]) + " ";
  return row;
}

TEST(LiteralPrepare, SingleKeywordShiftsAndRepeatShift) {
  SetPtr set(make_set({"abcab"}));
  EXPECT_EQ(table_row(set.get(), string("abcz\0\xff", 6)), "1 0 2 5 5 5 ");
  EXPECT_EQ(set->repeat_shift, 3u);
  EXPECT_EQ(string(reinterpret_cast<char*>(set->single_keyword), 5), "abcab");
  for (TrieNode* next : set->root_next) EXPECT_EQ(next, nullptr);
}

TEST(LiteralPrepare, LongSingleKeywordCapsShiftsAt255) {
  string keyword;
  for (int i = 0; i < 300; ++i) keyword += static_cast<char>('A' + i % 50);
  SetPtr set(make_set({keyword}));
  EXPECT_EQ(set->shift_table[static_cast<unsigned char>(keyword.back())], 0);
  EXPECT_EQ(set->shift_table['z'_u], 255);
  EXPECT_EQ(set->shift_table[static_cast<unsigned char>(keyword[0])], 49);
  EXPECT_EQ(set->repeat_shift, 50u);
  for (unsigned char entry : set->shift_table) EXPECT_LE(entry, 255);
}

TEST(LiteralPrepare, RepeatShiftIsTheLengthWhenTheLastByteIsUnique) {
  SetPtr set(make_set({"abcd"}));
  EXPECT_EQ(set->repeat_shift, 4u);
}

TEST(LiteralPrepare, TrieShiftsFailureLinksAndRootTable) {
  SetPtr set(make_set({"he", "she"}));
  EXPECT_EQ(table_row(set.get(), "ehsx"), "0 1 2 2 ");
  const TrieNode* e = child(set->trie_root, 'e');
  const TrieNode* he = child(e, 'h');
  const TrieNode* she = child(he, 's');
  EXPECT_EQ(set->root_next['e'_u], e);
  EXPECT_EQ(set->root_next['h'_u], nullptr);
  EXPECT_EQ(e->fail, set->trie_root);
  EXPECT_EQ(he->fail, set->trie_root);
  EXPECT_EQ(she->fail, set->trie_root);
  EXPECT_EQ(set->trie_root->fail, nullptr);
  EXPECT_EQ(set->single_keyword, nullptr);
  for (const TrieNode* node = set->trie_root->queue_next; node; node = node->queue_next) {
    EXPECT_GE(node->shift, 1u);
    EXPECT_LE(node->shift, set->min_length);
  }
}

TEST(LiteralPrepare, FailureLinkPointsAtTheLongestKeywordEndingThatIsAPrefix) {
  // Reversed, "abab" is b-a-b-a; its prefix "aba" ends the keyword "xaba".
  SetPtr set(make_set({"abab", "xaba"}));
  const TrieNode* abab = child(child(child(child(set->trie_root, 'b'), 'a'), 'b'), 'a');
  const TrieNode* aba = child(child(child(set->trie_root, 'a'), 'b'), 'a');
  ASSERT_NE(abab, nullptr);
  ASSERT_NE(aba, nullptr);
  EXPECT_EQ(abab->fail, aba);
}

// Every node's shift and max_shift against their definition, by walking each node's whole
// failure chain: f's shift is bounded by the distance to every node n with f on n's chain that has
// a label f lacks, and its max_shift by the distance to every accepting such n; both by min_length,
// and max_shift also by the parent's. Random sets over small alphabets make long, branching chains.
TEST(LiteralPrepare, NodeShiftsFollowTheirDefinition) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<string> keywords(1 + random() % 12);
    for (string& keyword : keywords) {
      size_t length = 1 + random() % 10;
      for (size_t i = 0; i < length; ++i) keyword += "aab"[random() % 3];
    }
    if (keywords.size() == 1) keywords.push_back(keywords[0]);
    SetPtr set(make_set(keywords));
    std::vector<const TrieNode*> nodes;
    for (const TrieNode* node = set->trie_root; node; node = node->queue_next)
      nodes.push_back(node);
    auto labels = [](const TrieNode* node) {
      string all;
      for (int b = 0; b < 256; ++b) {
        if (trie_find_link(node, static_cast<unsigned char>(b)) != nullptr) all += char(b);
      }
      return all;
    };
    std::map<const TrieNode*, size_t> shift, max_shift;
    for (const TrieNode* node : nodes) shift[node] = max_shift[node] = set->min_length;
    for (const TrieNode* node : nodes) {
      for (const TrieNode* f = node->fail; f != nullptr; f = f->fail) {
        const string mine = labels(node), theirs = labels(f);
        bool misses = std::any_of(mine.begin(), mine.end(),
                                  [&](char c) { return theirs.find(c) == string::npos; });
        size_t distance = node->depth - f->depth;
        if (misses) shift[f] = std::min(shift[f], distance);
        if (node->accept_code != 0) max_shift[f] = std::min(max_shift[f], distance);
      }
    }
    for (size_t i = 1; i < nodes.size(); ++i) {
      const TrieNode* node = nodes[i];
      max_shift[node] = std::min(max_shift[node], max_shift[node->parent]);
      shift[node] = std::min(shift[node], max_shift[node]);
    }
    for (const TrieNode* node : nodes) {
      ASSERT_EQ(node->shift, shift[node]) << "round " << round << ", depth " << node->depth;
      ASSERT_EQ(node->max_shift, max_shift[node]) << "round " << round << ", depth " << node->depth;
    }
  }
}

TEST(LiteralPrepare, FoldTableGivesUpperCaseTheEntriesOfLowerCase) {
  SetPtr set(make_set({"hello"}, lower_case_table()));
  EXPECT_EQ(set->single_keyword, nullptr);
  EXPECT_NE(set->root_next['o'_u], nullptr);
  for (int b = 'A'; b <= 'Z'; ++b) {
    EXPECT_EQ(set->shift_table[b], set->shift_table[b + 32]) << char(b);
    EXPECT_EQ(set->root_next[b], set->root_next[b + 32]) << char(b);
  }
}

TEST(LiteralPrepare, SameKeywordTwiceIsATrieSet) {
  SetPtr set(make_set({"abc", "abc"}));
  EXPECT_EQ(set->single_keyword, nullptr);
  EXPECT_NE(set->root_next['c'_u], nullptr);
}

TEST(LiteralPrepare, EmptySetFindsNothing) {
  SetPtr set(make_set({}));
  for (unsigned char entry : set->shift_table) EXPECT_EQ(entry, 255);
  for (TrieNode* next : set->root_next) EXPECT_EQ(next, nullptr);
  EXPECT_EQ(search(set.get(), ""), std::nullopt);
  EXPECT_EQ(search(set.get(), "anything at all"), std::nullopt);
}

TEST(LiteralPrepare, EmptyKeywordZeroesTheShiftTable) {
  SetPtr set(make_set({"abc", ""}));
  for (unsigned char entry : set->shift_table) EXPECT_EQ(entry, 0);
}

// Whether the bytes of text before end pass the single keyword's probe at end (as the prefilter
// tests them, lane by lane).
bool passes_probe(const LiteralSet* set, const string& text, size_t end) {
  const CandidateFilter& filter = set->filter;
  for (int j = 0; j < 2; ++j) {
    auto byte = static_cast<unsigned char>(text[end - 1 - filter.back[j]]);
    const FilterProbe& probe = filter.probes[0];
    if ((byte | probe.or_mask[j][0]) != probe.value[j][0]) return false;
  }
  return true;
}

TEST(LiteralPrepare, SingleKeywordHasOneProbe) {
  const string long_keyword(300, 'q');
  for (const string& keyword : {string("abcab"), string("x"), long_keyword + "r"}) {
    SCOPED_TRACE(keyword.substr(0, 8));
    SetPtr set(make_set({keyword}));
    EXPECT_EQ(set->filter.probe_count, 1);
    EXPECT_EQ(set->filter.packed.keyword_count, 0);
    EXPECT_LT(set->filter.back[0], std::min<size_t>(set->min_length, 64));
    EXPECT_LT(set->filter.back[1], std::min<size_t>(set->min_length, 64));
    EXPECT_TRUE(set->min_length == 1 || set->filter.back[0] != set->filter.back[1]);
    EXPECT_FALSE(set->filter.masked);
    EXPECT_TRUE(passes_probe(set.get(), keyword, keyword.size()));
  }
}

// Whether the packed search lets the start of text through: some bucket passes at all its places,
// and one of that bucket's keywords begins the text (as far as its first eight bytes go).
bool passes_packed(const LiteralSet* set, const string& text) {
  const PackedFilter& packed = set->filter.packed;
  const auto* start = reinterpret_cast<const unsigned char*>(text.data());
  unsigned bits = 0xFF;
  for (int j = 0; j < kPackedPlaces; ++j) bits &= packed.bucket_bits[j][start[packed.front[j]]];
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) {
    uint64_t byte = i < text.size() ? start[i] : 0xFF;
    word |= byte << (8 * i);
  }
  for (int k = 0; k < kPackedBuckets; ++k) {
    if ((bits >> k & 1) == 0) continue;
    for (int i = packed.bucket_first[k]; i < packed.bucket_first[k + 1]; ++i) {
      if ((word | packed.keywords[i].or_mask) == packed.keywords[i].value) return true;
    }
  }
  return false;
}

// Trie sets of up to 64 distinct keywords (after folding) get the packed search, with each
// keyword's text, length and node; larger sets, and sets holding the empty keyword, go without.
TEST(LiteralPrepare, PackedSearchHoldsEachDistinctKeyword) {
  const string long_keyword(300, 'q');
  std::vector<string> sixty_four, sixty_five;
  for (int i = 0; i < 65; ++i) {
    string keyword = {static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26)};
    if (i < 64) sixty_four.push_back(keyword);
    sixty_five.push_back(keyword);
  }
  struct Case {
    std::vector<string> keywords;
    int packed;
  } cases[] = {
      {{"he", "she"}, 2},
      {{"she", "she"}, 1},
      {{"abc", "xbc", "abc"}, 2},
      {{"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op"}, 8},
      {{"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr"}, 9},
      {sixty_four, 64},
      {sixty_five, 0},
      {{"abc", ""}, 0},
      {{}, 0},
      {{long_keyword, long_keyword + "r"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keywords.empty() ? string("no keywords") : c.keywords[0].substr(0, 12));
    SetPtr set(make_set(c.keywords));
    const PackedFilter& packed = set->filter.packed;
    EXPECT_EQ(packed.keyword_count, c.packed);
    EXPECT_EQ(set->filter.probe_count, 0);
    if (c.packed == 0) continue;
    EXPECT_EQ(set->filter.gram_table, nullptr);
    EXPECT_EQ(packed.bucket_first[0], 0);
    EXPECT_EQ(packed.bucket_first[kPackedBuckets], c.packed);
    for (int j = 0; j < kPackedPlaces; ++j) EXPECT_LT(packed.front[j], set->min_length);
    for (const string& keyword : c.keywords) {
      EXPECT_TRUE(passes_packed(set.get(), keyword));
      bool held = false;
      for (int i = 0; i < packed.keyword_count; ++i) {
        const PackedKeyword& k = packed.keywords[i];
        held |= string(reinterpret_cast<const char*>(k.text), k.length) == keyword &&
                k.node->depth == k.length;
      }
      EXPECT_TRUE(held) << keyword.substr(0, 12);
    }
  }
}

// Under folding, every form of a keyword passes, a letter's two cases through the one bit in which
// they differ.
TEST(LiteralPrepare, PackedSearchPassesEveryFoldedForm) {
  SetPtr set(make_set({"Timeout", "q_9"}, lower_case_table()));
  ASSERT_EQ(set->filter.packed.keyword_count, 2);
  for (const char* form : {"timeout", "TIMEOUT", "tImEoUt", "q_9", "Q_9", "q_9xx"}) {
    EXPECT_TRUE(passes_packed(set.get(), form)) << form;
  }
  for (const char* other : {"timeoux", "q_8", "Q-9"}) {
    EXPECT_FALSE(passes_packed(set.get(), other)) << other;
  }
}

// --- Search ---

struct SearchCase {
  const char* name;
  std::vector<string> keywords;
  bool fold;
  string text;
  std::optional<Found> expected;
};

TEST(LiteralSearch, Cases) {
  const string nul_keyword("a\0b", 3);
  const string cafe = "caf\xC3\xA9";
  const std::vector<SearchCase> cases = {
      {"leftmost beats earlier end", {"he", "she", "his", "hers"}, false, "ushers", Found{1, 3, 1}},
      {"longer at the same start", {"ab", "abcd"}, false, "xabcd", Found{1, 4, 1}},
      {"start beats end", {"b", "abc"}, false, "abc", Found{0, 3, 1}},
      {"empty keyword at the start", {"x", ""}, false, "abc", Found{0, 0, 1}},
      {"only the empty keyword", {""}, false, "abc", Found{0, 0, 0}},
      {"only the empty keyword, empty text", {""}, false, "", Found{0, 0, 0}},
      {"empty and longer at the start", {"", "ab"}, false, "abc", Found{0, 2, 1}},
      {"empty text", {"a"}, false, "", std::nullopt},
      {"empty text, many keywords", {"a", "b"}, false, "", std::nullopt},
      {"keyword longer than text", {"abcdef"}, false, "abc", std::nullopt},
      {"one byte", {"q"}, false, "abcqq", Found{3, 1, 0}},
      {"two bytes", {"qz"}, false, "qqzq", Found{1, 2, 0}},
      {"folded", {"hello"}, true, "say HELLO", Found{4, 5, 0}},
      {"not folded", {"hello"}, false, "say HELLO", std::nullopt},
      {"folded keyword upper case", {"HeLLo"}, true, "xhello", Found{1, 5, 0}},
      {"NUL in keyword and text", {nul_keyword}, false, string("xx\0a\0b", 6), Found{3, 3, 0}},
      {"NUL byte keyword", {string(1, '\0'), "zz"}, false, string("ab\0", 3), Found{2, 1, 0}},
      {"high bytes, slow phase", {cafe}, false, "un " + cafe + "!", Found{3, 5, 0}},
      {"high bytes, fast phase", {cafe}, false, string(100, 'c') + cafe + "x", Found{100, 5, 0}},
      {"occurrence ends at the end", {"end"}, false, "the end", Found{4, 3, 0}},
      {"occurrence needs one byte more", {"ends"}, false, "the end", std::nullopt},
      {"trie, ends at the end", {"end", "zzzz"}, false, "the end", Found{4, 3, 0}},
      {"trie, needs one byte more", {"ends", "zzzz"}, false, "the end", std::nullopt},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetPtr set(make_set(c.keywords, c.fold ? lower_case_table() : nullptr));
    EXPECT_EQ(search(set.get(), c.text), c.expected);
  }
}

TEST(LiteralSearch, LongKeywordDifferingInItsLastByteIsNotFound) {
  string keyword;
  for (int i = 0; i < 300; ++i) keyword += static_cast<char>('a' + i % 26);
  string text = keyword;
  text.back() = '#';
  SetPtr set(make_set({keyword}));
  EXPECT_EQ(search(set.get(), text), std::nullopt);
  EXPECT_EQ(search(set.get(), text + keyword), (Found{300, 300, 0}));
}

TEST(LiteralSearch, SizeLimitsTheStretch) {
  SetPtr single(make_set({"abc"}));
  SetPtr many(make_set({"abc", "xyz"}));
  const char text[] = "..abc..";
  for (LiteralSet* set : {single.get(), many.get()}) {
    EXPECT_EQ(literal_set_search(set, text, 5, nullptr), text + 2);
    EXPECT_EQ(literal_set_search(set, text, 4, nullptr), nullptr);
    EXPECT_EQ(literal_set_search(set, text + 3, 4, nullptr), nullptr);
  }
}

// Random keyword sets and texts over small alphabets, so that occurrences overlap and crowd each
// other, against the reference search. Texts of up to a few hundred bytes run the checked and the
// unrolled scans of both methods.
TEST(LiteralSearch, AgreesWithTheReferenceOnRandomSets) {
  std::mt19937 random(20261222);
  const string alphabets[] = {"ab", "abc", string("a\0\xC3\xA9", 4), "aAbB", "abcdefgh"};
  for (int round = 0; round < 6000; ++round) {
    const string& alphabet = alphabets[round % 5];
    bool fold = round % 5 == 3 && random() % 2 == 0;
    auto pick = [&] { return alphabet[random() % alphabet.size()]; };
    std::vector<string> keywords(1 + random() % (round % 3 == 0 ? 1 : 6));
    size_t max_length = 1 + random() % 9;
    for (string& keyword : keywords) {
      size_t length = random() % 23 == 0 ? 0 : 1 + random() % max_length;
      for (size_t i = 0; i < length; ++i) keyword += pick();
    }
    string text;
    size_t text_length = random() % (round % 4 == 0 ? 400 : 60);
    for (size_t i = 0; i < text_length; ++i) text += pick();
    const unsigned char* table = fold ? lower_case_table() : nullptr;
    SetPtr set(make_set(keywords, table));
    std::optional<Found> expected = reference_search(keywords, text, table);
    std::optional<Found> got = search(set.get(), text);
    ASSERT_EQ(got, expected) << "round " << round << ", text \"" << text << "\", "
                             << keywords.size() << " keywords, first \"" << keywords[0] << "\"";
  }
}

// Long keywords (single and many) in long texts: the fast phases with large shifts.
TEST(LiteralSearch, AgreesWithTheReferenceOnLongKeywords) {
  std::mt19937 random(99);
  for (int round = 0; round < 300; ++round) {
    auto pick = [&] { return static_cast<char>("abcd"[random() % 4]); };
    string base;
    for (int i = 0; i < 3000; ++i) base += pick();
    std::vector<string> keywords(1 + random() % 3);
    for (string& keyword : keywords) {
      size_t start = random() % 2500;
      keyword = base.substr(start, 8 + random() % 40);
      keyword[random() % keyword.size()] = pick();
    }
    SetPtr set(make_set(keywords));
    ASSERT_EQ(search(set.get(), base), reference_search(keywords, base, nullptr)) << round;
  }
}

// A keyword planted at every position of texts around the prefilter's round size, alone and among
// other keywords: the occurrence is found wherever it lies relative to the blocks and to the
// stretch's end, which the unchecked scans must not pass.
TEST(LiteralSearch, FindsAPlantedKeywordAtEveryPosition) {
  const std::vector<std::vector<string>> sets = {
      {"q"}, {"qz"}, {"zqz"}, {"quokka"}, {"zq", "yx"}, {"q", "xy"}, {"quokk", "axe", "vvv"},
  };
  for (const std::vector<string>& keywords : sets) {
    for (bool fold : {false, true}) {
      const unsigned char* table = fold ? lower_case_table() : nullptr;
      SetPtr set(make_set(keywords, table));
      for (size_t length = 14; length <= 84; ++length) {
        const string& keyword = keywords[length % keywords.size()];
        for (size_t at = 0; at + keyword.size() <= length; ++at) {
          string text(length, 'a');
          text.replace(at, keyword.size(), keyword);
          if (fold) {
            for (char& c : text) c = static_cast<char>(std::toupper(c));
          }
          SCOPED_TRACE(keyword + " at " + std::to_string(at) + " in " + std::to_string(length));
          ASSERT_EQ(search(set.get(), text), reference_search(keywords, text, table));
        }
      }
    }
  }
}

// In a run of z, every end passes the prefilter's test of two z but fails verification, so the
// prefilter gives up somewhere in the run and the method's own scan goes on from the next end; an
// occurrence planted at every place of the run is found wherever that happens.
TEST(LiteralSearch, FindsAnOccurrenceAfterThePrefilterGivesUp) {
  const std::vector<std::vector<string>> sets = {{"ezzzz"}, {"ezzzz", "yzzzz"}};
  for (const std::vector<string>& keywords : sets) {
    SetPtr set(make_set(keywords));
    for (size_t at = 0; at + 5 <= 400; ++at) {
      string text(400, 'z');
      text.replace(at, 5, keywords.back());
      SCOPED_TRACE(std::to_string(keywords.size()) + " keywords, at " + std::to_string(at));
      ASSERT_EQ(search(set.get(), text), reference_search(keywords, text, nullptr));
    }
  }
}

// Folds every byte to its upper nibble: the bytes that fold alike differ in four bits, and a probe
// lets through more bytes than fold to its labels.
const unsigned char* nibble_table() {
  static unsigned char table[256];
  for (int b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(b & 0xF0);
  return table;
}

// Long texts with occurrences planted at random places, against the reference: with small
// alphabets so many candidates fail and the scans take over from the prefilter, with larger ones
// so the prefilter finds the occurrence; sets of up to ten keywords (the prefilter has at most
// eight probes), keywords of one and two bytes, keywords longer than the prefilter's reach, and
// fold tables. Every other round has hundreds of keywords of at least two bytes, for the gram
// filter, which reads them raw, with the case bit, or through the nibble table.
TEST(LiteralSearch, AgreesWithTheReferenceOnLongTexts) {
  std::mt19937 random(5);
  const string alphabets[] = {"ab",
                              "abc",
                              "abcdefghijklmnopqrstuvwxyz _",
                              string("a\0\xC3\xA9z", 5),
                              "aAbBcCxX",
                              "\x01 !/0@\x7F\x80\xFF"};
  const unsigned char* tables[] = {nullptr, lower_case_table(), nibble_table()};
  for (int round = 0; round < 500; ++round) {
    const string& alphabet = alphabets[round % 6];
    const unsigned char* table = tables[random() % 3];
    auto pick = [&] { return alphabet[random() % alphabet.size()]; };
    const bool many = round % 2 == 1;
    std::vector<string> keywords(many ? 9 + random() % 300 : 1 + random() % 10);
    size_t min_length = many ? 2 + random() % 4 : 1;
    size_t max_length = round % 7 == 0 ? 90 : 1 + random() % 6;
    for (string& keyword : keywords) {
      size_t length = min_length + random() % max_length;
      for (size_t i = 0; i < length; ++i) keyword += pick();
    }
    string text;
    size_t text_length = 200 + random() % 3000;
    for (size_t i = 0; i < text_length; ++i) text += pick();
    for (int plant = random() % 3; plant > 0; --plant) {
      const string& keyword = keywords[random() % keywords.size()];
      if (keyword.size() <= text.size()) {
        size_t room = text.size() - keyword.size();
        text.replace(random() % 4 == 0 ? room : random() % (room + 1), keyword.size(), keyword);
      }
    }
    SetPtr set(make_set(keywords, table));
    ASSERT_EQ(search(set.get(), text), reference_search(keywords, text, table))
        << "round " << round << ", " << keywords.size() << " keywords, first \"" << keywords[0]
        << "\"";
  }
}

// The same set with every filter switched off: the trie method as it runs without them.
void clear_filters(LiteralSet* set) {
  set->filter.probe_count = 0;
  set->filter.short_pass.keyword_count = 0;
  set->filter.packed.keyword_count = 0;
  set->filter.gram_table = nullptr;
  set->tails.key_length = 0;
}

// Random sets at every vector level the processor has, each search with its filters against the
// same set without them and, where the set is small, against the reference: 1 to 10 000 keywords
// of 1 to 100 bytes over bytes that include NUL and 128..255, with duplicates and keywords that are
// prefixes or suffixes of others, a few keywords of one and two bytes among many, with and
// without folding, in texts with occurrences planted at their start, their end and in between.
TEST(LiteralSearch, EveryVectorLevelAgreesWithTheUnfilteredTrie) {
  const unsigned char* tables[] = {nullptr, lower_case_table(), nibble_table()};
  const string alphabets[] = {"abcdefghijklmnopqrstuvwxyz _", string("aB\0\x80\xC3\xA9\xFFz\n", 9),
                              "aAbBcC"};
  const VectorLevel supported = vector_level_supported();
  for (int level = 0; level <= static_cast<int>(supported); ++level) {
    set_vector_level(static_cast<VectorLevel>(level));
    SCOPED_TRACE(vector_level_name(vector_level()));
    std::mt19937 random(31 + level);
    int short_passes = 0;
    for (int round = 0; round < 120; ++round) {
      const string& alphabet = alphabets[round % 3];
      auto pick = [&] { return alphabet[random() % alphabet.size()]; };
      const size_t counts[] = {1 + random() % 8, 9 + random() % 56, 65 + random() % 300, 10000};
      const size_t count = counts[round % 20 == 19 ? 3 : random() % 3];
      std::vector<string> keywords;
      while (keywords.size() < count) {
        const int kind = static_cast<int>(random() % 8);
        if (kind == 0 && !keywords.empty()) {
          keywords.push_back(keywords[random() % keywords.size()]);  // a duplicate
        } else if (kind == 1 && !keywords.empty()) {
          const string& other = keywords[random() % keywords.size()];
          size_t cut = random() % other.size();
          keywords.push_back(random() % 2 ? other.substr(cut) : other.substr(0, cut + 1));
        } else {
          size_t length = random() % 10 == 0 ? 1 + random() % 100 : 1 + random() % 8;
          if (count > 64 && length < 3) length += 3;  // keeps most large sets filtered
          string keyword;
          for (size_t i = 0; i < length; ++i) keyword += pick();
          keywords.push_back(keyword);
        }
      }
      // Most large sets get a few keywords of one or two bytes, new or cut from the front or back
      // of another keyword, at random places in the list, for the short-keyword pass.
      std::vector<string> shorts;
      for (int n = count > 64 && round % 4 != 0 ? 1 + random() % 3 : 0; n > 0; --n) {
        const size_t length = 1 + random() % 2;
        string keyword;
        if (random() % 2 == 0) {
          const string& other = keywords[random() % keywords.size()];
          keyword = random() % 2 ? other.substr(other.size() - length) : other.substr(0, length);
        } else {
          for (size_t i = 0; i < length; ++i) keyword += pick();
        }
        shorts.push_back(keyword);
        keywords.insert(keywords.begin() + static_cast<ptrdiff_t>(random() % keywords.size()),
                        keyword);
      }
      string text;
      const size_t text_length = 100 + random() % 4000;
      for (size_t i = 0; i < text_length; ++i) text += pick();
      for (int plant = 0; plant < 3; ++plant) {
        const string& keyword = !shorts.empty() && random() % 2 == 0
                                    ? shorts[random() % shorts.size()]
                                    : keywords[random() % keywords.size()];
        if (keyword.size() > text.size()) continue;
        const size_t room = text.size() - keyword.size();
        text.replace(plant == 0   ? 0
                     : plant == 1 ? room
                                  : random() % (room + 1),
                     keyword.size(), keyword);
      }
      const unsigned char* table = tables[random() % 3];
      SetPtr set(make_set(keywords, table));
      SetPtr plain(make_set(keywords, table));
      clear_filters(plain.get());
      if (set->filter.short_pass.keyword_count != 0) ++short_passes;
      for (size_t from : {size_t{0}, size_t{1}, text.size() / 2, text.size() - 1}) {
        const string stretch = text.substr(from);
        std::optional<Found> expected = search(plain.get(), stretch);
        ASSERT_EQ(search(set.get(), stretch), expected)
            << "round " << round << ", " << keywords.size() << " keywords, from " << from;
        if (count <= 64) {
          ASSERT_EQ(expected, reference_search(keywords, stretch, table));
        }
      }
    }
    EXPECT_GT(short_passes, 10);
  }
  set_vector_level(supported);
}

// A keyword of one or two bytes among many longer ones, planted at every place of a text longer
// than the short-keyword pass looks ahead, at every vector level: the pass finds it wherever it
// lies relative to the vectors, the blocks of the grams, the pass's lookahead and the text's end.
TEST(LiteralSearch, ShortKeywordPassFindsAPlantedKeywordAtEveryPosition) {
  std::mt19937 random(17);
  std::vector<string> words;
  for (int i = 0; i < 300; ++i) {
    string w;
    for (size_t length = 6 + random() % 5; w.size() < length;) w += "bcdfgh"[random() % 6];
    words.push_back(w);
  }
  const VectorLevel supported = vector_level_supported();
  for (int level = 0; level <= static_cast<int>(supported); ++level) {
    set_vector_level(static_cast<VectorLevel>(level));
    SCOPED_TRACE(vector_level_name(vector_level()));
    for (const string& short_keyword : {string("z"), string("zq")}) {
      for (const unsigned char* table :
           {static_cast<const unsigned char*>(nullptr), lower_case_table()}) {
        std::vector<string> keywords = words;
        keywords.push_back(short_keyword);
        SetPtr set(make_set(keywords, table));
        ASSERT_EQ(set->filter.short_pass.keyword_count, 1);
        string planted = short_keyword;
        if (table != nullptr) planted[0] = 'Z';
        for (size_t at = 0; at + planted.size() <= 1500; ++at) {
          string text(1500, '.');
          text.replace(at, planted.size(), planted);
          ASSERT_EQ(search(set.get(), text), (Found{static_cast<ptrdiff_t>(at), planted.size(),
                                                    static_cast<int32_t>(words.size())}))
              << short_keyword << " at " << at;
        }
      }
    }
  }
  set_vector_level(supported);
}

// A word list too large for the packed search has the gram filter. With few grams, only every
// second end (every fourth, for words of eight letters or more) is looked up; with grams enough to
// fill a good share of the table, every end, and with six-letter words a second gram two bytes
// before the last. A few keywords of one and two bytes among them are left to the short-keyword
// pass and change none of that; more of them than the pass takes make two-byte grams, and a
// keyword of one byte then passes on its own byte and keeps every end looked up. Searches agree
// with the unfiltered trie, with and without folding.
TEST(LiteralSearch, GramFilterPairsGramsAndPassesShortKeywords) {
  std::mt19937 random(3);
  auto word = [&](size_t length) {
    string w;
    for (size_t i = 0; i < length; ++i) w += static_cast<char>('a' + random() % 26);
    return w;
  };
  struct Config {
    int words;
    size_t shortest;
    int shorts;  // keywords of one or two bytes added
  };
  for (Config config : {Config{300, 6, 1}, Config{300, 8, 2}, Config{6000, 6, 1},
                        Config{300, 6, kMaxShortKeywords + 4}}) {
    const int words = config.words;
    for (const unsigned char* table :
         {static_cast<const unsigned char*>(nullptr), lower_case_table(), nibble_table()}) {
      const int shorts = table != lower_case_table() ? config.shorts : 0;
      std::vector<string> keywords;
      for (int i = 0; i < words; ++i) keywords.push_back(word(config.shortest + random() % 4));
      if (shorts > 0) keywords.push_back("q");
      for (int i = 1; i < shorts; ++i) keywords.push_back(string{'z', static_cast<char>('a' + i)});
      SetPtr set(make_set(keywords, table));
      SetPtr plain(make_set(keywords, table));
      clear_filters(plain.get());
      ASSERT_NE(set->filter.gram_table, nullptr);
      // The pass counts keywords after folding.
      std::set<string> folded;
      for (size_t i = keywords.size() - shorts; i < keywords.size(); ++i) {
        string text = keywords[i];
        for (char& c : text) c = static_cast<char>(table != nullptr ? table[c & 0xFF] : c);
        folded.insert(text);
      }
      const int distinct = static_cast<int>(folded.size());
      const bool too_many = distinct > kMaxShortKeywords;
      EXPECT_EQ(set->filter.short_pass.keyword_count, too_many ? 0 : distinct);
      EXPECT_EQ(set->filter.gram_length, too_many ? 2u : 4u);
      // Folding every letter to its upper nibble leaves sixteen grams, too few to pair.
      const bool many_grams = words == 6000 && table != nibble_table();
      EXPECT_EQ(set->filter.gram_pair, many_grams && config.shortest == 6 ? 2u : 0u);
      const size_t step = config.shortest == 6 ? 2 : 4;
      EXPECT_EQ(set->filter.gram_step, too_many || many_grams ? 1u : step);
      EXPECT_EQ(set->filter.gram_has_short, too_many);
      if (too_many) {
        EXPECT_EQ(set->filter.gram_short['q'_u], 1);
      }
      for (int round = 0; round < 40; ++round) {
        string text = word(200 + random() % 2000);
        if (round % 2 == 0) {
          const string& keyword = keywords[random() % keywords.size()];
          text.replace(random() % (text.size() - keyword.size()), keyword.size(), keyword);
        }
        for (size_t from : {size_t{0}, size_t{1}, size_t{5}, text.size() - 3}) {
          const string stretch = text.substr(from);
          ASSERT_EQ(search(set.get(), stretch), search(plain.get(), stretch))
              << "round " << round << ", from " << from;
        }
      }
    }
  }
}

// The tail index beside the trie walk it replaces: word lists whose keywords end with one another
// (so buckets hold chains of suffixes, and a text that leaves a chain part-way must fall back
// along its shorter links), over two- and three-letter alphabets so that most ends are candidates,
// with and without folding, found with the index and with the index switched off, the gram
// filter kept on both times.
TEST(LiteralSearch, TailIndexAgreesWithTheTrieWalk) {
  std::mt19937 random(11);
  const unsigned char* tables[] = {nullptr, lower_case_table()};
  for (const string alphabet : {"ab", "abC", "xyz"}) {
    auto pick = [&] { return alphabet[random() % alphabet.size()]; };
    for (const unsigned char* table : tables) {
      std::vector<string> keywords;
      for (int i = 0; i < 400; ++i) {
        string keyword;
        for (size_t length = 4 + random() % 4; keyword.size() < length;) keyword += pick();
        keywords.push_back(keyword);
        for (int longer = random() % 3; longer > 0; --longer) {
          keyword.insert(0, 1 + random() % 5, pick());
          keywords.push_back(keyword);
        }
      }
      SetPtr set(make_set(keywords, table));
      ASSERT_NE(set->tails.key_length, 0u);
      SetPtr walked(make_set(keywords, table));
      walked->tails.key_length = 0;
      for (int round = 0; round < 30; ++round) {
        string text;
        for (size_t length = 50 + random() % 600; text.size() < length;) text += pick();
        for (size_t from : {size_t{0}, size_t{3}, text.size() / 2}) {
          const string stretch = text.substr(from);
          ASSERT_EQ(search(set.get(), stretch), search(walked.get(), stretch))
              << "alphabet " << alphabet << ", round " << round << ", from " << from;
        }
      }
    }
  }
}

// The packed search counts the lines holding its occurrences by where they start, which is sound
// only while no occurrence can hold a newline: a set with a keyword byte that a newline matches,
// as it is or folded, has no line count and leaves the caller to search from the line it gave.
TEST(LiteralSearch, PackedLineCountOnlyForKeywordsWithoutNewlines) {
  const string text = "ab\nq1 ab\nzz\n" + string(200, '.') + "\nab";
  const struct {
    std::vector<string> keywords;
    const unsigned char* table;
    bool bound;
  } cases[] = {{{"ab", "q1"}, nullptr, true},
               {{"ab", "q1"}, nibble_table(), true},
               {{"a\nb", "q1"}, nullptr, false},
               {{"a\x01"
                 "b",
                 "q1"},
                nibble_table(),
                false}};
  for (const auto& c : cases) {
    SetPtr set(make_set(c.keywords, c.table));
    ASSERT_NE(set->filter.packed.keyword_count, 0);
    EXPECT_EQ(set->filter.packed.line_bound, c.bound);
    const char* line = text.data();
    const int64_t count =
        literal_set_count_lines(set.get(), &line, text.data() + text.size(), WordSides{});
    if (!c.bound || set->filter.packed.level == VectorLevel::portable) {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(line, text.data());
    } else {
      // The line of dots runs on past the last block of starts and is left to the caller.
      EXPECT_EQ(count, 2);
      EXPECT_EQ(line, text.data() + 12);
    }
  }
}

}  // namespace
}  // namespace dorv
