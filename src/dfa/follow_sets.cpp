// Follow-set analysis: one left-to-right walk over the postfix stream computes, for every pending
// subexpression, in which contexts it can match the empty string and its first and last
// positions, and from those the positions that may follow each position. The walk folds anchors
// into the context masks of the positions around them; the reference method instead keeps them as
// positions and then closes every follow set over them, which pushes their context requirements
// onto what follows them. Either way the analysis ends by creating the initial state.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "dfa/dfa_internal.h"

namespace dorv {

int32_t fold_anchors_in_walk = 1;

namespace {

template <typename T>
T* allocate_array(int32_t count) {
  size_t n = count > 0 ? static_cast<size_t>(count) : 1;
  return static_cast<T*>(checked_alloc(n * sizeof(T)));
}

// Working storage of one analysis. First and last positions live in two flat arrays filled from
// their far end: each pending operand owns one run in each, the newest operand's run in front.
// Since leaves arrive in stream order, every run is sorted descending and is a PositionSet as is.
// A last position is only ever given followers, so its element holds its position number in
// place of its token index (the numbers are in stream order too). The arrays and the working set
// grow as they fill, up to position_count elements, which they can never need more than.
struct Analysis {
  int32_t* nullable;
  int32_t* first_count;
  int32_t* last_count;
  int32_t* first_masks;  // per pending operand: the OR of the masks in its first run
  int32_t* last_masks;   // and in its last run
  Position* first;
  Position* last;
  int32_t first_size;
  int32_t last_size;
  int32_t first_front;  // start of the newest run in first
  int32_t last_front;   // start of the newest run in last
  int32_t working_capacity;
  int32_t position_count;
  int32_t depth;          // pending operands
  int32_t positions_met;  // leaves so far: the next leaf's position number
  PositionSet working;
};

// Makes room for one more element in front of the runs of a run array, moving them to the end of
// an array twice the size.
void room_in_front(const Analysis* a, Position** runs, int32_t* size, int32_t* front) {
  if (*front > 0) return;
  int32_t grown = static_cast<int32_t>(std::min<int64_t>(int64_t{2} * *size, a->position_count));
  auto* moved =
      static_cast<Position*>(checked_alloc(static_cast<size_t>(grown) * sizeof(Position)));
  std::memcpy(moved + (grown - *size), *runs, static_cast<size_t>(*size) * sizeof(Position));
  std::free(*runs);
  *runs = moved;
  *front = grown - *size;
  *size = grown;
}

// Gives the working set room for count elements.
void reserve_working(Analysis* a, int32_t count) {
  if (count <= a->working_capacity) return;
  a->working_capacity = static_cast<int32_t>(std::min<int64_t>(
      std::max<int64_t>(count, int64_t{2} * a->working_capacity), a->position_count));
  a->working.members = static_cast<Position*>(checked_resize(
      a->working.members, static_cast<size_t>(a->working_capacity) * sizeof(Position)));
}

// An arena block's capacity: the smallest power of two not below its count.
int32_t block_capacity(int32_t count) {
  return static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(count)));
}

// A block of capacity elements (a power of two): one given back before, or a fresh one at the
// arena's end. Returns its start.
int32_t take_block(FollowSets* f, int32_t capacity) {
  int32_t& free_block = f->free_blocks[std::countr_zero(static_cast<uint32_t>(capacity))];
  if (free_block >= 0) {
    int32_t start = free_block;
    free_block = f->arena[start].token_index;
    return start;
  }
  if (f->arena_used > INT32_MAX - capacity) report_automaton_error("Memory exhausted");
  int32_t end = f->arena_used + capacity;
  if (end > f->arena_capacity) {
    int64_t grown = std::max<int64_t>(int64_t{2} * f->arena_capacity, end);
    int32_t size = static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX));
    f->arena = static_cast<Position*>(
        checked_resize(f->arena, static_cast<size_t>(size) * sizeof(Position)));
    f->arena_capacity = size;
  }
  int32_t start = f->arena_used;
  f->arena_used = end;
  return start;
}

// Keeps the block at start, of the capacity its count implies, for the next take_block of that
// capacity.
void give_back_block(FollowSets* f, int32_t start, int32_t count) {
  int32_t& free_block =
      f->free_blocks[std::countr_zero(static_cast<uint32_t>(block_capacity(count)))];
  f->arena[start].token_index = free_block;
  free_block = start;
}

// The record of position p, given one if it has none; it then holds the set the entry held.
Position& record_of(FollowSets* f, int32_t p) {
  int32_t entry = f->entries[p];
  if (entry < -1) return f->records[-2 - entry];
  if (f->record_count == f->record_capacity) {
    f->record_capacity = f->record_capacity == 0 ? 16 : 2 * f->record_capacity;
    f->records = static_cast<Position*>(
        checked_resize(f->records, static_cast<size_t>(f->record_capacity) * sizeof(Position)));
  }
  int32_t r = f->record_count++;
  f->records[r] = entry == -1 ? Position{0, -1} : Position{entry, MASK_ANY};
  f->entries[p] = -2 - r;
  return f->records[r];
}

// Whether a token is a position: everything but the operators and the empty operand.
bool is_position(Token token) {
  return token != TOK_EMPTY && (token < TOK_OPTIONAL || token > TOK_ALT_TOP);
}

// Replaces the follow set of position number p by its union with the given positions (a run,
// sorted descending). During the walk follow sets are kept in ascending order, so that the common
// case, where every new follower comes later in the stream than all present ones, appends at the
// end instead of shifting the whole set; reverse_follow_sets restores the sets' order afterwards.
// Each follower's mask is narrowed by mask on the way, as the contexts between p and it require.
// (add_followers below takes the commonest case first.)
void unite_followers(Dfa* d, Analysis* a, int32_t p, const PositionSet* followers, int32_t mask) {
  Position spare;
  PositionSet follow = follow_set_of_number(d->follow_sets, p, &spare);
  int32_t n = follow.member_count;
  int32_t k = followers->member_count;
  if (k == 0) return;
  auto narrowed = [followers, mask](int32_t j) {
    Position element = followers->members[j];
    element.context_mask &= mask;
    return element;
  };
  if (n == 0 || static_cast<uint32_t>(followers->members[k - 1].token_index) >
                    static_cast<uint32_t>(follow.members[n - 1].token_index)) {
    if (n + k == 1) {
      Position only = narrowed(0);
      PositionSet one{&only, 1};
      store_numbered_set(d, p, &one);
      return;
    }
    Position* members = resize_follow_set(d, p, n + k);
    for (int32_t i = 0; i < k; ++i) members[n + i] = narrowed(k - 1 - i);
    return;
  }
  // The general case: merge two ascending sequences into the working set, then copy back.
  reserve_working(a, std::min(n + k, a->position_count));
  int inexact = 0;
  int32_t i = 0;
  int32_t j = k - 1;
  int32_t m = 0;
  Position* out = a->working.members;
  while (i < n && j >= 0) {
    uint32_t left = static_cast<uint32_t>(follow.members[i].token_index);
    uint32_t right = static_cast<uint32_t>(followers->members[j].token_index);
    if (left < right) {
      out[m++] = follow.members[i++];
    } else if (right < left) {
      out[m++] = narrowed(j--);
    } else {
      out[m++] = Position{
          follow.members[i].token_index,
          combine_masks(follow.members[i].context_mask, narrowed(j).context_mask, &inexact)};
      ++i;
      --j;
    }
  }
  while (i < n) out[m++] = follow.members[i++];
  while (j >= 0) out[m++] = narrowed(j--);
  if (inexact) d->accel->masks_merged = 1;
  PositionSet merged{out, m};
  store_numbered_set(d, p, &merged);
}

// unite_followers, with the commonest case done in line: the set is a block with room for the
// followers, which all come later in the stream, so they are appended and only its count changes.
// A long pattern with many followers per position spends most of its analysis here.
inline void add_followers(Dfa* d, Analysis* a, int32_t p, const PositionSet* followers,
                          int32_t mask) {
  FollowSets* f = d->follow_sets;
  int32_t entry = f->entries[p];
  int32_t k = followers->member_count;
  if (entry < -1 && k > 0) {
    Position& record = f->records[-2 - entry];
    int32_t n = -1 - record.context_mask;
    // A record of one follower holds it in place; only larger sets have an arena block.
    Position* members = n > 1 ? f->arena + record.token_index : nullptr;
    if (members != nullptr && block_capacity(n) >= n + k &&
        static_cast<uint32_t>(followers->members[k - 1].token_index) >
            static_cast<uint32_t>(members[n - 1].token_index)) {
      for (int32_t i = 0; i < k; ++i) {
        members[n + i] = Position{followers->members[k - 1 - i].token_index,
                                  followers->members[k - 1 - i].context_mask & mask};
      }
      record.context_mask = -1 - (n + k);
      return;
    }
  }
  unite_followers(d, a, p, followers, mask);
}

// Puts every follow set back into descending order once the walk is over.
void reverse_follow_sets(Dfa* d) {
  Position spare;
  for (int32_t j = 0; j < d->token_count; ++j) {
    PositionSet follow = follow_set(d, j, &spare);
    std::reverse(follow.members, follow.members + follow.member_count);
  }
}

// Every last position of the operand whose runs start at last_start gets the followers, narrowed
// by the last position's mask (MASK_ANY unless the walk folds anchors).
void link(Dfa* d, Analysis* a, int32_t last_start, int32_t last_n, const PositionSet* followers) {
  for (int32_t k = 0; k < last_n; ++k) {
    const Position& last = a->last[last_start + k];
    add_followers(d, a, last.token_index, followers, last.context_mask);
  }
}

// A position's own leaf: one pending operand whose first and last positions are just itself.
//
// A back-reference is no last position: a state holding one accepts in every context, so the scan
// never steps from it, and its followers are never read. Linking them would cost, for a run of n
// nullable back-references, n^2/2 followers in all.
void push_leaf(Dfa* d, Analysis* a, int32_t index) {
  int32_t top = a->depth++;
  const bool backref = d->token_array[index] == TOK_BACKREF;
  a->nullable[top] = backref ? MASK_ANY : 0;
  a->first_count[top] = 1;
  a->last_count[top] = backref ? 0 : 1;
  a->first_masks[top] = MASK_ANY;
  a->last_masks[top] = backref ? 0 : MASK_ANY;
  room_in_front(a, &a->first, &a->first_size, &a->first_front);
  a->first[--a->first_front] = Position{index, MASK_ANY};
  int32_t number = a->positions_met++;
  if (backref) return;
  room_in_front(a, &a->last, &a->last_size, &a->last_front);
  a->last[--a->last_front] = Position{number, MASK_ANY};
}

// An anchor folded into the walk: an operand with no positions that matches the empty string in
// the anchor's contexts. Its follow set stays empty.
void push_folded_anchor(const Dfa* d, Analysis* a, int32_t index) {
  int32_t top = a->depth++;
  ++a->positions_met;
  a->nullable[top] = anchor_mask(d->token_array[index]);
  a->first_count[top] = 0;
  a->last_count[top] = 0;
  a->first_masks[top] = 0;
  a->last_masks[top] = 0;
}

// Beside a nullable mask, above its 8 bits: the mask is the OR of masks that allow, together,
// more contexts than either does, so positions narrowed by it may be taken in contexts that no
// way to them allows, and the engine must then confirm every match (masks_merged).
constexpr int32_t NULLABLE_INEXACT = 0x100;

// Narrows every mask of a run by the nullable mask of the operand the run's positions are reached
// across. *run_masks, the OR of the run's masks, tells when that would change nothing, as when
// the run was narrowed by the same anchor a level further in.
void narrow_run(Dfa* d, Position* run, int32_t count, int32_t nullable, int32_t* run_masks) {
  if (count == 0) return;
  if (nullable & NULLABLE_INEXACT) d->accel->masks_merged = 1;
  int32_t mask = nullable & MASK_ANY;
  if ((*run_masks & mask) == *run_masks) return;
  for (int32_t k = 0; k < count; ++k) run[k].context_mask &= mask;
  *run_masks &= mask;
}

// The nullable mask of a concatenation and of an alternation of two operands.
int32_t nullable_of_both(int32_t x, int32_t y) {
  if (x == 0 || y == 0) return 0;
  return (x & y & MASK_ANY) | ((x | y) & NULLABLE_INEXACT);
}

int32_t nullable_of_either(int32_t x, int32_t y) {
  if (x == 0 || y == 0) return x | y;
  int inexact = 0;
  int32_t mask = combine_masks(x & MASK_ANY, y & MASK_ANY, &inexact);
  return mask | ((x | y) & NULLABLE_INEXACT) | (inexact ? NULLABLE_INEXACT : 0);
}

bool is_anchor(Token token) {
  return token >= TOK_LINE_START && token <= TOK_NOT_WORD_EDGE;
}

// The walk proper. nullable holds, per pending operand, the contexts in which it matches the
// empty string (0: it never does; MASK_ANY: with no anchor in the way), perhaps marked inexact.
// Unless anchors are folded, they are positions like any other leaf and every nullable mask is 0 or
// MASK_ANY. Folded, an anchor is an empty match in its contexts, and the masks of the first and
// last positions carry the anchors between them and their operand's edge: a follower's mask ends up
// as the OR, over every way from a position to it, of the masks of the anchors passed, as the
// closure over anchors would make it.
void walk_stream(Dfa* d, Analysis* a, bool fold_anchors) {
  for (int32_t i = 0; i < d->token_count; ++i) {
    Token token = d->token_array[i];
    int32_t top = a->depth - 1;
    switch (token) {
      case TOK_EMPTY:
        a->nullable[a->depth] = MASK_ANY;
        a->first_count[a->depth] = 0;
        a->last_count[a->depth] = 0;
        a->first_masks[a->depth] = 0;
        a->last_masks[a->depth] = 0;
        ++a->depth;
        break;
      case TOK_OPTIONAL:
        a->nullable[top] = MASK_ANY;
        break;
      case TOK_STAR:
      case TOK_PLUS: {
        PositionSet first_of_x{a->first + a->first_front, a->first_count[top]};
        link(d, a, a->last_front, a->last_count[top], &first_of_x);
        if (token == TOK_STAR) a->nullable[top] = MASK_ANY;
        break;
      }
      case TOK_CONCAT: {
        int32_t x = top - 1;
        int32_t y = top;
        PositionSet first_of_y{a->first + a->first_front, a->first_count[y]};
        link(d, a, a->last_front + a->last_count[y], a->last_count[x], &first_of_y);
        if (a->nullable[x]) {
          narrow_run(d, a->first + a->first_front, a->first_count[y], a->nullable[x],
                     &a->first_masks[y]);
          a->first_count[x] += a->first_count[y];
          a->first_masks[x] |= a->first_masks[y];
        } else {
          a->first_front += a->first_count[y];
        }
        if (a->nullable[y]) {
          narrow_run(d, a->last + a->last_front + a->last_count[y], a->last_count[x],
                     a->nullable[y], &a->last_masks[x]);
          a->last_count[x] += a->last_count[y];
          a->last_masks[x] |= a->last_masks[y];
        } else {
          // y's run moves to end where x's ended and becomes the combined run.
          std::memmove(a->last + a->last_front + a->last_count[x], a->last + a->last_front,
                       static_cast<size_t>(a->last_count[y]) * sizeof(Position));
          a->last_front += a->last_count[x];
          a->last_count[x] = a->last_count[y];
          a->last_masks[x] = a->last_masks[y];
        }
        a->nullable[x] = nullable_of_both(a->nullable[x], a->nullable[y]);
        --a->depth;
        break;
      }
      case TOK_ALT:
      case TOK_ALT_TOP: {
        int32_t x = top - 1;
        int32_t y = top;
        a->first_count[x] += a->first_count[y];
        a->last_count[x] += a->last_count[y];
        a->first_masks[x] |= a->first_masks[y];
        a->last_masks[x] |= a->last_masks[y];
        a->nullable[x] = nullable_of_either(a->nullable[x], a->nullable[y]);
        --a->depth;
        break;
      }
      default:
        if (fold_anchors && is_anchor(token)) {
          push_folded_anchor(d, a, i);
        } else {
          push_leaf(d, a, i);
        }
        break;
    }
  }
}

// Whether the follow set of a token is kept closed: the tokens that consume a byte or end a
// pattern. Anchors keep their raw follow sets, which the closure reads.
bool consumes_or_ends(Token token) {
  return token < TOK_EMPTY || token == TOK_BACKREF || token >= TOK_CHARSET_BASE;
}

void close_follow_sets(Dfa* d, Analysis* a) {
  reserve_working(a, a->position_count);
  for (int32_t j = 0; j < d->token_count; ++j) {
    if (!consumes_or_ends(d->token_array[j])) continue;
    Position spare;
    PositionSet follow = follow_set(d, j, &spare);
    position_set_copy(&follow, &a->working);
    close_over_anchors(&a->working, d);
    store_follow_set(d, j, &a->working);
  }
}

void create_initial_state(Dfa* d, Analysis* a, bool anchors_folded) {
  PositionSet first_of_all{a->first + a->first_front, a->first_count[0]};
  reserve_working(a, anchors_folded ? first_of_all.member_count : a->position_count);
  position_set_copy(&first_of_all, &a->working);
  if (!anchors_folded) close_over_anchors(&a->working, d);
  int after_newline = 0;
  for (int32_t k = 0; k < a->working.member_count; ++k) {
    if (mask_depends_on_previous_newline(a->working.members[k].context_mask)) after_newline = 1;
  }
  d->state_capacity = 1;
  d->state_count = 0;
  d->state_table = allocate_array<DfaState>(1);
  d->state_lookup = nullptr;
  d->state_lookup_size = 0;
  find_or_add_state(d, &a->working, after_newline, 0);
}

}  // namespace

void start_follow_sets(Dfa* d) {
  release_follow_sets(d);
  auto* f = static_cast<FollowSets*>(checked_alloc(sizeof(FollowSets)));
  *f = FollowSets{};
  size_t words = static_cast<size_t>(d->token_count) / 64 + 1;
  f->position_bits = static_cast<uint64_t*>(checked_zeroed_alloc(words, sizeof(uint64_t)));
  f->positions_before = static_cast<int32_t*>(checked_alloc(words * sizeof(int32_t)));
  int32_t positions = 0;
  for (int32_t i = 0; i < d->token_count; ++i) {
    if ((i & 63) == 0) f->positions_before[i >> 6] = positions;
    if (is_position(d->token_array[i])) {
      f->position_bits[i >> 6] |= uint64_t{1} << (i & 63);
      ++positions;
    }
  }
  if ((d->token_count & 63) == 0) f->positions_before[d->token_count >> 6] = positions;
  for (int32_t& free_block : f->free_blocks) free_block = -1;
  f->entries = allocate_array<int32_t>(positions);
  for (int32_t p = 0; p < positions; ++p) f->entries[p] = -1;
  d->follow_sets = f;
}

Position* resize_follow_set(Dfa* d, int32_t p, int32_t count) {
  FollowSets* f = d->follow_sets;
  Position& record = record_of(f, p);
  int32_t old_count = record.context_mask >= 0 ? 1 : -1 - record.context_mask;
  if (count == 1) {
    if (old_count > 1) {
      int32_t start = record.token_index;
      record = f->arena[start];
      give_back_block(f, start, old_count);
    }
    return &record;
  }
  int32_t start = record.token_index;
  if (old_count <= 1 || block_capacity(old_count) < count) {
    int32_t fresh = take_block(f, block_capacity(count));
    if (old_count == 1) {
      f->arena[fresh] = record;
    } else if (old_count > 1) {
      std::memcpy(f->arena + fresh, f->arena + start,
                  static_cast<size_t>(std::min(old_count, count)) * sizeof(Position));
      give_back_block(f, start, old_count);
    }
    start = fresh;
  }
  record = Position{start, -1 - count};
  return f->arena + start;
}

void store_follow_set(Dfa* d, int32_t i, const PositionSet* set) {
  store_numbered_set(d, position_number(d->follow_sets, i), set);
}

void store_numbered_set(Dfa* d, int32_t p, const PositionSet* set) {
  FollowSets* f = d->follow_sets;
  int32_t& entry = f->entries[p];
  if (entry < -1) {
    if (set->member_count == 0) {
      Position& record = f->records[-2 - entry];
      if (record.context_mask < -2)
        give_back_block(f, record.token_index, -1 - record.context_mask);
      record = Position{0, -1};
      return;
    }
  } else if (set->member_count == 0) {
    entry = -1;
    return;
  } else if (set->member_count == 1 && set->members[0].context_mask == MASK_ANY) {
    entry = set->members[0].token_index;
    return;
  }
  // The elements the resize keeps are overwritten at once; copying them costs no more than this.
  Position* members = resize_follow_set(d, p, set->member_count);
  std::memcpy(members, set->members, static_cast<size_t>(set->member_count) * sizeof(Position));
}

void release_follow_sets(Dfa* d) {
  FollowSets* f = d->follow_sets;
  if (f == nullptr) return;
  std::free(f->entries);
  std::free(f->records);
  std::free(f->position_bits);
  std::free(f->positions_before);
  std::free(f->arena);
  std::free(f);
  d->follow_sets = nullptr;
}

void analyse_positions(Dfa* d, int search_anywhere) {
  d->search_anywhere = search_anywhere;
  Analysis a{};
  a.nullable = allocate_array<int32_t>(d->stack_depth);
  a.first_count = allocate_array<int32_t>(d->stack_depth);
  a.last_count = allocate_array<int32_t>(d->stack_depth);
  a.first_masks = allocate_array<int32_t>(d->stack_depth);
  a.last_masks = allocate_array<int32_t>(d->stack_depth);
  a.position_count = std::max(d->position_count, 1);
  a.first_size = std::min(a.position_count, FIRST_RUN_ARRAY_SIZE);
  a.last_size = a.first_size;
  a.first = allocate_array<Position>(a.first_size);
  a.last = allocate_array<Position>(a.last_size);
  a.first_front = a.first_size;
  a.last_front = a.last_size;
  a.working_capacity = a.first_size;
  a.working = PositionSet{allocate_array<Position>(a.working_capacity), 0};
  start_follow_sets(d);

  bool fold = fold_anchors_in_walk != 0;
  walk_stream(d, &a, fold);
  reverse_follow_sets(d);
  if (!fold) close_follow_sets(d, &a);
  create_initial_state(d, &a, fold);

  std::free(a.nullable);
  std::free(a.first_count);
  std::free(a.last_count);
  std::free(a.first_masks);
  std::free(a.last_masks);
  std::free(a.first);
  std::free(a.last);
  std::free(a.working.members);
}

}  // namespace dorv
