// Transition rows, built lazily: one state's 256 successors are computed by grouping its positions
// by the bytes they consume, so that each successor set is formed and looked up once per group of
// bytes rather than once per byte. Rows of states that can accept and of those that cannot live
// in separate tables, and all rows are discarded together once the cache is full. A computed
// row is also remembered in compact form for the state's life, so a pattern whose scan visits
// more states than the cache holds rebuilds discarded rows by a fill, not by a new computation.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dfa/dfa_internal.h"

namespace dorv {

CharSet letter_set = {};
CharSet newline_set = {};
int32_t context_sets_ready = 0;

namespace {

constexpr int32_t NEWLINE = 10;

// A growable array of positions for a group's members.
struct PositionBuffer {
  Position* members = nullptr;
  int32_t member_count = 0;
  int32_t capacity = 0;
};

void reserve(PositionBuffer* buffer, int32_t count) {
  if (buffer->capacity >= count) return;
  int32_t capacity = buffer->capacity == 0 ? 4 : buffer->capacity;
  while (capacity < count) capacity = capacity > INT32_MAX / 2 ? count : capacity * 2;
  buffer->members = static_cast<Position*>(
      checked_resize(buffer->members, static_cast<size_t>(capacity) * sizeof(Position)));
  buffer->capacity = capacity;
}

// Working storage of compute_transitions, kept between calls so that building a row allocates
// nothing once the buffers have grown to the pattern's needs. Labels are disjoint non-empty byte
// sets, so there are never more than 256 groups.
struct RowWork {
  CharSet labels[256];
  PositionBuffer groups[256];
  int32_t group_count = 0;
  PositionBuffer successors[2];  // the successor set, built by alternate merges
  PositionBuffer expanded;       // a compact state's whole set
  PositionBuffer extra;          // a successor set less the initial state's positions
  // For groups of many positions the successor set is gathered instead: a marked token is in
  // it, at its slot.
  TokenMarks gathered;
};

RowWork work;

bool charset_empty(const CharSet& set) {
  for (uint32_t word : set.words) {
    if (word != 0) return false;
  }
  return true;
}

bool charset_intersects(const CharSet& a, const CharSet& b) {
  for (int i = 0; i < 8; ++i) {
    if (a.words[i] & b.words[i]) return true;
  }
  return false;
}

void fill_context_sets() {
  charset_clear(&letter_set);
  charset_clear(&newline_set);
  for (unsigned c = 0; c < 128; ++c) {
    if (class_alnum(c)) charset_add(c, &letter_set);
  }
  charset_add(NEWLINE, &newline_set);
  context_sets_ready = 1;
}

// What the mask allows of the next byte, given the state's previous-byte context.
struct NextAllowed {
  bool newline, non_newline, letter, non_letter;
};

NextAllowed next_allowed(int32_t mask, int after_newline, int after_letter) {
  return NextAllowed{
      (mask & (after_newline ? 0x80 : 0x20)) != 0,
      (mask & (after_newline ? 0x40 : 0x10)) != 0,
      (mask & (after_letter ? 0x08 : 0x02)) != 0,
      (mask & (after_letter ? 0x04 : 0x01)) != 0,
  };
}

// The bytes a position with this mask may consume out of candidates, in the state's context.
void narrow(CharSet* candidates, int32_t mask, int after_newline, int after_letter) {
  NextAllowed allowed = next_allowed(mask, after_newline, after_letter);
  for (int w = 0; w < 8; ++w) {
    uint32_t word = candidates->words[w];
    if (!allowed.newline) word &= ~newline_set.words[w];
    if (!allowed.non_newline) word &= newline_set.words[w];
    if (!allowed.letter) word &= ~letter_set.words[w];
    if (!allowed.non_letter) word &= letter_set.words[w];
    candidates->words[w] = word;
  }
}

void append(PositionBuffer* buffer, Position position) {
  reserve(buffer, buffer->member_count + 1);
  buffer->members[buffer->member_count++] = position;
}

// Splits the state's consuming positions into groups with pairwise disjoint byte labels: every
// byte of a label is consumed by exactly the group's positions.
void group_positions(Dfa* d, const PositionSet& positions, const DfaState& state) {
  work.group_count = 0;
  for (int32_t k = 0; k < positions.member_count; ++k) {
    Position position = positions.members[k];
    Token token = d->token_array[position.token_index];
    CharSet remaining;
    bool is_byte = token >= 0 && token < 256;
    if (is_byte) {
      charset_clear(&remaining);
      charset_add(static_cast<unsigned>(token), &remaining);
    } else if (token >= TOK_CHARSET_BASE) {
      remaining = d->charsets[token - TOK_CHARSET_BASE];
    } else {
      continue;  // an end marker or a back-reference consumes nothing
    }
    if (position.context_mask != MASK_ANY) {
      narrow(&remaining, position.context_mask, state.after_newline, state.after_letter);
      if (charset_empty(remaining)) continue;
    }
    bool placed = false;
    for (int32_t j = 0; j < work.group_count; ++j) {
      CharSet& label = work.labels[j];
      if (is_byte && !charset_has(static_cast<unsigned>(token), &label)) continue;
      CharSet common;
      CharSet leftover;
      for (int w = 0; w < 8; ++w) {
        common.words[w] = label.words[w] & remaining.words[w];
        leftover.words[w] = label.words[w] & ~remaining.words[w];
      }
      if (charset_empty(common)) continue;
      for (int w = 0; w < 8; ++w) remaining.words[w] &= ~label.words[w];
      if (!charset_empty(leftover)) {
        int32_t g = work.group_count++;
        work.labels[g] = leftover;
        reserve(&work.groups[g], work.groups[j].member_count);
        std::memcpy(work.groups[g].members, work.groups[j].members,
                    static_cast<size_t>(work.groups[j].member_count) * sizeof(Position));
        work.groups[g].member_count = work.groups[j].member_count;
        label = common;
      }
      append(&work.groups[j], position);
      if (charset_empty(remaining)) {
        placed = true;
        break;
      }
    }
    if (!placed) {
      int32_t g = work.group_count++;
      work.labels[g] = remaining;
      work.groups[g].member_count = 0;
      append(&work.groups[g], position);
    }
  }
}

// Unites more into the successor set, which lives in work.successors[*current].
void unite(Dfa* d, int* current, const PositionSet* more) {
  if (more->member_count == 0) return;
  PositionBuffer& from = work.successors[*current];
  PositionBuffer& to = work.successors[1 - *current];
  reserve(&to, from.member_count + more->member_count);
  PositionSet source{from.members, from.member_count};
  PositionSet result{to.members, 0};
  if (position_set_merge(&source, more, &result)) d->accel->masks_merged = 1;
  to.member_count = result.member_count;
  *current = 1 - *current;
}

// Adds the positions to the gathered set in work.successors[0], combining the masks of a
// position met again in the order met, exactly as successive merges would.
void gather(Dfa* d, const PositionSet* more) {
  PositionBuffer& out = work.successors[0];
  int inexact = 0;
  for (int32_t k = 0; k < more->member_count; ++k) {
    Position position = more->members[k];
    int32_t index = position.token_index;
    if (work.gathered.generation_of[index] == work.gathered.generation) {
      Position& there = out.members[work.gathered.slot_of[index]];
      there.context_mask = combine_masks(there.context_mask, position.context_mask, &inexact);
    } else {
      work.gathered.generation_of[index] = work.gathered.generation;
      work.gathered.slot_of[index] = out.member_count;
      append(&out, position);
    }
  }
  if (inexact) d->accel->masks_merged = 1;
}

// The successor set of a group: the follow sets of its positions, then with search_anywhere the
// initial state's positions. Returns the buffer that holds it.
const PositionBuffer& form_successors(Dfa* d, const PositionBuffer& group,
                                      const PositionSet* initial) {
  work.successors[0].member_count = 0;
  if (group.member_count <= MERGE_GROUP_LIMIT) {
    int current = 0;
    for (int32_t k = 0; k < group.member_count; ++k) {
      Position spare;
      PositionSet follow = follow_set(d, group.members[k].token_index, &spare);
      unite(d, &current, &follow);
    }
    if (d->search_anywhere) unite(d, &current, initial);
    return work.successors[current];
  }
  start_token_marks(&work.gathered, d->token_count);
  for (int32_t k = 0; k < group.member_count; ++k) {
    Position spare;
    PositionSet follow = follow_set(d, group.members[k].token_index, &spare);
    gather(d, &follow);
  }
  PositionBuffer& out = work.successors[0];
  std::sort(out.members, out.members + out.member_count, [](const Position& a, const Position& b) {
    return static_cast<uint32_t>(a.token_index) > static_cast<uint32_t>(b.token_index);
  });
  // The initial state's positions, the same for every group, are merged in rather than sorted
  // again each time.
  int current = 0;
  if (d->search_anywhere) unite(d, &current, initial);
  return work.successors[current];
}

bool any_depends_on_previous_newline(const PositionSet& set) {
  for (int32_t k = 0; k < set.member_count; ++k) {
    if (mask_depends_on_previous_newline(set.members[k].context_mask)) return true;
  }
  return false;
}

bool any_depends_on_previous_letter(const PositionSet& set) {
  for (int32_t k = 0; k < set.member_count; ++k) {
    if (mask_depends_on_previous_letter(set.members[k].context_mask)) return true;
  }
  return false;
}

// Successors of a set on a newline, on a letter and on any other byte; each differs from the
// plain one only when some mask in the set asks about that previous byte.
struct Successors {
  int32_t plain, after_newline, after_letter;
};

// Compact states. With search_anywhere every successor set holds the initial state's positions,
// so a pattern with many first positions (a long word list) would spend nearly all of each
// state's storage on copies of them. A compact state keeps only what its set adds to the initial
// one: the positions the initial state lacks, and those whose mask is wider there (a set's mask
// is the OR of the masks it was reached with, so it contains the initial one). Uniting that with
// the initial positions gives the set back, so states stay distinct. State 0 keeps its whole
// set. The accept constraint and back-reference flag of a state come from its end markers and
// back-references, so an initial state holding one of those keeps every state whole.
bool compact_states_fit(const Dfa* d) {
  if (!d->search_anywhere) return false;
  const PositionSet& initial = d->state_table[0].positions;
  for (int32_t k = 0; k < initial.member_count; ++k) {
    Token token = d->token_array[initial.members[k].token_index];
    if (token < 0 || token == TOK_BACKREF) return false;
  }
  return true;
}

// The whole set of state s.
PositionSet whole_set(const Dfa* d, int32_t s) {
  const PositionSet& own = d->state_table[s].positions;
  if (d->accel->compact_states <= 0 || s == 0) return own;
  const PositionSet& initial = d->state_table[0].positions;
  reserve(&work.expanded, own.member_count + initial.member_count);
  PositionSet whole{work.expanded.members, 0};
  // Where both hold an index the compact mask contains the initial one, so the merge's OR keeps
  // it unchanged and is never inexact.
  position_set_merge(&own, &initial, &whole);
  return whole;
}

// What a successor set (which holds the initial positions) keeps as a compact state.
PositionSet compact_key(const PositionSet* set, const PositionSet& initial) {
  reserve(&work.extra, set->member_count);
  PositionSet key{work.extra.members, 0};
  int32_t j = 0;
  for (int32_t i = 0; i < set->member_count; ++i) {
    Position position = set->members[i];
    auto index = static_cast<uint32_t>(position.token_index);
    while (j<initial.member_count&& static_cast<uint32_t>(initial.members[j].token_index)> index) {
      ++j;
    }
    bool in_initial = j < initial.member_count &&
                      initial.members[j].token_index == position.token_index &&
                      initial.members[j].context_mask == position.context_mask;
    if (!in_initial) key.members[key.member_count++] = position;
  }
  return key;
}

Successors successors_of(Dfa* d, const PositionSet* set, bool wants_newline, bool wants_letter) {
  PositionSet key;
  if (d->accel->compact_states > 0) {
    key = compact_key(set, d->state_table[0].positions);
    set = &key;
  }
  Successors next;
  next.plain = find_or_add_state(d, set, 0, 0);
  next.after_newline = wants_newline ? find_or_add_state(d, set, 1, 0) : next.plain;
  next.after_letter = wants_letter ? find_or_add_state(d, set, 0, 1) : next.plain;
  return next;
}

// Splits every class of bytes into its members inside and outside the set.
void split_classes(uint8_t* byte_class, int32_t* class_count, const CharSet& set) {
  int32_t renamed[2][256];
  for (auto& side : renamed) std::fill(side, side + *class_count, -1);
  int32_t count = 0;
  for (unsigned c = 0; c < 256; ++c) {
    int32_t& name = renamed[charset_has(c, &set) != 0][byte_class[c]];
    if (name < 0) name = count++;
    byte_class[c] = static_cast<uint8_t>(name);
  }
  *class_count = count;
}

// Partitions the bytes into classes that every token of the pattern and the context tests treat
// alike: the bytes of one class have the same successor in every row. The newline is a class of
// its own, so a null class entry is all it takes for the scan to stop at a newline.
void find_byte_classes(Dfa* d) {
  DfaAccelerators* accel = d->accel;
  if (!context_sets_ready) fill_context_sets();
  std::memset(accel->byte_class, 0, sizeof accel->byte_class);
  accel->class_count = 1;
  CharSet bytes_named;
  charset_clear(&bytes_named);
  for (int32_t i = 0; i < d->token_count; ++i) {
    Token token = d->token_array[i];
    if (token >= 0 && token < 256) charset_add(static_cast<unsigned>(token), &bytes_named);
  }
  split_classes(accel->byte_class, &accel->class_count, newline_set);
  split_classes(accel->byte_class, &accel->class_count, letter_set);
  for (int32_t k = 0; k < d->charset_count; ++k) {
    split_classes(accel->byte_class, &accel->class_count, d->charsets[k]);
  }
  for (unsigned w = 0; w < 8; ++w) {
    for (uint32_t bits = bytes_named.words[w]; bits != 0; bits &= bits - 1) {
      CharSet one;
      charset_clear(&one);
      charset_add(w * 32 + static_cast<unsigned>(__builtin_ctz(bits)), &one);
      split_classes(accel->byte_class, &accel->class_count, one);
    }
  }
  accel->link_stride_shift = 0;
  while ((int32_t{1} << accel->link_stride_shift) < accel->class_count) ++accel->link_stride_shift;
}

void grow_tables(Dfa* d, int32_t needed) {
  DfaAccelerators* accel = d->accel;
  int32_t old_capacity = d->row_capacity;
  int32_t capacity = old_capacity;
  while (capacity <= needed) {
    if (capacity > INT32_MAX / 2) report_automaton_error("Memory exhausted");
    capacity *= 2;
  }
  size_t n = static_cast<size_t>(capacity);
  accel->row_table_base =
      static_cast<int32_t**>(checked_resize(accel->row_table_base, (n + 1) * sizeof(int32_t*)));
  d->transition_rows = accel->row_table_base + 1;
  d->accepting_rows =
      static_cast<int32_t**>(checked_resize(d->accepting_rows, n * sizeof(int32_t*)));
  d->accept_contexts =
      static_cast<int32_t*>(checked_resize(d->accept_contexts, n * sizeof(int32_t)));
  d->newline_targets =
      static_cast<int32_t*>(checked_resize(d->newline_targets, n * sizeof(int32_t)));
  accel->state_links =
      static_cast<ClassLink**>(checked_resize(accel->state_links, n * sizeof(ClassLink*)));
  accel->state_skips =
      static_cast<StateSkip**>(checked_resize(accel->state_skips, n * sizeof(StateSkip*)));
  for (int32_t i = old_capacity; i < capacity; ++i) {
    d->transition_rows[i] = nullptr;
    d->accepting_rows[i] = nullptr;
    accel->state_links[i] = nullptr;
    accel->state_skips[i] = nullptr;
  }
  d->row_capacity = capacity;
}

// What one slot of the row cache holds: the row, its links and its owner.
size_t row_slot_bytes(const Dfa* d) {
  return (256 + 1) * sizeof(int32_t) +
         (size_t{1} << d->accel->link_stride_shift) * sizeof(ClassLink);
}

// Storage for row_cache_limit slots; only the slots rows take are ever touched.
void allocate_pool(Dfa* d) {
  DfaAccelerators* accel = d->accel;
  auto slots = static_cast<size_t>(accel->row_cache_limit);
  accel->class_links = static_cast<ClassLink*>(
      checked_alloc((slots << accel->link_stride_shift) * sizeof(ClassLink)));
  accel->row_pool = static_cast<int32_t*>(checked_alloc(slots * 256 * sizeof(int32_t)));
  accel->pool_owners = static_cast<int32_t*>(checked_alloc(slots * sizeof(int32_t)));
  accel->skip_pool = static_cast<StateSkip*>(checked_alloc(slots * sizeof(StateSkip)));
}

// Rows live in the pool, one slot per row built since the flush, and each slot names the state
// whose row it holds; discarding them all is forgetting them, in time for the rows and not for
// the states. A cache that filled up may double, up to its ceiling: once nothing refers to the
// pool it can be replaced by a larger one.
void flush_rows(Dfa* d) {
  DfaAccelerators* accel = d->accel;
  for (int32_t k = 0; k < accel->pool_slots_used; ++k) {
    int32_t s = accel->pool_owners[k];
    d->transition_rows[s] = nullptr;
    d->accepting_rows[s] = nullptr;
    accel->state_links[s] = nullptr;
    accel->state_skips[s] = nullptr;
  }
  accel->paused_skips = 0;
  bool full = accel->pool_slots_used >= accel->row_cache_limit;
  accel->pool_slots_used = 0;
  d->rows_built = 0;
  ++accel->flush_count;
  if (full && accel->row_cache_limit < accel->row_cache_ceiling) {
    std::free(accel->class_links);
    std::free(accel->row_pool);
    std::free(accel->pool_owners);
    std::free(accel->skip_pool);
    accel->row_cache_limit = accel->row_cache_limit > accel->row_cache_ceiling / 2
                                 ? accel->row_cache_ceiling
                                 : accel->row_cache_limit * 2;
    allocate_pool(d);
  }
}

// The classes of next byte (the bits of byte_context_class) before which the state accepts.
int32_t accept_contexts_of(const DfaState& state) {
  NextAllowed allowed =
      next_allowed(state.accept_constraint, state.after_newline, state.after_letter);
  int32_t contexts = 0;
  if (allowed.newline && allowed.non_letter) contexts |= 4;
  if (allowed.non_newline && allowed.letter) contexts |= 2;
  if (allowed.non_newline && allowed.non_letter) contexts |= 1;
  return contexts;
}

// Keeps the row just computed for state s as its memo, unless the budget is spent. Returns the
// row's highest entry.
int32_t remember_row(Dfa* d, int32_t s, const int32_t* row) {
  DfaAccelerators* accel = d->accel;
  int32_t targets[256];
  RowMemo memo{};
  memo.highest = row[0];
  memo.accept_contexts = accept_contexts_of(d->state_table[s]);
  for (int c = 0; c < 256; ++c) {
    int32_t k = c > 0 && row[c] == row[c - 1] ? memo.target_of[c - 1] : 0;
    while (k < memo.target_count && targets[k] != row[c]) ++k;
    if (k == memo.target_count) targets[memo.target_count++] = row[c];
    memo.target_of[c] = static_cast<uint8_t>(k);
    memo.highest = std::max(memo.highest, row[c]);
  }
  size_t bytes = sizeof(RowMemo) + static_cast<size_t>(memo.target_count) * sizeof(int32_t);
  // Past the budget a row is computed afresh each time; the scan soon discards the states.
  if (accel->state_bytes + accel->row_memo_bytes + bytes > automaton_memory_budget(d))
    return memo.highest;
  if (s >= accel->row_memo_capacity) {
    int32_t old_capacity = accel->row_memo_capacity;
    int32_t capacity = std::max(d->state_capacity, s + 1);
    accel->row_memos = static_cast<RowMemo**>(
        checked_resize(accel->row_memos, static_cast<size_t>(capacity) * sizeof(RowMemo*)));
    for (int32_t i = old_capacity; i < capacity; ++i) accel->row_memos[i] = nullptr;
    accel->row_memo_capacity = capacity;
  }
  auto* kept = static_cast<RowMemo*>(checked_alloc(bytes));
  *kept = memo;
  std::memcpy(kept + 1, targets, static_cast<size_t>(memo.target_count) * sizeof(int32_t));
  accel->row_memos[s] = kept;
  accel->row_memo_bytes += bytes;
  return memo.highest;
}

// Fills the row of state s, from its memo when there is one, and returns its highest entry.
int32_t fill_row(int32_t s, Dfa* d, int32_t* row) {
  const RowMemo* memo = s < d->accel->row_memo_capacity ? d->accel->row_memos[s] : nullptr;
  if (memo == nullptr) {
    compute_transitions(s, d, row);
    return remember_row(d, s, row);
  }
  const int32_t* targets = memo_targets(memo);
  for (int c = 0; c < 256; ++c) row[c] = targets[memo->target_of[c]];
  return memo->highest;
}

// Sets the links of state s, when it has links, for the bytes that keep it in place: to its own
// (it steps over them) or null (it skips them).
void set_self_links(Dfa* d, int32_t s, ClassLink* to) {
  DfaAccelerators* accel = d->accel;
  ClassLink* links = accel->state_links[s];
  if (links == nullptr) return;
  const int32_t* row =
      d->transition_rows[s] != nullptr ? d->transition_rows[s] : d->accepting_rows[s];
  for (int c = 0; c < 256; ++c) {
    if (row[c] == s) links[accel->byte_class[c]].next = to;
  }
}

// Gives state s, whose row was just stored in the slot, a skip when the row sends enough bytes
// back to s: its stops are the bytes that leave s (the newline always does) and, when s may
// accept, those before which it does. Returns whether s skips.
bool start_skipping(Dfa* d, int32_t s, int32_t slot, const int32_t* row) {
  DfaAccelerators* accel = d->accel;
  if (accel->skip_states < 0) return false;
  const int32_t contexts = d->accept_contexts[s];
  CharSet stops;
  charset_clear(&stops);
  int32_t looping = 0;
  for (unsigned c = 0; c < 256; ++c) {
    const int32_t context = c == NEWLINE ? 4 : charset_has(c, &letter_set) != 0 ? 2 : 1;
    if (row[c] != s || (contexts & context) != 0) {
      charset_add(c, &stops);
    } else {
      ++looping;
    }
  }
  if (looping < SKIP_MIN_LOOPING_BYTES) return false;
  StateSkip* k = &accel->skip_pool[slot];
  prepare_skip(k, stops, accel->skip_level);
  accel->state_skips[s] = k;
  return true;
}

}  // namespace

void compute_transitions(int32_t s, Dfa* d, int32_t* row) {
  if (!context_sets_ready) fill_context_sets();
  // The state table moves whenever a state is added; the sets' own storage never does.
  const DfaState state = d->state_table[s];
  const PositionSet initial = d->state_table[0].positions;

  group_positions(d, whole_set(d, s), state);

  if (d->search_anywhere) {
    Successors restart = successors_of(d, &initial, any_depends_on_previous_newline(initial),
                                       any_depends_on_previous_letter(initial));
    for (int c = 0; c < 256; ++c) row[c] = restart.plain;
    for (unsigned w = 0; w < 8; ++w) {
      for (uint32_t bits = letter_set.words[w]; bits != 0; bits &= bits - 1) {
        row[w * 32 + static_cast<unsigned>(__builtin_ctz(bits))] = restart.after_letter;
      }
    }
    row[NEWLINE] = restart.after_newline;
  } else {
    for (int c = 0; c < 256; ++c) row[c] = -1;
  }

  for (int32_t g = 0; g < work.group_count; ++g) {
    const PositionBuffer& successors = form_successors(d, work.groups[g], &initial);
    PositionSet next{successors.members, successors.member_count};
    const CharSet& label = work.labels[g];
    bool wants_newline = charset_has(NEWLINE, &label) != 0 && any_depends_on_previous_newline(next);
    bool wants_letter =
        charset_intersects(label, letter_set) && any_depends_on_previous_letter(next);
    Successors target = successors_of(d, &next, wants_newline, wants_letter);
    for (unsigned w = 0; w < 8; ++w) {
      for (uint32_t bits = label.words[w]; bits != 0; bits &= bits - 1) {
        unsigned c = w * 32 + static_cast<unsigned>(__builtin_ctz(bits));
        row[c] = c == NEWLINE                       ? target.after_newline
                 : charset_has(c, &letter_set) != 0 ? target.after_letter
                                                    : target.plain;
      }
    }
  }
}

void build_row(int32_t s, Dfa* d) {
  DfaAccelerators* accel = d->accel;
  if (d->rows_built >= accel->row_cache_limit || accel->pool_slots_used >= accel->row_cache_limit) {
    flush_rows(d);
  }
  ++d->rows_built;
  int32_t slot = accel->pool_slots_used++;
  accel->pool_owners[slot] = s;
  int32_t* row = accel->row_pool + static_cast<size_t>(slot) * 256;

  int32_t highest = fill_row(s, d, row);
  if (highest >= d->row_capacity) grow_tables(d, highest);

  const DfaState& state = d->state_table[s];
  d->accept_contexts[s] = accept_contexts_of(state);

  d->newline_targets[s] = row[NEWLINE];
  row[NEWLINE] = -1;
  if (state.accept_constraint != 0) {
    d->accepting_rows[s] = row;
    // A state that may accept before other bytes than the newline is stepped outside the links,
    // with the test before every byte. One that accepts only before a newline is decided where
    // the links stop anyway (every newline stops them), so it steps by links too.
    if ((d->accept_contexts[s] & ~4) != 0) {
      start_skipping(d, s, slot, row);
      return;
    }
  } else {
    d->transition_rows[s] = row;
  }
  ClassLink* links = accel->class_links + (static_cast<size_t>(slot) << accel->link_stride_shift);
  accel->state_links[s] = links;
  // Links to the successors whose rows exist now; the scan sets the others when it first passes
  // that way after the successor's row is built. The newline's class is its own, and its entry
  // stays null. Every byte of a class has the same successor, so any one of them stands for it.
  for (int c = 0; c < 256; ++c) {
    int32_t target = row[c];
    links[accel->byte_class[c]].next = target >= 0 ? accel->state_links[target] : nullptr;
  }
  if (start_skipping(d, s, slot, row)) set_self_links(d, s, nullptr);
}

void pause_skipping(Dfa* d, int32_t s) {
  DfaAccelerators* accel = d->accel;
  accel->state_skips[s]->paused = 1;
  if (accel->paused_skips++ == 0) accel->skips_resume_in = SKIP_RESUME_BYTES;
  set_self_links(d, s, accel->state_links[s]);
}

void resume_skipping(Dfa* d) {
  DfaAccelerators* accel = d->accel;
  for (int32_t slot = 0; slot < accel->pool_slots_used; ++slot) {
    int32_t s = accel->pool_owners[slot];
    StateSkip* k = accel->state_skips[s];
    if (k != &accel->skip_pool[slot] || k->paused == 0) continue;
    k->paused = 0;
    k->skips = 0;
    k->skipped = 0;
    set_self_links(d, s, nullptr);
  }
  accel->paused_skips = 0;
}

int32_t discard_states(Dfa* d, int32_t keep) {
  DfaAccelerators* accel = d->accel;
  flush_rows(d);
  for (int32_t i = 0; i < accel->row_memo_capacity; ++i) {
    std::free(accel->row_memos[i]);
    accel->row_memos[i] = nullptr;
  }
  accel->row_memo_bytes = 0;
  const DfaState kept = d->state_table[keep];
  for (int32_t i = 1; i < d->state_count; ++i) {
    if (i != keep) std::free(d->state_table[i].positions.members);
  }
  d->state_count = 1;
  accel->state_bytes = state_storage(d->state_table[0]);
  if (keep != 0) {
    d->state_table[1] = kept;
    d->state_count = 2;
    accel->state_bytes += state_storage(kept);
  }
  reindex_states(d);
  accel->scanned_since_reset = 0;
  return d->state_count - 1;
}

void start_tables(Dfa* d) {
  DfaAccelerators* accel = d->accel;
  d->row_capacity = 1;
  d->rows_built = 0;
  accel->row_table_base = static_cast<int32_t**>(checked_alloc(2 * sizeof(int32_t*)));
  accel->row_table_base[0] = nullptr;
  accel->row_table_base[1] = nullptr;
  d->transition_rows = accel->row_table_base + 1;
  d->accepting_rows = static_cast<int32_t**>(checked_alloc(sizeof(int32_t*)));
  d->accepting_rows[0] = nullptr;
  d->accept_contexts = static_cast<int32_t*>(checked_alloc(sizeof(int32_t)));
  d->newline_targets = static_cast<int32_t*>(checked_alloc(sizeof(int32_t)));
  accel->state_links = static_cast<ClassLink**>(checked_alloc(sizeof(ClassLink*)));
  accel->state_links[0] = nullptr;
  accel->state_skips = static_cast<StateSkip**>(checked_alloc(sizeof(StateSkip*)));
  accel->state_skips[0] = nullptr;
  accel->skip_level = vector_level();
  find_byte_classes(d);
  if (accel->compact_states == 0) {
    accel->compact_states =
        d->state_table[0].positions.member_count >= COMPACT_STATES_FROM_INITIAL_SIZE ? 1 : -1;
  }
  if (accel->compact_states > 0 && !compact_states_fit(d)) accel->compact_states = -1;
  if (accel->row_cache_limit <= 0) {
    accel->row_cache_limit = ROW_CACHE_FIRST_LIMIT;
    accel->row_cache_ceiling = static_cast<int32_t>(ROW_CACHE_BYTES / row_slot_bytes(d));
  }
  allocate_pool(d);
  accel->pool_slots_used = 0;
  build_row(0, d);
}

void release_row_storage() {
  for (PositionBuffer& group : work.groups) {
    std::free(group.members);
    group = PositionBuffer{};
  }
  for (PositionBuffer* buffer :
       {&work.successors[0], &work.successors[1], &work.expanded, &work.extra}) {
    std::free(buffer->members);
    *buffer = PositionBuffer{};
  }
  work.group_count = 0;
  release_token_marks(&work.gathered);
}

}  // namespace dorv
