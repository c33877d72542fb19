// Preparing a literal set for searching: the shift table and the single keyword's copy for the
// one-keyword skip loop, or failure links, per-node shifts and the root's byte table for the trie;
// then the accelerators that run ahead: the single keyword's vector probe, or for the trie its
// packed search or its gram filter.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "literal/line_count.h"
#include "literal/literal_set.h"
#include "literal/single_scan.h"

namespace dorv {

namespace {

// Calls visit on every link of the tree rooted at root in post-order (left subtree, right subtree,
// then the link), with an explicit stack bounded by the tree height.
template <typename Visit>
void for_each_link(TrieLink* root, Visit visit) {
  TrieLink* stack[kMaxLinkTreeHeight];
  int top = 0;
  TrieLink* last_visited = nullptr;
  TrieLink* current = root;
  while (current != nullptr || top > 0) {
    if (current != nullptr) {
      stack[top++] = current;
      current = current->left;
      continue;
    }
    TrieLink* peek = stack[top - 1];
    if (peek->right != nullptr && peek->right != last_visited) {
      current = peek->right;
    } else {
      visit(peek);
      last_visited = peek;
      --top;
    }
  }
}

void prepare_single_keyword(LiteralSet* set, unsigned char* w) {
  size_t m = set->min_length;
  unsigned char* keyword = copy_single_keyword(set);
  set->single_keyword = keyword;
  for (size_t i = 0; i < m; ++i) {
    w[keyword[i]] = static_cast<unsigned char>(std::min<size_t>(m - 1 - i, 255));
  }
  set->repeat_shift = m;
  for (size_t i = 0; i + 1 < m; ++i) {
    if (keyword[i] == keyword[m - 1]) set->repeat_shift = m - 1 - i;
  }
}

// The failure links and per-node shifts, in time linear in the keywords' total length.
//
// A node f's shift is bounded by depth(n) - depth(f) for every node n below it in the failure tree
// (f on n's failure chain) that has a label f lacks. Walking every chain for every node would be
// quadratic, but the walk that finds the failure link of n's child by label c passes exactly the
// nodes of n's chain, up to the first one having c, that lack c; a node beyond that one, g, lacking
// c gets a smaller bound from g itself, which has c. So the failure-link walks make every update
// that matters. A node's max_shift is bounded by depth(n) - depth(f) for every accepting n below it
// in the failure tree; the least accepting depth below each node is gathered deepest nodes first,
// since a failure link always leads to a shallower node.
void prepare_trie(LiteralSet* set, unsigned char* w) {
  TrieNode* root = set->trie_root;
  TrieNode* tail = root;
  // Every failure walk that finds nothing ends at the root, so its links are looked up by table.
  TrieNode* next[256] = {};
  for_each_link(root->links, [&](TrieLink* link) { next[link->label] = link->child; });
  auto find_child = [&](const TrieNode* f, unsigned char label) -> TrieNode* {
    if (f == root) return next[label];
    const TrieLink* link = trie_find_link(f, label);
    return link != nullptr ? link->child : nullptr;
  };
  std::vector<TrieNode*> order;
  for (TrieNode* node = root; node != nullptr; node = node->queue_next) {
    order.push_back(node);
    node->shift = set->min_length;
    // Until the gathering below: the least depth of an accepting node under this one.
    node->max_shift = SIZE_MAX;
    // The failure walks update only nodes shallower than this one, whose own shifts are set.
    for_each_link(node->links, [&](TrieLink* link) {
      tail->queue_next = link->child;
      tail = link->child;
      if (node->depth < w[link->label]) w[link->label] = static_cast<unsigned char>(node->depth);
      link->child->fail = root;
      for (TrieNode* f = node->fail; f != nullptr; f = f->fail) {
        if (TrieNode* same = find_child(f, link->label)) {
          link->child->fail = same;
          break;
        }
        f->shift = std::min(f->shift, node->depth - f->depth);
      }
    });
  }
  for (size_t i = order.size(); i-- > 1;) {
    TrieNode* node = order[i];
    size_t below = node->accept_code != 0 ? node->depth : node->max_shift;
    node->fail->max_shift = std::min(node->fail->max_shift, below);
  }
  for (TrieNode* node : order) {
    size_t bound = node->max_shift == SIZE_MAX ? SIZE_MAX : node->max_shift - node->depth;
    node->max_shift = std::min(set->min_length, bound);
  }
  for (TrieNode* node = root->queue_next; node != nullptr; node = node->queue_next) {
    node->max_shift = std::min(node->max_shift, node->parent->max_shift);
    node->shift = std::min(node->shift, node->max_shift);
  }
  const unsigned char* fold = set->fold_table;
  for (int b = 0; b < 256; ++b) set->root_next[b] = next[fold != nullptr ? fold[b] : b];
}

// The prefilter tests bytes no further back than this from a candidate end, which bounds the
// preparation work for long keywords; their last 64 bytes offer two rare ones as well as more
// would.
constexpr size_t kFilterReach = 64;

// Rough frequencies of bytes in prose, program source and logs, in arbitrary units. They only
// steer which bytes the prefilter tests, never what a search finds.
constexpr std::array<unsigned, 256> make_byte_weights() {
  std::array<unsigned, 256> weights{};
  for (unsigned& weight : weights) weight = 1;
  const char letters[] = "etaoinsrhldcumfpgwybvkxjqz";
  const unsigned letter_weights[] = {100, 75, 70, 65, 65, 65, 60, 60, 45, 40, 35, 30, 28,
                                     25,  20, 20, 18, 18, 17, 14, 10, 7,  2,  2,  1,  1};
  for (int i = 0; i < 26; ++i) {
    auto lower = static_cast<unsigned char>(letters[i]);
    weights[lower] = letter_weights[i];
    weights[lower - 'a' + 'A'] = letter_weights[i] / 4 + 1;
  }
  for (int digit = '0'; digit <= '9'; ++digit) weights[digit] = 10;
  for (unsigned char c : std::string_view("!#$%&*+<>?@[\\]^`{|}~")) weights[c] = 2;
  for (unsigned char c : std::string_view("()=;:-\"'/")) weights[c] = 6;
  for (unsigned char c : std::string_view(".,_")) weights[c] = 12;
  weights[' '] = 150;
  weights['\n'] = 25;
  weights['\t'] = 5;
  return weights;
}
constexpr std::array<unsigned, 256> kByteWeights = make_byte_weights();

// The test a probe makes for one label: it passes every byte that folds to the label, ignoring
// the bits in which those bytes differ (for a letter under case folding, exactly its two cases).
// weight sums the weights of all the bytes it passes.
struct LabelTest {
  unsigned char or_mask;
  unsigned char value;
  uint64_t weight;
  bool exact;  // the bytes that pass are just those that fold to the label
};

std::array<LabelTest, 256> label_tests(const unsigned char* fold) {
  std::array<LabelTest, 256> tests;
  for (int label = 0; label < 256; ++label) {
    int first = -1;
    unsigned char differ = 0;
    int folding = 0;  // bytes that fold to the label
    for (int b = 0; b < 256; ++b) {
      if ((fold != nullptr ? fold[b] : b) != label) continue;
      if (first < 0) first = b;
      differ = static_cast<unsigned char>(differ | (b ^ first));
      ++folding;
    }
    LabelTest& test = tests[label];
    test.or_mask = differ;
    test.value = static_cast<unsigned char>((first < 0 ? label : first) | differ);
    test.weight = 0;
    int passing = 0;
    for (int b = 0; b < 256; ++b) {
      if ((b | differ) != test.value) continue;
      ++passing;
      test.weight += kByteWeights[b];
    }
    test.exact = folding == passing;
  }
  return tests;
}

// The single keyword's probe (see CandidateFilter): the two places of its last
// min(min_length, kFilterReach) bytes that let the fewest bytes through by the weights; a one-byte
// keyword tests its only byte twice. Trie sets use the packed search instead.
void prepare_filter(LiteralSet* set) {
  CandidateFilter* filter = &set->filter;
  filter->probe_count = 0;
  filter->masked = false;
  if (set->single_keyword == nullptr || set->min_length == 0) return;
  const size_t m = set->min_length;
  const size_t reach = std::min(m, kFilterReach);
  // The keyword's byte back places before its last one.
  auto label = [set, m](size_t back) { return set->single_keyword[m - 1 - back]; };
  const std::array<LabelTest, 256> tests = label_tests(set->fold_table);
  uint64_t best = UINT64_MAX;
  for (size_t first = 0; first < reach; ++first) {
    for (size_t second = reach == 1 ? 0 : first + 1; second < reach; ++second) {
      uint64_t weight = tests[label(first)].weight * tests[label(second)].weight;
      if (weight < best) {
        best = weight;
        filter->back[0] = first;
        filter->back[1] = second;
      }
    }
  }
  FilterProbe& probe = filter->probes[0];
  for (int j = 0; j < 2; ++j) {
    const LabelTest& test = tests[label(filter->back[j])];
    for (int lane = 0; lane < 16; ++lane) {
      probe.or_mask[j][lane] = test.or_mask;
      probe.value[j][lane] = test.value;
    }
    if (test.or_mask != 0) filter->masked = true;
  }
  filter->probe_count = 1;
}

// The label of the link that leads from node's parent to node.
unsigned char incoming_label(const TrieNode* node) {
  unsigned char label = 0;
  for_each_link(node->parent->links, [&](TrieLink* link) {
    if (link->child == node) label = link->label;
  });
  return label;
}

// The vector level of the nibble lookups. The byte shuffle that looks nibbles up sixteen at a time
// came after SSE2; without it the lookups go one byte at a time.
VectorLevel nibble_lookup_level() {
  VectorLevel level = vector_level();
#if defined(__x86_64__) || defined(__i386__)
  if (level == VectorLevel::sse2 && !__builtin_cpu_supports("ssse3")) level = VectorLevel::portable;
#endif
  return level;
}

// The packed search of a trie set with at most kMaxPackedKeywords distinct keywords (see
// PackedFilter). The places are the kPackedPlaces of the keywords' first min(min_length, 8) bytes
// that let the fewest bytes through by the weights (repeated when there are fewer); with more than
// eight keywords, keywords alike at those places share a bucket, so that their nibbles overlap.
void prepare_packed(LiteralSet* set) {
  PackedFilter* packed = &set->filter.packed;
  packed->keyword_count = 0;
  if (set->single_keyword != nullptr || set->keyword_count == 0 || set->min_length == 0) return;
  const TrieNode* accepting[kMaxPackedKeywords];
  int count = 0;
  for (const TrieNode* node = set->trie_root; node != nullptr; node = node->queue_next) {
    if (node->accept_code == 0) continue;
    if (count == kMaxPackedKeywords) return;
    accepting[count++] = node;
  }
  // The trie spells a keyword backwards from the root, so going up from its node reads it forwards.
  const unsigned char* texts[kMaxPackedKeywords];
  for (int i = 0; i < count; ++i) {
    auto* text = reinterpret_cast<unsigned char*>(arena_alloc(&set->arena, accepting[i]->depth));
    size_t at = 0;
    for (const TrieNode* node = accepting[i]; node->parent != nullptr; node = node->parent) {
      text[at++] = incoming_label(node);
    }
    texts[i] = text;
  }
  const std::array<LabelTest, 256> tests = label_tests(set->fold_table);
  constexpr size_t kWordBytes = 8;
  const size_t reach = std::min(set->min_length, kWordBytes);

  // With fewer than three bytes, each is tested (the last one again where places are left).
  size_t places[kPackedPlaces] = {0, reach > 1 ? 1u : 0u, reach - 1};
  static_assert(kPackedPlaces == 3, "the search below tries every three places");
  uint64_t best = UINT64_MAX;
  for (size_t a = 0; reach >= 3 && a < reach; ++a) {
    for (size_t b = a + 1; b < reach; ++b) {
      for (size_t c = b + 1; c < reach; ++c) {
        uint64_t weight = 0;
        for (int i = 0; i < count; ++i) {
          const unsigned char* text = texts[i];
          weight += tests[text[a]].weight * tests[text[b]].weight * tests[text[c]].weight;
        }
        if (weight < best) {
          best = weight;
          places[0] = a;
          places[1] = b;
          places[2] = c;
        }
      }
    }
  }
  int sorted[kMaxPackedKeywords];
  for (int i = 0; i < count; ++i) sorted[i] = i;
  std::sort(sorted, sorted + count, [&](int x, int y) {
    for (size_t place : places) {
      if (texts[x][place] != texts[y][place]) return texts[x][place] < texts[y][place];
    }
    return false;
  });

  for (int j = 0; j < kPackedPlaces; ++j) {
    packed->front[j] = places[j];
    packed->low[j] = ByteVector{};
    packed->high[j] = ByteVector{};
  }
  int bucket = -1;
  for (int i = 0; i < count; ++i) {
    // Keywords in sorted order, as evenly over the buckets as they go.
    while (bucket < i * kPackedBuckets / count) {
      packed->bucket_first[++bucket] = static_cast<unsigned char>(i);
    }
    const unsigned char bit = static_cast<unsigned char>(1u << bucket);
    const unsigned char* text = texts[sorted[i]];
    PackedKeyword& keyword = packed->keywords[i];
    keyword.text = text;
    keyword.node = accepting[sorted[i]];
    keyword.length = keyword.node->depth;
    keyword.or_mask = UINT64_MAX;
    keyword.value = UINT64_MAX;
    keyword.word_decides = keyword.length <= kWordBytes;
    for (size_t at = 0; at < std::min(keyword.length, kWordBytes); ++at) {
      const LabelTest& test = tests[text[at]];
      keyword.word_decides = keyword.word_decides && test.exact;
      const unsigned shift = static_cast<unsigned>(8 * at);
      keyword.or_mask &= ~(uint64_t{0xFF} << shift) | uint64_t{test.or_mask} << shift;
      keyword.value &= ~(uint64_t{0xFF} << shift) | uint64_t{test.value} << shift;
    }
    for (int j = 0; j < kPackedPlaces; ++j) {
      const LabelTest& test = tests[text[places[j]]];
      for (int b = 0; b < 256; ++b) {
        if ((b | test.or_mask) != test.value) continue;
        packed->low[j][b & 15] = static_cast<unsigned char>(packed->low[j][b & 15] | bit);
        packed->high[j][b >> 4] = static_cast<unsigned char>(packed->high[j][b >> 4] | bit);
      }
    }
  }
  while (bucket < kPackedBuckets) {
    packed->bucket_first[++bucket] = static_cast<unsigned char>(count);
  }
  for (int j = 0; j < kPackedPlaces; ++j) {
    for (int b = 0; b < 256; ++b) {
      packed->bucket_bits[j][b] = packed->low[j][b & 15] & packed->high[j][b >> 4];
    }
  }
  const unsigned char newline =
      set->fold_table != nullptr ? set->fold_table[static_cast<unsigned char>('\n')] : '\n';
  packed->line_bound = true;
  for (int i = 0; i < count; ++i) {
    const PackedKeyword& keyword = packed->keywords[i];
    if (std::memchr(keyword.text, newline, keyword.length) != nullptr) packed->line_bound = false;
  }
  packed->level = nibble_lookup_level();
  packed->keyword_count = count;
}

// Calls visit with the labels of every path from the root down to depth (labels[0] is the last
// byte of a keyword, labels[1] the one before, and so on); a path that ends sooner (at a leaf) is
// not visited. The depth is at most eight, which bounds the recursion.
template <typename Visit>
void for_each_suffix(const TrieNode* node, size_t depth, unsigned char* labels, size_t at,
                     Visit& visit) {
  if (at == depth) {
    visit(labels);
    return;
  }
  for_each_link(node->links, [&](TrieLink* link) {
    labels[at] = link->label;
    for_each_suffix(link->child, depth, labels, at + 1, visit);
  });
}

constexpr size_t kGramEntries = size_t{1} << kGramHashBits;
// A gram is at most four bytes, so that it makes one 32-bit key.
constexpr size_t kMaxGramLength = 4;
// The second gram ends at most this far before the first: together they look at the last eight
// bytes at most, which suffices to tell most word lists apart, and bounds the walk's depth.
constexpr size_t kMaxGramPair = 4;
// The second gram is looked up once the last grams fill this share of the table or more (1 in
// 32): below that, the trie walks of the few ends that pass cost less than a second lookup at
// every end.
constexpr size_t kPairedGramShare = 32;

// The short-keyword pass (see ShortFilter) of a set that will have the gram filter and holds a few
// keywords of one or two bytes besides longer ones; the grams then leave those keywords out, so
// that one of them neither turns the sampling off nor cuts the grams short for all.
void prepare_short_pass(LiteralSet* set) {
  ShortFilter* pass = &set->filter.short_pass;
  pass->keyword_count = 0;
  if (set->filter.packed.keyword_count != 0 || set->single_keyword != nullptr ||
      set->min_length == 0 || set->min_length > 2 || set->max_length < 3) {
    return;
  }
  // The keywords' bytes, first to last: first is unused for a keyword of one byte. The trie
  // spells keywords backwards, so a root child's label is the last byte.
  struct Short {
    unsigned char length;
    unsigned char last;
    unsigned char first;
  };
  Short shorts[kMaxShortKeywords];
  int count = 0;
  bool too_many = false;
  for_each_link(set->trie_root->links, [&](TrieLink* last) {
    auto add = [&](unsigned char length, unsigned char first) {
      if (count == kMaxShortKeywords) {
        too_many = true;
        return;
      }
      shorts[count++] = Short{length, last->label, first};
    };
    if (last->child->accept_code != 0) add(1, 0);
    for_each_link(last->child->links, [&](TrieLink* first) {
      if (first->child->accept_code != 0) add(2, first->label);
    });
  });
  if (too_many) return;
  std::sort(shorts, shorts + count, [](const Short& x, const Short& y) {
    if (x.length != y.length) return x.length < y.length;
    return x.last != y.last ? x.last < y.last : x.first < y.first;
  });
  const std::array<LabelTest, 256> tests = label_tests(set->fold_table);
  unsigned char low[2][16] = {};
  unsigned char high[2][16] = {};
  for (int i = 0; i < count; ++i) {
    // Keywords in sorted order, as evenly over the buckets as they go.
    const unsigned char bit = static_cast<unsigned char>(1u << (i * kPackedBuckets / count));
    for (int b = 0; b < 256; ++b) {
      const bool lets[2] = {shorts[i].length == 1 || (b | tests[shorts[i].first].or_mask) ==
                                                         tests[shorts[i].first].value,
                            (b | tests[shorts[i].last].or_mask) == tests[shorts[i].last].value};
      for (int j = 0; j < 2; ++j) {
        if (!lets[j]) continue;
        low[j][b & 15] = static_cast<unsigned char>(low[j][b & 15] | bit);
        high[j][b >> 4] = static_cast<unsigned char>(high[j][b >> 4] | bit);
      }
    }
  }
  for (int j = 0; j < 2; ++j) {
    for (int b = 0; b < 256; ++b) pass->bucket_bits[j][b] = low[j][b & 15] & high[j][b >> 4];
    for (int quarter = 0; quarter < 4; ++quarter) {
      std::copy(low[j], low[j] + 16, pass->low[j] + 16 * quarter);
      std::copy(high[j], high[j] + 16, pass->high[j] + 16 * quarter);
    }
  }
  pass->level = nibble_lookup_level();
  pass->keyword_count = count;
}

// The gram filter of a trie set without the packed search (see CandidateFilter): the hashes of the
// keywords' last gram_length bytes, and of the gram_length bytes gram_pair earlier, found along the
// trie's paths of that depth (their labels are folded already). Keywords of one byte are left to
// gram_short, or those of one and two bytes to the short-keyword pass when the set has it. Left
// out when its storage cannot be had.
void prepare_gram_filter(LiteralSet* set) {
  CandidateFilter* filter = &set->filter;
  filter->gram_table = nullptr;
  if (filter->packed.keyword_count != 0 || set->single_keyword != nullptr || set->min_length == 0) {
    return;
  }
  // Breadth-first order visits the nodes by depth: the first accepting node below the short
  // keywords' depth ends the shortest long keyword.
  const size_t short_depth = filter->short_pass.keyword_count != 0 ? 2 : 1;
  size_t long_min = 0;
  bool has_short = false;
  for (const TrieNode* node = set->trie_root->queue_next; node != nullptr;
       node = node->queue_next) {
    if (node->accept_code == 0) continue;
    if (node->depth <= short_depth) {
      if (short_depth == 1) has_short = true;
      continue;
    }
    long_min = node->depth;
    break;
  }
  if (long_min == 0) return;
  const size_t length = std::min<size_t>(long_min, kMaxGramLength);
  const size_t pair = std::min<size_t>(long_min - length, kMaxGramPair);
  auto* table = reinterpret_cast<unsigned char*>(arena_alloc(&set->arena, kGramEntries));
  if (table == nullptr) return;
  std::fill(table, table + kGramEntries, 0);
  // Labels are folded bytes; the text's bytes are read as the view says, so that every byte
  // folding to a label reads as the label does.
  const unsigned char* fold = set->fold_table;
  GramView view = GramView::raw;
  if (fold != nullptr) {
    view = GramView::case_bit;
    for (int b = 0; b < 256; ++b) {
      if ((b | 0x20) != (fold[b] | 0x20)) view = GramView::folded;
    }
  }
  const unsigned char set_bits = view == GramView::case_bit ? 0x20 : 0;
  auto key = [&](const unsigned char* labels) {
    uint32_t gram = 0;
    for (size_t j = length; j-- > 0;) gram = gram << 8 | (labels[j] | set_bits);
    return gram;
  };
  size_t last_grams = 0;
  auto note = [&](const unsigned char* labels) {
    unsigned char& entry = table[gram_hash(key(labels))];
    if ((entry & 1) == 0) ++last_grams;
    entry |= 1;
    if (pair != 0) table[gram_hash(key(labels + pair))] |= 2;
  };
  unsigned char labels[kMaxGramLength + kMaxGramPair];
  for_each_suffix(set->trie_root, length + pair, labels, 0, note);
  // While the grams are few, only every step-th end is looked up, in a table whose bit k marks the
  // grams that end k bytes before a keyword's end: every keyword long enough to hold step grams
  // has exactly one of them at a looked-up end. Keywords of one byte have no gram, so they keep
  // every end looked up.
  const size_t slack = long_min - length;
  size_t step = 1;
  if (!has_short && slack >= 1) {
    const size_t wide = slack >= 3 ? 4 : 2;
    if (last_grams * wide < kGramEntries / kPairedGramShare) step = wide;
  }
  if (step > 1) {
    std::fill(table, table + kGramEntries, 0);
    auto note_steps = [&](const unsigned char* labels) {
      for (size_t k = 0; k < step; ++k) table[gram_hash(key(labels + k))] |= 1u << k;
    };
    for_each_suffix(set->trie_root, length + step - 1, labels, 0, note_steps);
  }
  filter->gram_table = table;
  filter->gram_length = length;
  filter->gram_step = step;
  // The second lookup pays only when the first lets many ends through.
  filter->gram_pair = step == 1 && last_grams >= kGramEntries / kPairedGramShare ? pair : 0;
  filter->gram_view = view;
  filter->gram_bytes_per_reject = kBytesPerReject;
  filter->gram_has_short = has_short;
  for (int b = 0; b < 256; ++b) {
    const TrieNode* node = set->root_next[b];
    filter->gram_short[b] = node != nullptr && node->accept_code != 0 ? 1 : 0;
  }
}

// The tail index's buckets number the distinct keywords rounded up to a power of two, so that
// most buckets hold one keyword or none, between these bounds.
constexpr int kMinTailHashBits = 8;
constexpr int kMaxTailHashBits = 24;
// A candidate the tail index turns down costs about as much as a few steps of the trie scan, so
// the gram scan goes on through one for every this many bytes.
constexpr size_t kTailBytesPerReject = 4;

// The tail index (see TailIndex) of a set with the gram filter whose keywords all take part in the
// grams, keyed by the gram length. Left out when some keyword is too long for its entry.
void prepare_tail_index(LiteralSet* set) {
  TailIndex* index = &set->tails;
  index->key_length = 0;
  const CandidateFilter& filter = set->filter;
  if (filter.gram_table == nullptr || filter.short_pass.keyword_count != 0 ||
      filter.gram_has_short || set->max_length >= kNoShorterTail) {
    return;
  }
  size_t count = 0;
  for (const KeywordRecord* record = set->keyword_records; record != nullptr;
       record = record->next) {
    if (++count >= kNoShorterTail) return;
  }
  int bits = kMinTailHashBits;
  while (bits < kMaxTailHashBits && (size_t{1} << bits) < count) ++bits;
  const size_t key_length = filter.gram_length;
  auto bucket = [&](const KeywordRecord* record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(record + 1);
    uint32_t key = 0;
    for (size_t j = key_length; j-- > 0;) key = key << 8 | bytes[j];
    return tail_hash(key, bits);
  };
  const size_t buckets = size_t{1} << bits;
  auto* first = reinterpret_cast<uint32_t*>(
      arena_alloc(&set->record_arena, (buckets + 1) * sizeof(uint32_t)));
  auto* placed =
      reinterpret_cast<TailEntry*>(arena_alloc(&set->record_arena, count * sizeof(TailEntry)));
  // Spread into buckets by counting, then each bucket sorted on its own.
  std::fill(first, first + buckets + 1, 0);
  for (const KeywordRecord* record = set->keyword_records; record != nullptr;
       record = record->next) {
    ++first[bucket(record) + 1];
  }
  for (size_t h = 0; h < buckets; ++h) first[h + 1] += first[h];
  std::vector<uint32_t> fill(first, first + buckets);
  for (const KeywordRecord* record = set->keyword_records; record != nullptr;
       record = record->next) {
    TailEntry& entry = placed[fill[bucket(record)]++];
    entry.bytes = reinterpret_cast<const unsigned char*>(record + 1);
    entry.node = record->node;
    entry.length = static_cast<uint32_t>(record->node->depth);
    entry.shorter = kNoShorterTail;
    std::fill(entry.head, entry.head + kTailHeadBytes, 0);
    std::memcpy(entry.head, entry.bytes, std::min<size_t>(entry.length, kTailHeadBytes));
  }
  // In sorted order the keywords an entry ends with come before it, and the stack holds the chain
  // of those of the previous entry.
  std::vector<uint32_t> chain;
  for (size_t h = 0; h < buckets; ++h) {
    TailEntry* const low = placed + first[h];
    TailEntry* const high = placed + first[h + 1];
    std::sort(low, high, [](const TailEntry& x, const TailEntry& y) {
      return std::lexicographical_compare(x.bytes, x.bytes + x.length, y.bytes, y.bytes + y.length);
    });
    chain.clear();
    for (TailEntry* entry = low; entry < high; ++entry) {
      auto ends_with = [entry](const TailEntry& shorter) {
        return shorter.length < entry->length &&
               std::memcmp(shorter.bytes, entry->bytes, shorter.length) == 0;
      };
      while (!chain.empty() && !ends_with(placed[chain.back()])) chain.pop_back();
      entry->shorter = chain.empty() ? kNoShorterTail : chain.back();
      chain.push_back(static_cast<uint32_t>(entry - placed));
    }
  }
  index->hash_bits = bits;
  index->bucket_first = first;
  index->entries = placed;
  index->key_length = key_length;
  set->filter.gram_bytes_per_reject = kTailBytesPerReject;
}

}  // namespace

const char* literal_set_prepare(LiteralSet* set) {
  unsigned char w[256];
  std::fill(w, w + 256, static_cast<unsigned char>(std::min<size_t>(set->min_length, 255)));
  if (set->keyword_count == 1 && set->fold_table == nullptr) {
    prepare_single_keyword(set, w);
  } else {
    literal_set_build_pending(set);
    prepare_trie(set, w);
  }
  const unsigned char* fold = set->fold_table;
  for (int b = 0; b < 256; ++b) set->shift_table[b] = w[fold != nullptr ? fold[b] : b];
  prepare_filter(set);
  prepare_packed(set);
  prepare_short_pass(set);
  prepare_gram_filter(set);
  prepare_tail_index(set);
  if (set->keyword_count == 1) prepare_single_scan(set);
  return nullptr;
}

}  // namespace dorv
