// Sets of positions and the operations the analysis and the state construction rest on: sorted
// insertion and merging with mask combination, state lookup by position set, and the closure that
// replaces anchors by what follows them.
#include <cstdlib>
#include <cstring>

#include "dfa/dfa_internal.h"

namespace dorv {

namespace {

// Orders positions as the sets keep them: larger token index first, compared as unsigned.
inline uint32_t key(int32_t token_index) {
  return static_cast<uint32_t>(token_index);
}

// First slot whose index is not greater than token_index (sets are sorted descending).
int32_t lower_slot(const PositionSet* set, int32_t token_index) {
  int32_t low = 0;
  int32_t high = set->member_count;
  while (low < high) {
    int32_t middle = low + (high - low) / 2;
    if (key(set->members[middle].token_index) > key(token_index)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Inserts or combines the element as position_set_insert does and returns its slot.
int32_t insert_element(int32_t token_index, int32_t context_mask, PositionSet* set, int* inexact);

// A strong hash of the set and the entry context, spreading states over the lookup index. The
// record's own set_hash (an XOR) is too weak for that: sets that differ in two places collide.
uint32_t lookup_hash_of(const PositionSet* set, int after_newline, int after_letter) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(after_newline * 2 + after_letter);
  for (int32_t i = 0; i < set->member_count; ++i) {
    uint64_t element = (static_cast<uint64_t>(key(set->members[i].token_index)) << 8) |
                       static_cast<uint64_t>(set->members[i].context_mask & 0xFF);
    h = (h ^ element) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool same_members(const PositionSet* a, const PositionSet* b) {
  for (int32_t i = 0; i < a->member_count; ++i) {
    if (a->members[i].token_index != b->members[i].token_index ||
        a->members[i].context_mask != b->members[i].context_mask) {
      return false;
    }
  }
  return true;
}

// Doubles the lookup index and places every state again.
// Fills a fresh index of size slots (a power of two) with every state of the table.
void index_states(Dfa* d, int32_t size) {
  auto* slots = static_cast<int32_t*>(checked_alloc(sizeof(int32_t) * static_cast<size_t>(size)));
  for (int32_t i = 0; i < size; ++i) slots[i] = -1;
  uint32_t slot_mask = static_cast<uint32_t>(size) - 1;
  for (int32_t s = 0; s < d->state_count; ++s) {
    uint32_t slot = d->state_table[s].lookup_hash & slot_mask;
    while (slots[slot] != -1) slot = (slot + 1) & slot_mask;
    slots[slot] = s;
  }
  std::free(d->state_lookup);
  d->state_lookup = slots;
  d->state_lookup_size = size;
}

void grow_state_lookup(Dfa* d) {
  int32_t size = d->state_lookup_size == 0 ? 16 : d->state_lookup_size * 2;
  if (size <= 0) report_automaton_error("Memory exhausted");
  index_states(d, size);
}

// Whether this state can accept in some context: an end marker's mask must be satisfiable with
// the state's previous-byte context and some current byte.
bool satisfiable_after(int32_t mask, int after_newline, int after_letter) {
  int32_t newline_bits = after_newline ? 0xC0 : 0x30;
  int32_t letter_bits = after_letter ? 0x0C : 0x03;
  return (mask & newline_bits) != 0 && (mask & letter_bits) != 0;
}

// The closure's memory of which (anchor, mask) pairs it has expanded during the current call.
// A token is marked for this call when its generation equals the current one; its slot then
// names a 256-bit set of the masks expanded at it. Kept between calls and reset by bumping the
// generation, so a call does not pay for the length of the whole pattern.
struct ClosureMarks {
  TokenMarks tokens;
  uint64_t (*expanded)[4] = nullptr;  // per slot: masks already expanded
  int32_t slot_count = 0;
  int32_t slot_capacity = 0;
};

ClosureMarks marks;

void start_closure_marks(int32_t token_count) {
  start_token_marks(&marks.tokens, token_count);
  marks.slot_count = 0;
}

// Records that the anchor at token_index is expanded under mask; false if it already was.
bool mark_expansion(int32_t token_index, int32_t mask) {
  int32_t slot;
  if (marks.tokens.generation_of[token_index] != marks.tokens.generation) {
    if (marks.slot_count == marks.slot_capacity) {
      marks.slot_capacity = marks.slot_capacity == 0 ? 16 : marks.slot_capacity * 2;
      marks.expanded = static_cast<uint64_t(*)[4]>(checked_resize(
          marks.expanded, static_cast<size_t>(marks.slot_capacity) * sizeof(marks.expanded[0])));
    }
    slot = marks.slot_count++;
    std::memset(marks.expanded[slot], 0, sizeof(marks.expanded[0]));
    marks.tokens.generation_of[token_index] = marks.tokens.generation;
    marks.tokens.slot_of[token_index] = slot;
  } else {
    slot = marks.tokens.slot_of[token_index];
  }
  uint64_t bit = 1ull << (mask & 63);
  uint64_t& word = marks.expanded[slot][(mask >> 6) & 3];
  if (word & bit) return false;
  word |= bit;
  return true;
}

int32_t insert_element(int32_t token_index, int32_t context_mask, PositionSet* set, int* inexact) {
  int32_t slot = lower_slot(set, token_index);
  if (slot < set->member_count && set->members[slot].token_index == token_index) {
    set->members[slot].context_mask =
        combine_masks(set->members[slot].context_mask, context_mask, inexact);
    return slot;
  }
  std::memmove(set->members + slot + 1, set->members + slot,
               static_cast<size_t>(set->member_count - slot) * sizeof(Position));
  set->members[slot] = Position{token_index, context_mask};
  ++set->member_count;
  return slot;
}

}  // namespace

int32_t anchor_mask(Token token) {
  switch (token) {
    case TOK_LINE_START:
      return MASK_LINE_START;
    case TOK_LINE_END:
      return MASK_LINE_END;
    case TOK_WORD_START:
      return MASK_WORD_START;
    case TOK_WORD_END:
      return MASK_WORD_END;
    case TOK_WORD_EDGE:
      return MASK_WORD_EDGE;
    case TOK_NOT_WORD_EDGE:
      return MASK_NOT_WORD_EDGE;
    default:
      return MASK_ANY;
  }
}

int32_t combine_masks(int32_t first, int32_t second, int* inexact) {
  int32_t both = first | second;
  // The OR is exact when one mask contains the other or both agree in one dimension; otherwise
  // it pairs one mask's newline part with the other's letter part.
  if (both != first && both != second &&
      (first & MASK_NEWLINE_PART) != (second & MASK_NEWLINE_PART) &&
      (first & MASK_LETTER_PART) != (second & MASK_LETTER_PART)) {
    *inexact = 1;
  }
  return both;
}

void position_set_copy(const PositionSet* source, PositionSet* destination) {
  if (source->member_count > 0) {
    std::memmove(destination->members, source->members,
                 static_cast<size_t>(source->member_count) * sizeof(Position));
  }
  destination->member_count = source->member_count;
}

int position_set_insert(int32_t token_index, int32_t context_mask, PositionSet* set) {
  int inexact = 0;
  insert_element(token_index, context_mask, set, &inexact);
  return inexact;
}

int position_set_merge(const PositionSet* first, const PositionSet* second, PositionSet* result) {
  int inexact = 0;
  int32_t i = 0;
  int32_t j = 0;
  int32_t n = 0;
  while (i < first->member_count && j < second->member_count) {
    const Position& a = first->members[i];
    const Position& b = second->members[j];
    if (key(a.token_index) > key(b.token_index)) {
      result->members[n++] = a;
      ++i;
    } else if (key(b.token_index) > key(a.token_index)) {
      result->members[n++] = b;
      ++j;
    } else {
      result->members[n++] =
          Position{a.token_index, combine_masks(a.context_mask, b.context_mask, &inexact)};
      ++i;
      ++j;
    }
  }
  while (i < first->member_count) result->members[n++] = first->members[i++];
  while (j < second->member_count) result->members[n++] = second->members[j++];
  result->member_count = n;
  return inexact;
}

void position_set_remove(int32_t token_index, PositionSet* set) {
  int32_t slot = lower_slot(set, token_index);
  if (slot >= set->member_count || set->members[slot].token_index != token_index) return;
  std::memmove(set->members + slot, set->members + slot + 1,
               static_cast<size_t>(set->member_count - slot - 1) * sizeof(Position));
  --set->member_count;
}

int32_t find_or_add_state(Dfa* d, const PositionSet* set, int after_newline, int after_letter) {
  after_newline = after_newline != 0;
  after_letter = after_letter != 0;
  uint32_t set_hash = 0;
  for (int32_t i = 0; i < set->member_count; ++i) {
    set_hash ^= key(set->members[i].token_index) + key(set->members[i].context_mask);
  }
  uint32_t lookup_hash = lookup_hash_of(set, after_newline, after_letter);

  if (d->state_lookup_size > 0) {
    uint32_t slot_mask = static_cast<uint32_t>(d->state_lookup_size) - 1;
    for (uint32_t slot = lookup_hash & slot_mask; d->state_lookup[slot] != -1;
         slot = (slot + 1) & slot_mask) {
      const DfaState& state = d->state_table[d->state_lookup[slot]];
      if (state.lookup_hash == lookup_hash && key(state.set_hash) == set_hash &&
          state.positions.member_count == set->member_count &&
          state.after_newline == after_newline && state.after_letter == after_letter &&
          same_members(&state.positions, set)) {
        return d->state_lookup[slot];
      }
    }
  }

  if (d->state_count >= d->state_capacity) {
    int32_t capacity = d->state_capacity < 1 ? 1 : d->state_capacity;
    while (capacity <= d->state_count) {
      if (capacity > INT32_MAX / 2) report_automaton_error("Memory exhausted");
      capacity *= 2;
    }
    d->state_table = static_cast<DfaState*>(
        checked_resize(d->state_table, static_cast<size_t>(capacity) * sizeof(DfaState)));
    d->state_capacity = capacity;
  }
  if (2 * static_cast<int64_t>(d->state_count + 1) > d->state_lookup_size) grow_state_lookup(d);

  int32_t index = d->state_count;
  DfaState& state = d->state_table[index];
  state.set_hash = static_cast<int32_t>(set_hash);
  size_t bytes = static_cast<size_t>(set->member_count) * sizeof(Position);
  state.positions.members = static_cast<Position*>(checked_alloc(bytes == 0 ? 1 : bytes));
  state.positions.member_count = 0;
  position_set_copy(set, &state.positions);
  state.after_newline = static_cast<uint8_t>(after_newline);
  state.after_letter = static_cast<uint8_t>(after_letter);
  state.has_backref = 0;
  state.accept_constraint = 0;
  state.lookup_hash = lookup_hash;
  for (int32_t i = 0; i < set->member_count; ++i) {
    Token token = d->token_array[set->members[i].token_index];
    int32_t mask = set->members[i].context_mask;
    if (token < 0) {
      // End markers of several patterns accept under the OR of their masks, which may allow
      // more than either; the first one met is taken as it is.
      if (satisfiable_after(mask, after_newline, after_letter)) {
        int inexact = 0;
        int32_t accepted = state.accept_constraint == 0
                               ? mask
                               : combine_masks(state.accept_constraint, mask, &inexact);
        state.accept_constraint = static_cast<uint8_t>(accepted & 0xFF);
        if (inexact) d->accel->masks_merged = 1;
      }
    } else if (token == TOK_BACKREF) {
      state.accept_constraint = 0xFF;
      state.has_backref = 1;
    }
  }
  d->state_count = index + 1;
  d->accel->state_bytes += state_storage(state);

  uint32_t slot_mask = static_cast<uint32_t>(d->state_lookup_size) - 1;
  uint32_t slot = lookup_hash & slot_mask;
  while (d->state_lookup[slot] != -1) slot = (slot + 1) & slot_mask;
  d->state_lookup[slot] = index;
  return index;
}

void reindex_states(Dfa* d) {
  if (d->state_lookup_size > 0) index_states(d, d->state_lookup_size);
}

namespace {

// Whether a token in a set consumes a byte or ends a pattern (everything but the anchors).
bool consumes(Token token) {
  return token < TOK_EMPTY || token > TOK_RPAREN || token == TOK_BACKREF;
}

}  // namespace

void close_over_anchors(PositionSet* set, Dfa* d) {
  start_closure_marks(d->token_count);
  int inexact = 0;
  // Everything in front of slot i consumes. Each round expands the first anchor in the set, as a
  // scan from the front would find it; since inserting never turns a consuming element into an
  // anchor, the next scan may start where this one stopped or where an anchor was inserted.
  int32_t i = 0;
  while (i < set->member_count) {
    int32_t x = set->members[i].token_index;
    Token token = d->token_array[x];
    if (consumes(token)) {
      ++i;
      continue;
    }
    int32_t mask = set->members[i].context_mask;
    std::memmove(set->members + i, set->members + i + 1,
                 static_cast<size_t>(set->member_count - i - 1) * sizeof(Position));
    --set->member_count;
    // An anchor reached again under a mask it was already expanded with adds nothing new; under
    // another mask it leads along another path and is expanded again. Masks are finite, so the
    // closure ends.
    if (!mark_expansion(x, mask)) continue;
    int32_t narrowed = mask & anchor_mask(token);
    Position spare;
    PositionSet followers = follow_set(d, x, &spare);
    for (int32_t k = 0; k < followers.member_count; ++k) {
      int32_t follower = followers.members[k].token_index;
      int32_t count_before = set->member_count;
      int32_t slot = insert_element(follower, narrowed, set, &inexact);
      if (slot < i && set->member_count > count_before) {
        if (consumes(d->token_array[follower])) {
          ++i;  // the scanned front grew by one consuming element
        } else {
          i = slot;
        }
      }
    }
  }
  if (inexact) d->accel->masks_merged = 1;
}

void start_token_marks(TokenMarks* marks, int32_t token_count) {
  if (marks->token_capacity < token_count) {
    size_t n = static_cast<size_t>(token_count);
    marks->generation_of =
        static_cast<uint32_t*>(checked_resize(marks->generation_of, n * sizeof(uint32_t)));
    marks->slot_of = static_cast<int32_t*>(checked_resize(marks->slot_of, n * sizeof(int32_t)));
    std::memset(marks->generation_of + marks->token_capacity, 0,
                (n - static_cast<size_t>(marks->token_capacity)) * sizeof(uint32_t));
    marks->token_capacity = token_count;
  }
  if (++marks->generation == 0) {
    std::memset(marks->generation_of, 0,
                static_cast<size_t>(marks->token_capacity) * sizeof(uint32_t));
    marks->generation = 1;
  }
}

void release_token_marks(TokenMarks* marks) {
  std::free(marks->generation_of);
  std::free(marks->slot_of);
  *marks = TokenMarks{};
}

void release_closure_storage() {
  release_token_marks(&marks.tokens);
  std::free(marks.expanded);
  marks = ClosureMarks{};
}

}  // namespace dorv
