// Must-string extraction. The pass evaluates the postfix stream on a stack of SubexprFacts, one
// per pending operand: a byte is known exactly; a set, an anchor or a back-reference is unknown;
// concatenation joins what ends the left side to what starts the right; alternation keeps only
// what both sides share. The longest string the whole pattern is known to contain is the answer.
#include "dfa/must_strings.h"

#include <cstdlib>
#include <cstring>

namespace dorv {

namespace {

// Bytes the string operations may still touch in this pass; see MUST_STRING_WORK_BUDGET.
int64_t work_left = MUST_STRING_WORK_BUDGET;

// The weight of a byte compared in a loop of our own, against one the library scans or copies.
constexpr size_t BYTEWISE_COST = 8;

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

// The must strings of the outermost alternatives met so far, one node per alternative in pattern
// order, built while the bottom record of the stack is their alternation. Every match of the
// pattern is a match of one alternative, so when the pattern as a whole shares no string, a line
// holding none of these still cannot match, and an exact one is a match by itself.
struct AlternativeStrings {
  MustString* head = nullptr;
  MustString** tail = &head;
  bool usable = false;  // every alternative so far has a non-empty must string
};

void release_nodes(MustString* node) {
  while (node != nullptr) {
    MustString* next = node->next_node;
    std::free(node->text);
    std::free(node);
    node = next;
  }
}

void forget_alternatives(AlternativeStrings* alternatives) {
  release_nodes(alternatives->head);
  alternatives->head = nullptr;
  alternatives->tail = &alternatives->head;
  alternatives->usable = false;
}

// Appends the must string of one more alternative; an alternative without one makes the list
// unusable and frees it. False only when memory or the work budget ran out.
bool note_alternative(AlternativeStrings* alternatives, const SubexprFacts* f) {
  if (!alternatives->usable) return true;
  int exact = 0;
  const char* best = best_string(f, &exact);
  if (best[0] == '\0') {
    forget_alternatives(alternatives);
    return true;
  }
  MustString* node = static_cast<MustString*>(std::malloc(sizeof(MustString)));
  char* text = node == nullptr ? nullptr : string_duplicate(best);
  if (text == nullptr) {
    std::free(node);
    return false;
  }
  node->exact_match = exact;
  node->text = text;
  node->next_node = nullptr;
  *alternatives->tail = node;
  alternatives->tail = &node->next_node;
  return true;
}

bool is_anchor_or_leaf_without_text(Token t) {
  return t >= TOK_CHARSET_BASE || t == TOK_EMPTY || t == TOK_BACKREF ||
         (t >= TOK_LINE_START && t <= TOK_NOT_WORD_EDGE);
}

}  // namespace

char* string_append(char* s, const char* t) {
  size_t m = t == nullptr ? 0 : std::strlen(t);
  char* result;
  if (s == nullptr) {
    if (!spend(m)) return nullptr;
    result = static_cast<char*>(std::malloc(m + 1));
    if (result == nullptr) return nullptr;
    result[0] = '\0';
  } else {
    if (m == 0) return s;
    size_t length = std::strlen(s);
    if (!spend(length + m)) return nullptr;
    result = static_cast<char*>(std::realloc(s, length + m + 1));
    if (result == nullptr) return nullptr;
  }
  if (t != nullptr) std::memcpy(result + std::strlen(result), t, m + 1);
  return result;
}

char* string_duplicate(const char* t) {
  return string_append(nullptr, t);
}

const char* find_substring(const char* haystack, const char* needle) {
  if (haystack[0] == '\0') return nullptr;
  return std::strstr(haystack, needle);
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
  // The two scans below compare the copy with every listed string, both ways.
  char* copy = nullptr;
  if (spend(n + 1 + 2 * (listed_bytes + count * n))) copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) {
    string_list_release(list);
    return nullptr;
  }
  std::memcpy(copy, s, n);
  copy[n] = '\0';
  for (size_t i = 0; i < count; ++i) {
    if (find_substring(list[i], copy) != nullptr) {
      std::free(copy);
      return list;
    }
  }
  // Drop what the new string subsumes; the last string fills the hole and is tested in turn.
  size_t i = 0;
  while (i < count) {
    if (find_substring(copy, list[i]) != nullptr) {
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
  work_left = MUST_STRING_WORK_BUDGET;
  // One record per operand pending at once; the parser has measured how many that can be.
  size_t slots = static_cast<size_t>(d->stack_depth > 0 ? d->stack_depth : 0) + 1;
  SubexprFacts* facts = static_cast<SubexprFacts*>(std::calloc(slots, sizeof(SubexprFacts)));
  if (facts == nullptr) return;
  size_t pending = 0;
  const char* answer = "";
  int exact = 0;
  AlternativeStrings alternatives;
  // Whether the bottom record was last changed by a TOK_ALT_TOP joining it to the one above: it
  // then stands for the alternation whose alternatives are listed in alternatives.
  bool bottom_is_alternation = false;
  bool use_alternatives = false;
  bool ready = true;
  for (size_t i = 0; i < slots && ready; ++i) ready = init_facts(&facts[i]);

  for (int32_t i = 0; ready && i < d->token_count; ++i) {
    Token t = d->token_array[i];
    if (t == TOK_OPTIONAL || t == TOK_STAR) {
      // The operand may be missing altogether.
      if (pending == 0) break;
      facts_reset(&facts[pending - 1]);
      if (pending == 1) bottom_is_alternation = false;
    } else if (t == TOK_PLUS) {
      if (pending == 0) break;
      make_empty(facts[pending - 1].exactly);
      if (pending == 1) bottom_is_alternation = false;
    } else if (t == TOK_CONCAT || t == TOK_ALT || t == TOK_ALT_TOP) {
      if (pending < 2) break;
      SubexprFacts* l = &facts[pending - 2];
      const SubexprFacts* r = &facts[pending - 1];
      if (pending == 2) {
        if (t == TOK_ALT_TOP) {
          if (!bottom_is_alternation) {
            forget_alternatives(&alternatives);
            alternatives.usable = true;
            if (!note_alternative(&alternatives, l)) break;
          }
          if (!note_alternative(&alternatives, r)) break;
        }
        bottom_is_alternation = t == TOK_ALT_TOP;
      }
      if (!(t == TOK_CONCAT ? concatenate(l, r) : alternate(l, r))) break;
      --pending;
    } else if (t == TOK_END) {
      if (pending == 1) {
        answer = best_string(&facts[0], &exact);
        use_alternatives = answer[0] == '\0' && bottom_is_alternation && alternatives.usable;
      }
      break;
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

  if (use_alternatives) {
    *alternatives.tail = d->must_list;
    d->must_list = alternatives.head;
    alternatives.head = nullptr;
  } else if (answer[0] != '\0') {
    MustString* node = static_cast<MustString*>(std::malloc(sizeof(MustString)));
    char* text = static_cast<char*>(std::malloc(std::strlen(answer) + 1));
    if (node != nullptr && text != nullptr) {
      std::strcpy(text, answer);
      node->exact_match = exact;
      node->text = text;
      node->next_node = d->must_list;
      d->must_list = node;
    } else {
      std::free(node);
      std::free(text);
    }
  }
  release_nodes(alternatives.head);
  for (size_t i = 0; i < slots; ++i) release_facts(&facts[i]);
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

}  // namespace dorv
