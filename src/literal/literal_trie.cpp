// Building the literal set: the trie of reversed keywords, whose nodes keep their outgoing links
// in height-balanced (AVL) trees ordered by label, all taken from the set's chunk arena.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/diagnostics.h"
#include "literal/literal_set.h"

namespace dorv {

namespace {

// Blocks hold pointers, so they are aligned for them (the arena's own default is 4).
constexpr size_t kBlockAlignment = alignof(TrieNode) > alignof(TrieLink) ? alignof(TrieNode)
                                                                         : alignof(TrieLink);

// A lookup path records the node's own slot, the links of the tree passed, and the link being
// attached.
constexpr int kMaxPath = kMaxLinkTreeHeight + 2;

TrieNode* new_node(void* place, TrieNode* parent) {
  auto* node = new (place) TrieNode;
  node->accept_code = 0;
  node->links = nullptr;
  node->parent = parent;
  node->queue_next = nullptr;
  node->fail = nullptr;
  node->depth = parent == nullptr ? 0 : parent->depth + 1;
  node->shift = 0;
  node->max_shift = 0;
  return node;
}

// The path of a lookup: path[0] stands for the trie node's own links slot (it is treated as the
// left link of a parent above the tree); path[1..] are the links passed, went_right[i] the side
// taken below path[i].
struct LinkPath {
  TrieNode* owner;
  TrieLink* path[kMaxPath];
  bool went_right[kMaxPath];
};

void attach(LinkPath* p, int i, TrieLink* link) {
  if (i == 0) {
    p->owner->links = link;
  } else if (p->went_right[i]) {
    p->path[i]->right = link;
  } else {
    p->path[i]->left = link;
  }
}

// Restores the balance after a link was attached below path[k] on side went_right[k].
void rebalance(LinkPath* p, int k) {
  int i = k;
  while (i >= 1 && p->path[i]->balance == 0) {
    p->path[i]->balance = p->went_right[i] ? 1 : -1;
    --i;
  }
  if (i == 0) return;
  TrieLink* t = p->path[i];
  t->balance = static_cast<signed char>(t->balance + (p->went_right[i] ? 1 : -1));
  if (t->balance == 0) return;
  TrieLink* a = p->path[i + 1];
  TrieLink* top;
  if (t->balance == -2) {
    if (!p->went_right[i + 1]) {
      t->left = a->right;
      a->right = t;
      t->balance = 0;
      a->balance = 0;
      top = a;
    } else {
      TrieLink* b = a->right;
      signed char old_balance = b->balance;
      a->right = b->left;
      t->left = b->right;
      b->left = a;
      b->right = t;
      a->balance = old_balance == 1 ? -1 : 0;
      t->balance = old_balance == -1 ? 1 : 0;
      b->balance = 0;
      top = b;
    }
  } else {
    if (p->went_right[i + 1]) {
      t->right = a->left;
      a->left = t;
      t->balance = 0;
      a->balance = 0;
      top = a;
    } else {
      TrieLink* b = a->left;
      signed char old_balance = b->balance;
      a->left = b->right;
      t->right = b->left;
      b->left = t;
      b->right = a;
      t->balance = old_balance == 1 ? -1 : 0;
      a->balance = old_balance == -1 ? 1 : 0;
      b->balance = 0;
      top = b;
    }
  }
  attach(p, i - 1, top);
}

}  // namespace

// The set comes from the heap, whose blocks suit any fundamental alignment, the prefilter's
// vectors included.
static_assert(alignof(LiteralSet) <= alignof(std::max_align_t));
// The node after its link in one block starts aligned.
static_assert(sizeof(TrieLink) % alignof(TrieNode) == 0);

LiteralSet* literal_set_create(const unsigned char* fold_table) {
  auto* set = new (alloc_or_exit(sizeof(LiteralSet))) LiteralSet;
  arena_begin(&set->arena, 0, kBlockAlignment, alloc_or_exit, std::free);
  arena_begin(&set->record_arena, 0, kBlockAlignment, alloc_or_exit, std::free);
  set->keyword_count = 0;
  set->trie_root = new_node(arena_alloc(&set->arena, sizeof(TrieNode)), nullptr);
  set->min_length = SIZE_MAX;
  set->max_length = 0;
  for (auto& entry : set->shift_table) entry = 0;
  for (auto& entry : set->root_next) entry = nullptr;
  set->single_keyword = nullptr;
  set->repeat_shift = 0;
  set->fold_table = fold_table;
  set->filter.probe_count = 0;
  set->filter.masked = false;
  set->filter.packed.keyword_count = 0;
  set->filter.gram_table = nullptr;
  set->filter.gram_pair = 0;
  set->filter.gram_step = 1;
  set->filter.gram_has_short = false;
  set->keyword_records = nullptr;
  set->pending_keyword = nullptr;
  set->tails.key_length = 0;
  return set;
}

namespace {

// The node at the end of the path that spells length labels from the root, label(0) first,
// made where it is missing.
template <typename Label>
TrieNode* insert_path(LiteralSet* set, size_t length, Label label) {
  TrieNode* node = set->trie_root;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = label(i);
    LinkPath p;
    p.owner = node;
    p.path[0] = nullptr;
    p.went_right[0] = false;
    int k = 0;
    TrieLink* link = node->links;
    while (link != nullptr && link->label != c) {
      ++k;
      p.path[k] = link;
      p.went_right[k] = c > link->label;
      link = p.went_right[k] ? link->right : link->left;
    }
    if (link != nullptr) {
      node = link->child;
      continue;
    }
    // A link and the node it leads to share one block, so that a walk finds the node beside the
    // link it took.
    char* block = arena_alloc(&set->arena, sizeof(TrieLink) + sizeof(TrieNode));
    link = new (block) TrieLink;
    TrieNode* child = new_node(block + sizeof(TrieLink), node);
    link->left = link->right = nullptr;
    link->child = child;
    link->label = c;
    link->balance = 0;
    p.path[k + 1] = link;
    attach(&p, k, link);
    rebalance(&p, k);
    node = child;
  }
  return node;
}

// A record of the keyword's length bytes at text, folded and last byte first, at the head of the
// set's records.
KeywordRecord* new_record(LiteralSet* set, const unsigned char* bytes, size_t length,
                          TrieNode* node) {
  const unsigned char* fold = set->fold_table;
  auto* record =
      new (arena_alloc(&set->record_arena, sizeof(KeywordRecord) + length)) KeywordRecord;
  record->next = set->keyword_records;
  record->node = node;
  auto* reversed = reinterpret_cast<unsigned char*>(record + 1);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[length - 1 - i];
    reversed[i] = fold != nullptr ? fold[c] : c;
  }
  set->keyword_records = record;
  return record;
}

}  // namespace

void literal_set_build_pending(LiteralSet* set) {
  KeywordRecord* record = set->pending_keyword;
  if (record == nullptr) return;
  set->pending_keyword = nullptr;
  const auto* labels = reinterpret_cast<const unsigned char*>(record + 1);
  TrieNode* node = insert_path(set, set->min_length, [labels](size_t i) { return labels[i]; });
  node->accept_code = 1;
  record->node = node;
}

const char* literal_set_add(LiteralSet* set, const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (set->keyword_count == 0) {
    // The first keyword waits for a second before it goes into the trie.
    set->pending_keyword = new_record(set, bytes, length, nullptr);
  } else {
    literal_set_build_pending(set);
    const unsigned char* fold = set->fold_table;
    TrieNode* node = insert_path(set, length, [bytes, fold, length](size_t i) {
      const unsigned char c = bytes[length - 1 - i];
      return fold != nullptr ? fold[c] : c;
    });
    if (node->accept_code == 0) {
      node->accept_code = 2 * set->keyword_count + 1;
      new_record(set, bytes, length, node);
    }
  }
  ++set->keyword_count;
  if (length < set->min_length) set->min_length = length;
  if (length > set->max_length) set->max_length = length;
  return nullptr;
}

void literal_set_free(LiteralSet* set) {
  arena_free(&set->arena, nullptr);
  arena_free(&set->record_arena, nullptr);
  std::free(set);
}

}  // namespace dorv
