// Preparing a literal set for searching: the shift table and the single keyword's copy for the
// one-keyword skip loop, or failure links, per-node shifts and the root's byte table for the trie.
#include <algorithm>
#include <cstdint>

#include "literal/literal_set.h"

namespace dorv {

namespace {

// An AVL tree of at most 256 links is at most 11 levels high.
constexpr int kMaxTreeHeight = 11;

// Calls visit on every link of the tree rooted at root in post-order (left subtree, right subtree,
// then the link), with an explicit stack bounded by the tree height.
template <typename Visit>
void for_each_link(TrieLink* root, Visit visit) {
  TrieLink* stack[kMaxTreeHeight];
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

// True when some label of node's links has no link in other (a node without links misses none;
// one without links misses every label of node).
bool misses_a_label(const TrieNode* node, const TrieNode* other) {
  bool missing = false;
  for_each_link(node->links, [&](TrieLink* link) {
    if (!missing && trie_find_link(other, link->label) == nullptr) missing = true;
  });
  return missing;
}

void prepare_single_keyword(LiteralSet* set, unsigned char* w) {
  size_t m = set->min_length;
  unsigned char* keyword = reinterpret_cast<unsigned char*>(arena_alloc(&set->arena, m));
  const TrieNode* node = set->trie_root;
  for (size_t i = m; i-- > 0;) {
    keyword[i] = node->links->label;
    node = node->links->child;
  }
  set->single_keyword = keyword;
  for (size_t i = 0; i < m; ++i) {
    w[keyword[i]] = static_cast<unsigned char>(std::min<size_t>(m - 1 - i, 255));
  }
  set->repeat_shift = m;
  for (size_t i = 0; i + 1 < m; ++i) {
    if (keyword[i] == keyword[m - 1]) set->repeat_shift = m - 1 - i;
  }
}

void prepare_trie(LiteralSet* set, unsigned char* w) {
  TrieNode* root = set->trie_root;
  TrieNode* tail = root;
  for (TrieNode* node = root; node != nullptr; node = node->queue_next) {
    for_each_link(node->links, [&](TrieLink* link) {
      tail->queue_next = link->child;
      tail = link->child;
    });
    node->shift = set->min_length;
    node->max_shift = set->min_length;
    for_each_link(node->links, [&](TrieLink* link) {
      if (node->depth < w[link->label]) w[link->label] = static_cast<unsigned char>(node->depth);
    });
    for_each_link(node->links, [&](TrieLink* link) {
      link->child->fail = root;
      for (TrieNode* f = node->fail; f != nullptr; f = f->fail) {
        if (TrieLink* same = trie_find_link(f, link->label)) {
          link->child->fail = same->child;
          break;
        }
      }
    });
    for (TrieNode* f = node->fail; f != nullptr; f = f->fail) {
      size_t distance = node->depth - f->depth;
      if (misses_a_label(node, f)) f->shift = std::min(f->shift, distance);
      if (node->accept_code != 0) f->max_shift = std::min(f->max_shift, distance);
    }
  }
  for (TrieNode* node = root->queue_next; node != nullptr; node = node->queue_next) {
    node->max_shift = std::min(node->max_shift, node->parent->max_shift);
    node->shift = std::min(node->shift, node->max_shift);
  }
  TrieNode* next[256] = {};
  for_each_link(root->links, [&](TrieLink* link) { next[link->label] = link->child; });
  const unsigned char* fold = set->fold_table;
  for (int b = 0; b < 256; ++b) set->root_next[b] = next[fold != nullptr ? fold[b] : b];
}

}  // namespace

const char* literal_set_prepare(LiteralSet* set) {
  unsigned char w[256];
  std::fill(w, w + 256, static_cast<unsigned char>(std::min<size_t>(set->min_length, 255)));
  if (set->keyword_count == 1 && set->fold_table == nullptr) {
    prepare_single_keyword(set, w);
  } else {
    prepare_trie(set, w);
  }
  const unsigned char* fold = set->fold_table;
  for (int b = 0; b < 256; ++b) set->shift_table[b] = w[fold != nullptr ? fold[b] : b];
  return nullptr;
}

}  // namespace dorv
