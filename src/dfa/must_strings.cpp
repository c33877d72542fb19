// Must-string extraction. The pass evaluates the postfix stream on a stack of SubexprFacts, one
// per pending operand: a byte is known exactly; a set, an anchor or a back-reference is unknown;
// concatenation joins what ends the left side to what starts the right; alternation keeps only
// what both sides share. The longest string the whole pattern is known to contain is the answer.
#include "dfa/must_strings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dfa/parser.h"

namespace dorv {

namespace {

// Bytes the string operations may still touch in this pass; see MUST_STRING_WORK_BUDGET.
int64_t work_left = MUST_STRING_WORK_BUDGET;

bool spend(size_t bytes) {
  work_left -= static_cast<int64_t>(bytes);
  return work_left >= 0;
}

size_t list_size(char* const* list) {
  size_t n = 0;
  while (list[n] != nullptr) ++n;
  return n;
}

// Replaces *field by string_append(*field, t); false (the field unchanged) on failure.
bool append_to(char** field, const char* t) {
  char* grown = string_append(*field, t);
  if (grown == nullptr) return false;
  *field = grown;
  return true;
}

void make_empty(char* s) {
  s[0] = '\0';
}

void release_facts(SubexprFacts* f) {
  string_list_release(f->contains);
  release_if_set(f->starts_with);
  release_if_set(f->ends_with);
  release_if_set(f->exactly);
}

// A fresh record's storage: an empty list and three empty strings of two bytes each.
bool init_facts(SubexprFacts* f) {
  f->contains = string_list_new();
  f->starts_with = static_cast<char*>(std::malloc(2));
  f->ends_with = static_cast<char*>(std::malloc(2));
  f->exactly = static_cast<char*>(std::malloc(2));
  if (f->contains == nullptr || f->starts_with == nullptr || f->ends_with == nullptr ||
      f->exactly == nullptr) {
    return false;
  }
  make_empty(f->starts_with);
  make_empty(f->ends_with);
  make_empty(f->exactly);
  return true;
}

// The record of a single byte: known exactly. Its strings have room for one byte (every record
// starts with two-byte strings, and strings only grow).
bool set_single_byte(SubexprFacts* f, char byte) {
  facts_reset(f);
  char text[2] = {byte, '\0'};
  std::memcpy(f->starts_with, text, 2);
  std::memcpy(f->ends_with, text, 2);
  std::memcpy(f->exactly, text, 2);
  f->contains = string_list_add(f->contains, text, 1);
  return f->contains != nullptr;
}

// l becomes the concatenation of l and r.
bool concatenate(SubexprFacts* l, const SubexprFacts* r) {
  l->contains = string_list_add_all(l->contains, r->contains);
  if (l->contains == nullptr) return false;
  if (l->ends_with[0] != '\0' && r->starts_with[0] != '\0') {
    char* joint = string_duplicate(l->ends_with);
    if (joint == nullptr) return false;
    if (!append_to(&joint, r->starts_with)) {
      std::free(joint);
      return false;
    }
    l->contains = string_list_add(l->contains, joint, std::strlen(joint));
    std::free(joint);
    if (l->contains == nullptr) return false;
  }
  if (l->exactly[0] != '\0' && !append_to(&l->starts_with, r->starts_with)) return false;
  if (r->exactly[0] == '\0') make_empty(l->ends_with);
  if (!append_to(&l->ends_with, r->ends_with)) return false;
  if (l->exactly[0] != '\0' && r->exactly[0] != '\0') {
    if (!append_to(&l->exactly, r->exactly)) return false;
  } else {
    make_empty(l->exactly);
  }
  return true;
}

// l becomes the alternation of l and r.
bool alternate(SubexprFacts* l, const SubexprFacts* r) {
  if (std::strcmp(l->exactly, r->exactly) != 0) make_empty(l->exactly);
  size_t k = 0;
  while (l->starts_with[k] != '\0' && l->starts_with[k] == r->starts_with[k]) ++k;
  l->starts_with[k] = '\0';
  size_t left = std::strlen(l->ends_with);
  size_t right = std::strlen(r->ends_with);
  k = 0;
  while (k < left && k < right && l->ends_with[left - 1 - k] == r->ends_with[right - 1 - k]) ++k;
  std::memmove(l->ends_with, l->ends_with + left - k, k);
  l->ends_with[k] = '\0';
  char** common = string_list_intersect(l->contains, r->contains);
  if (common == nullptr) return false;
  string_list_release(l->contains);
  l->contains = common;
  return true;
}

// The longest string of f's contains list (the first of equal length), "" when the list is empty,
// and whether every match is exactly that string.
const char* best_string(const SubexprFacts* f, int* exact) {
  const char* best = "";
  size_t best_length = 0;
  for (char** s = f->contains; *s != nullptr; ++s) {
    size_t length = std::strlen(*s);
    if (length > best_length) {
      best = *s;
      best_length = length;
    }
  }
  *exact = best_length > 0 && std::strcmp(best, f->exactly) == 0;
  return best;
}

// Strings of which every match of a pending subexpression holds at least one, kept beside its
// SubexprFacts: one per alternative of an alternation within it. They stand in for the answer
// when the pattern as a whole shares no string, as with a list of words, also when the list is
// wrapped in more pattern; one marked exact is matched only by that very text.
struct StringSet {
  MustString* head = nullptr;  // null: no such set is known
  MustString** tail = &head;
  size_t shortest = 0;  // the length of its shortest string
  int32_t count = 0;
  // The first node that may still be exact: every node before it is inexact; null when all
  // are. Making the set inexact walks only from here, so no node is walked twice.
  MustString* exact_from = nullptr;
};

// A new node holding a copy of text, ahead of next; null when memory runs out.
MustString* new_must_string(const char* text, int exact, MustString* next) {
  MustString* node = static_cast<MustString*>(std::malloc(sizeof(MustString)));
  size_t size = std::strlen(text) + 1;
  char* copy = node == nullptr ? nullptr : static_cast<char*>(std::malloc(size));
  if (copy == nullptr) {
    std::free(node);
    return nullptr;
  }
  std::memcpy(copy, text, size);
  node->exact_match = exact;
  node->text = copy;
  node->next_node = next;
  return node;
}

void release_nodes(MustString* node) {
  while (node != nullptr) {
    MustString* next = node->next_node;
    std::free(node->text);
    std::free(node);
    node = next;
  }
}

void release_set(StringSet* set) {
  release_nodes(set->head);
  *set = StringSet{};
}

// Moves the set's nodes to *into, which must be empty.
void move_set(StringSet* from, StringSet* into) {
  *into = *from;
  if (into->head == nullptr) into->tail = &into->head;
  *from = StringSet{};
}

// The strings no longer stand for the whole subexpression's matches.
void make_inexact(StringSet* set) {
  for (MustString* node = set->exact_from; node != nullptr; node = node->next_node) {
    node->exact_match = 0;
  }
  set->exact_from = nullptr;
}

int32_t inexact_count(const StringSet& set) {
  int32_t count = 0;
  for (const MustString* node = set.head; node != nullptr; node = node->next_node) {
    count += node->exact_match == 0;
  }
  return count;
}

// Whether a is the better filter: longer strings first, then fewer of them.
bool better_set(const StringSet& a, const StringSet& b) {
  if (a.head == nullptr || b.head == nullptr) return a.head != nullptr;
  if (a.shortest != b.shortest) return a.shortest > b.shortest;
  return a.count < b.count;
}

// What one alternative contributes to its alternation's set: its own set when that has longer
// strings than its best single string, else that string alone; nothing when it has neither.
// False only when memory or the work budget ran out.
bool alternative_set(const SubexprFacts* f, StringSet* set) {
  int exact = 0;
  const char* best = best_string(f, &exact);
  size_t length = std::strlen(best);
  if (set->head != nullptr && set->shortest > length) return true;
  release_set(set);
  if (length == 0) return true;
  if (!spend(length)) return false;
  MustString* node = new_must_string(best, exact, nullptr);
  if (node == nullptr) return false;
  set->head = node;
  set->tail = &node->next_node;
  set->shortest = length;
  set->count = 1;
  set->exact_from = node;
  return true;
}

// l becomes the set of the alternation of l and r: both sets together, or none when either
// alternative has none.
void unite_sets(StringSet* l, StringSet* r) {
  if (l->head == nullptr || r->head == nullptr) {
    release_set(l);
    release_set(r);
    return;
  }
  *l->tail = r->head;
  l->tail = r->tail;
  if (l->exact_from == nullptr) l->exact_from = r->exact_from;
  l->shortest = std::min(l->shortest, r->shortest);
  l->count += r->count;
  *r = StringSet{};
}

// The two-way search (Crochemore and Perrin): the needle is cut at a critical place into a left
// and a right part; each attempt matches the right part from left to right, then the left part
// from right to left, and a mismatch shifts by as much as the needle's period allows. At most
// about twice the haystack's length in comparisons, and no storage.
//
// maximal_suffix gives the start of the needle's lexicographically greatest suffix under the byte
// order (or under its reverse) minus one, and that suffix's period.
ptrdiff_t maximal_suffix(const unsigned char* x, ptrdiff_t m, bool reverse, ptrdiff_t* period) {
  ptrdiff_t start = -1;  // the suffix starts at start + 1
  ptrdiff_t j = 0;       // the candidate suffix starts at j + 1
  ptrdiff_t k = 1;
  ptrdiff_t p = 1;
  while (j + k < m) {
    unsigned a = x[j + k];
    unsigned b = x[start + k];
    if (a == b) {
      if (k == p) {
        j += p;
        k = 1;
      } else {
        ++k;
      }
    } else if ((a < b) != reverse) {
      j += k;
      k = 1;
      p = j - start;
    } else {
      start = j;
      j = start + 1;
      k = 1;
      p = 1;
    }
  }
  *period = p;
  return start;
}

// The first occurrence of the needle (m >= 2 bytes) in the haystack (n >= m bytes), or null.
const char* two_way_search(const char* haystack, size_t n, const char* needle, size_t m) {
  const auto* y = reinterpret_cast<const unsigned char*>(haystack);
  const auto* x = reinterpret_cast<const unsigned char*>(needle);
  const auto length = static_cast<ptrdiff_t>(m);
  const auto last_start = static_cast<ptrdiff_t>(n - m);
  ptrdiff_t period;
  ptrdiff_t reverse_period;
  ptrdiff_t cut = maximal_suffix(x, length, false, &period);
  ptrdiff_t reverse_cut = maximal_suffix(x, length, true, &reverse_period);
  if (reverse_cut > cut) {
    cut = reverse_cut;
    period = reverse_period;
  }
  if (std::memcmp(x, x + period, static_cast<size_t>(cut + 1)) == 0) {
    // The needle is periodic: after a full match of the right part shifted by the period, the
    // first length - period bytes are known to match (memory) and are not compared again.
    ptrdiff_t memory = -1;
    for (ptrdiff_t j = 0; j <= last_start;) {
      ptrdiff_t i = std::max(cut, memory) + 1;
      while (i < length && x[i] == y[i + j]) ++i;
      if (i < length) {
        j += i - cut;
        memory = -1;
        continue;
      }
      i = cut;
      while (i > memory && x[i] == y[i + j]) --i;
      if (i <= memory) return haystack + j;
      j += period;
      memory = length - period - 1;
    }
    return nullptr;
  }
  period = std::max(cut + 1, length - cut - 1) + 1;
  for (ptrdiff_t j = 0; j <= last_start;) {
    ptrdiff_t i = cut + 1;
    while (i < length && x[i] == y[i + j]) ++i;
    if (i < length) {
      j += i - cut;
      continue;
    }
    i = cut;
    while (i >= 0 && x[i] == y[i + j]) --i;
    if (i < 0) return haystack + j;
    j += period;
  }
  return nullptr;
}

bool is_anchor_or_leaf_without_text(Token t) {
  return t >= TOK_CHARSET_BASE || t == TOK_EMPTY || t == TOK_BACKREF ||
         (t >= TOK_LINE_START && t <= TOK_NOT_WORD_EDGE);
}

// What a leaf tells the must-string pass: a known byte or nothing about the text.
enum class LeafKind { byte, charset, empty, backref, anchor, end, operator_token };

LeafKind kind_of(Token token) {
  if (token < 0) return LeafKind::end;
  if (token < 256) return LeafKind::byte;
  if (token >= TOK_CHARSET_BASE) return LeafKind::charset;
  if (token == TOK_EMPTY) return LeafKind::empty;
  if (token == TOK_BACKREF) return LeafKind::backref;
  if (token >= TOK_LINE_START && token <= TOK_NOT_WORD_EDGE) return LeafKind::anchor;
  return LeafKind::operator_token;
}

// Whether the parse of the lower-cased pattern (lowered, without case folding) has the shape of
// the pattern's own parse under case folding (folded): the same operators in the same places, and
// leaves that agree byte for byte, a folded letter being the set of its two cases. Lower-casing
// may change how a pattern reads (an upper-case class name becomes a real one); then must strings
// taken from the lowered parse would describe another pattern.
bool same_reading(const Dfa* lowered, const Dfa* folded) {
  if (lowered->token_count != folded->token_count) return false;
  for (int32_t i = 0; i < lowered->token_count; ++i) {
    Token low = lowered->token_array[i];
    Token fold = folded->token_array[i];
    LeafKind kind = kind_of(low);
    if (kind == LeafKind::byte) {
      if (fold == low) continue;
      if (kind_of(fold) != LeafKind::charset) return false;
      if (!charset_has(static_cast<unsigned>(low), &folded->charsets[fold - TOK_CHARSET_BASE])) {
        return false;
      }
    } else if (kind == LeafKind::operator_token || kind == LeafKind::end) {
      if (fold != low) return false;
    } else if (kind_of(fold) != kind) {
      return false;  // charsets, anchors and the rest tell the pass nothing, but must match in kind
    }
  }
  return true;
}

// Whether f is known exactly and holds nothing else: contains lists just that string, and it
// starts and ends with all of it. A single byte's record is such, and joining a byte to one keeps
// it such.
bool plain_exact(const SubexprFacts* f) {
  return f->exactly[0] != '\0' && f->contains[0] != nullptr && f->contains[1] == nullptr &&
         std::strcmp(f->contains[0], f->exactly) == 0 &&
         std::strcmp(f->starts_with, f->exactly) == 0 && std::strcmp(f->ends_with, f->exactly) == 0;
}

bool is_text_byte(Token t) {
  return t > 0 && t <= 255;
}

// Replaces the string *field by text (length bytes); false when memory runs out.
bool set_string(char** field, const char* text, size_t length) {
  auto* grown = static_cast<char*>(std::realloc(*field, length + 1));
  if (grown == nullptr) return false;
  std::memcpy(grown, text, length);
  grown[length] = '\0';
  *field = grown;
  return true;
}

// What concatenate charges the work budget for joining two plain exact records of the texts X (x
// bytes) and Y (y bytes): adding Y to the contains list {X}, with a search each way; copying X and
// appending Y for the joint; adding the joint to the list, which then holds listed_count strings
// of listed_bytes bytes in all ({X} when Y occurs in X, {Y} when X occurs in Y, else both), with
// a search each way for each, after which the joint replaces them; and appending Y to starts_with,
// ends_with and exactly.
size_t join_charge(size_t x, size_t y, size_t listed_count, size_t listed_bytes) {
  return (y + 1 + 2 * (x + y)) + x + (x + y) +
         (x + y + 1 + 2 * (listed_bytes + listed_count * (x + y))) + 3 * (x + y);
}

// l becomes the concatenation of l and r, both plain exact: plain exact again, of their texts
// joined, which is what concatenate makes of them, charged what concatenate charges. False when
// the work budget or memory ran out.
bool join_plain_exact(SubexprFacts* l, const SubexprFacts* r) {
  size_t x = std::strlen(l->exactly);
  size_t y = std::strlen(r->exactly);
  bool y_in_x = find_substring_in(l->exactly, x, r->exactly, y) != nullptr;
  bool x_in_y = !y_in_x && find_substring_in(r->exactly, y, l->exactly, x) != nullptr;
  size_t listed_count = y_in_x || x_in_y ? 1 : 2;
  size_t listed_bytes = y_in_x ? x : x_in_y ? y : x + y;
  if (!spend(join_charge(x, y, listed_count, listed_bytes))) return false;
  auto* text = static_cast<char*>(std::malloc(x + y));
  if (text == nullptr) return false;
  std::memcpy(text, l->exactly, x);
  std::memcpy(text + x, r->exactly, y);
  bool stored = set_string(&l->exactly, text, x + y) && set_string(&l->starts_with, text, x + y) &&
                set_string(&l->ends_with, text, x + y) && set_string(&l->contains[0], text, x + y);
  std::free(text);
  return stored;
}

// Joins the bytes of the run "b CONCAT b CONCAT ..." that starts at index i onto f, which is plain
// exact, and returns the index of the run's last token; -1 when the work budget or memory ran out.
// Each join is charged what the byte's own record (its list gets "b") and concatenate would have
// cost; b occurs in the text when it has been seen.
int32_t join_byte_run(const Dfa* d, int32_t i, SubexprFacts* f) {
  size_t length = std::strlen(f->exactly);
  size_t capacity = 2 * length + 16;
  auto* text = static_cast<char*>(std::malloc(capacity));
  if (text == nullptr) return -1;
  std::memcpy(text, f->exactly, length);
  bool seen[256] = {};
  for (size_t k = 0; k < length; ++k) seen[static_cast<unsigned char>(text[k])] = true;
  while (i + 1 < d->token_count && is_text_byte(d->token_array[i]) &&
         d->token_array[i + 1] == TOK_CONCAT) {
    auto b = static_cast<unsigned char>(d->token_array[i]);
    size_t x = length;
    size_t listed_count = seen[b] ? 1 : 2;
    size_t listed_bytes = seen[b] ? x : x + 1;
    if (!spend(2 + join_charge(x, 1, listed_count, listed_bytes))) {
      std::free(text);
      return -1;
    }
    if (length == capacity) {
      capacity *= 2;
      auto* grown = static_cast<char*>(std::realloc(text, capacity));
      if (grown == nullptr) {
        std::free(text);
        return -1;
      }
      text = grown;
    }
    text[length++] = static_cast<char>(b);
    seen[b] = true;
    i += 2;
  }
  bool stored =
      set_string(&f->exactly, text, length) && set_string(&f->starts_with, text, length) &&
      set_string(&f->ends_with, text, length) && set_string(&f->contains[0], text, length);
  std::free(text);
  return stored ? i - 1 : -1;
}

}  // namespace

int32_t must_string_exact_joins = 1;
int64_t must_string_work_budget = MUST_STRING_WORK_BUDGET;

int64_t must_string_work_spent() {
  return must_string_work_budget - work_left;
}

char* string_append(char* s, const char* t) {
  size_t m = t == nullptr ? 0 : std::strlen(t);
  size_t length = 0;
  char* result;
  if (s == nullptr) {
    if (!spend(m)) return nullptr;
    result = static_cast<char*>(std::malloc(m + 1));
    if (result == nullptr) return nullptr;
    result[0] = '\0';
  } else {
    if (m == 0) return s;
    length = std::strlen(s);
    if (!spend(length + m)) return nullptr;
    result = static_cast<char*>(std::realloc(s, length + m + 1));
    if (result == nullptr) return nullptr;
  }
  if (t != nullptr) std::memcpy(result + length, t, m + 1);
  return result;
}

char* string_duplicate(const char* t) {
  return string_append(nullptr, t);
}

const char* find_substring(const char* haystack, const char* needle) {
  return find_substring_in(haystack, std::strlen(haystack), needle, std::strlen(needle));
}

const char* find_substring_in(const char* haystack, size_t haystack_length, const char* needle,
                              size_t needle_length) {
  if (haystack_length == 0 || needle_length > haystack_length) return nullptr;
  if (needle_length == 0) return haystack;
  if (needle_length == 1) {
    return static_cast<const char*>(std::memchr(haystack, needle[0], haystack_length));
  }
  return two_way_search(haystack, haystack_length, needle, needle_length);
}

const char* find_substring_reference(const char* haystack, const char* needle) {
  if (haystack[0] == '\0') return nullptr;
  for (const char* place = haystack; *place != '\0'; ++place) {
    size_t k = 0;
    while (needle[k] != '\0' && place[k] == needle[k]) ++k;
    if (needle[k] == '\0') return place;
  }
  return nullptr;
}

void release_if_set(void* p) {
  std::free(p);
}

void string_list_clear(char** list) {
  if (list == nullptr) return;
  for (size_t i = 0; list[i] != nullptr; ++i) {
    std::free(list[i]);
    list[i] = nullptr;
  }
}

char** string_list_new() {
  char** list = static_cast<char**>(std::malloc(sizeof(char*)));
  if (list != nullptr) list[0] = nullptr;
  return list;
}

void string_list_release(char** list) {
  string_list_clear(list);
  std::free(list);
}

char** string_list_add(char** list, const char* s, size_t n) {
  if (list == nullptr) return nullptr;
  size_t count = list_size(list);
  size_t listed_bytes = 0;
  for (size_t i = 0; i < count; ++i) listed_bytes += std::strlen(list[i]);
  // The two scans below compare the copy with every listed string, both ways; each search is
  // linear, at most about two comparisons per byte of the two strings.
  char* copy = nullptr;
  if (spend(n + 1 + 2 * (listed_bytes + count * n))) copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) {
    string_list_release(list);
    return nullptr;
  }
  std::memcpy(copy, s, n);
  copy[n] = '\0';
  for (size_t i = 0; i < count; ++i) {
    if (find_substring_in(list[i], std::strlen(list[i]), copy, n) != nullptr) {
      std::free(copy);
      return list;
    }
  }
  // Drop what the new string subsumes; the last string fills the hole and is tested in turn.
  size_t i = 0;
  while (i < count) {
    if (find_substring_in(copy, n, list[i], std::strlen(list[i])) != nullptr) {
      std::free(list[i]);
      list[i] = list[count - 1];
      list[count - 1] = nullptr;
      --count;
    } else {
      ++i;
    }
  }
  char** grown = static_cast<char**>(std::realloc(list, (count + 2) * sizeof(char*)));
  if (grown == nullptr) {
    std::free(copy);
    string_list_release(list);
    return nullptr;
  }
  grown[count] = copy;
  grown[count + 1] = nullptr;
  return grown;
}

char** common_substrings(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  char** list = string_list_new();
  for (size_t i = 0; list != nullptr && a[i] != '\0'; ++i) {
    size_t longest = 0;
    size_t compared = 0;
    for (const char* p = std::strchr(b, a[i]); p != nullptr; p = std::strchr(p + 1, a[i])) {
      size_t k = 0;
      while (a[i + k] != '\0' && a[i + k] == p[k]) ++k;
      if (k > longest) longest = k;
      compared += k + 1;
    }
    if (!spend(BYTEWISE_COST * compared + std::strlen(b))) {
      string_list_release(list);
      return nullptr;
    }
    if (longest > 0) list = string_list_add(list, a + i, longest);
  }
  return list;
}

char** string_list_add_all(char** list, char* const* other) {
  if (list == nullptr) return nullptr;
  if (other == nullptr) {
    string_list_release(list);
    return nullptr;
  }
  for (size_t i = 0; list != nullptr && other[i] != nullptr; ++i) {
    list = string_list_add(list, other[i], std::strlen(other[i]));
  }
  return list;
}

char** string_list_intersect(char* const* l, char* const* r) {
  if (l == nullptr || r == nullptr) return nullptr;
  char** result = string_list_new();
  for (size_t i = 0; result != nullptr && l[i] != nullptr; ++i) {
    for (size_t j = 0; result != nullptr && r[j] != nullptr; ++j) {
      char** common = common_substrings(l[i], r[j]);
      if (common == nullptr) {
        string_list_release(result);
        return nullptr;
      }
      result = string_list_add_all(result, common);
      string_list_release(common);
    }
  }
  return result;
}

void facts_reset(SubexprFacts* f) {
  make_empty(f->starts_with);
  make_empty(f->ends_with);
  make_empty(f->exactly);
  string_list_clear(f->contains);
}

void extract_must_strings(Dfa* d) {
  work_left = must_string_work_budget;
  // One record per operand pending at once; the parser has measured how many that can be.
  size_t slots = static_cast<size_t>(d->stack_depth > 0 ? d->stack_depth : 0) + 1;
  SubexprFacts* facts = static_cast<SubexprFacts*>(std::calloc(slots, sizeof(SubexprFacts)));
  if (facts == nullptr) return;
  // Beside each record, its set; a slot above the pending ones holds none.
  StringSet* sets = new (std::nothrow) StringSet[slots];
  if (sets == nullptr) {
    std::free(facts);
    return;
  }
  size_t pending = 0;
  const char* answer = "";
  int exact = 0;
  bool use_set = false;
  bool ready = true;
  for (size_t i = 0; i < slots && ready; ++i) ready = init_facts(&facts[i]);

  for (int32_t i = 0; ready && i < d->token_count; ++i) {
    Token t = d->token_array[i];
    if (t == TOK_OPTIONAL || t == TOK_STAR) {
      // The operand may be missing altogether.
      if (pending == 0) break;
      facts_reset(&facts[pending - 1]);
      release_set(&sets[pending - 1]);
    } else if (t == TOK_PLUS) {
      if (pending == 0) break;
      make_empty(facts[pending - 1].exactly);
      make_inexact(&sets[pending - 1]);
    } else if (t == TOK_CONCAT) {
      if (pending < 2) break;
      StringSet* l = &sets[pending - 2];
      StringSet* r = &sets[pending - 1];
      if (better_set(*r, *l)) {
        release_set(l);
        move_set(r, l);
      } else {
        release_set(r);
      }
      make_inexact(l);
      SubexprFacts* left = &facts[pending - 2];
      const SubexprFacts* right = &facts[pending - 1];
      bool joined = must_string_exact_joins && plain_exact(left) && plain_exact(right)
                        ? join_plain_exact(left, right)
                        : concatenate(left, right);
      if (!joined) break;
      --pending;
    } else if (t == TOK_ALT || t == TOK_ALT_TOP) {
      if (pending < 2) break;
      if (!alternative_set(&facts[pending - 2], &sets[pending - 2]) ||
          !alternative_set(&facts[pending - 1], &sets[pending - 1])) {
        break;
      }
      unite_sets(&sets[pending - 2], &sets[pending - 1]);
      if (!alternate(&facts[pending - 2], &facts[pending - 1])) break;
      --pending;
    } else if (t == TOK_END) {
      if (pending == 1) {
        answer = best_string(&facts[0], &exact);
        // A single shared byte finds candidates on nearly every line; words of three bytes
        // and more, one per alternative, are the better filter.
        size_t shared = std::strlen(answer);
        use_set = sets[0].head != nullptr &&
                  (shared == 0 || (shared == 1 && sets[0].shortest >= 3)) &&
                  inexact_count(sets[0]) <= MAX_INEXACT_ALTERNATIVE_STRINGS;
      }
      break;
    } else if (must_string_exact_joins && is_text_byte(t) && pending > 0 &&
               i + 1 < d->token_count && d->token_array[i + 1] == TOK_CONCAT &&
               plain_exact(&facts[pending - 1])) {
      // The concatenations would make the left operand's set inexact; the byte's own has none.
      make_inexact(&sets[pending - 1]);
      i = join_byte_run(d, i, &facts[pending - 1]);
      if (i < 0) break;
    } else if (t > 0 && t <= 255) {
      if (pending == slots || !set_single_byte(&facts[pending], static_cast<char>(t))) break;
      ++pending;
    } else if (is_anchor_or_leaf_without_text(t)) {
      if (pending == slots) break;
      facts_reset(&facts[pending]);
      ++pending;
    } else {
      // The byte 0 (strings cannot hold it), a later pattern's end marker, or a token that no
      // parsed stream holds: no answer.
      break;
    }
  }

  if (use_set) {
    *sets[0].tail = d->must_list;
    d->must_list = sets[0].head;
    sets[0] = StringSet{};
  } else if (answer[0] != '\0') {
    MustString* node = new_must_string(answer, exact, d->must_list);
    if (node != nullptr) d->must_list = node;
  }
  for (size_t i = 0; i < slots; ++i) {
    release_set(&sets[i]);
    release_facts(&facts[i]);
  }
  delete[] sets;
  std::free(facts);
}

void discard_must_strings(Dfa* d) {
  while (d->must_list != nullptr) {
    MustString* next = d->must_list->next_node;
    std::free(d->must_list->text);
    std::free(d->must_list);
    d->must_list = next;
  }
}

// The must strings of a case-folded pattern: taken from the lower-cased pattern parsed without
// folding into a scratch record, so that single letters stay single bytes, and kept only when
// that parse reads the pattern as the folded one did.
void add_folded_must_strings(const char* pattern, size_t length, Dfa* d) {
  auto* lowered = static_cast<char*>(std::malloc(length == 0 ? 1 : length));
  if (lowered == nullptr) report_automaton_error("out of memory");
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    lowered[i] = static_cast<char>(class_upper(c) ? c + 32 : c);
  }
  Dfa scratch;
  dfa_prepare(&scratch);
  dfa_case_fold = 0;
  parse_pattern(lowered, length, &scratch);
  dfa_case_fold = 1;
  std::free(lowered);
  extract_must_strings(&scratch);
  if (same_reading(&scratch, d)) {
    d->must_list = scratch.must_list;
    scratch.must_list = nullptr;
  }
  dfa_release(&scratch);
}

}  // namespace dorv
