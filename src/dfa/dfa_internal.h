// The automaton module's internals: the part of the record that only the module uses, and its
// operations: the position-set algebra, state lookup, the closure over anchors, the follow-set
// analysis, row construction, and the byte classes they share.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dfa/dfa.h"
#include "dfa/dfa_tuning.h"
#include "dfa/skip_scan.h"

namespace dorv {

struct RowMemo;

// One entry of the scan's link table: the successor's first entry, or null (see DfaAccelerators).
struct ClassLink {
  ClassLink* next;
};

// The part of a record that only the module's own code uses (Dfa::accel): what speeds the scan
// up, the bounds on the storage the automaton may take, and its bookkeeping. Tests may set
// row_cache_limit, row_cache_ceiling, compact_states, state_budget, two_streams_from,
// line_pairs and skip_states after the build and before the first scan.
struct DfaAccelerators {
  // The scan's view of the rows of states that cannot accept or accept only before a newline (the
  // link states): per byte class (bytes that every token of the pattern and the context tests
  // treat alike), the link of the successor when that is a link state whose row is built, else
  // null (the successor is -1, may accept before other bytes, has no row yet, or is the state
  // itself when it skips). A state's link is the first of its entries in class_links, which holds
  // 1 << link_stride_shift entries (at least class_count) per pool slot. Following links costs
  // one load per byte, from a table small enough to stay in the processor's nearest caches.
  uint8_t byte_class[256];
  int32_t class_count;
  int32_t link_stride_shift;
  ClassLink* class_links;
  ClassLink** state_links;  // per state: its link, or null when it is no link state with a row
  // The storage of rows: one slot per row built since the flush, so that the flush discards them
  // all at once.
  int32_t* row_pool;     // 256 entries per slot
  int32_t* pool_owners;  // per slot in use, the state whose row and links it holds
  // Slots taken since the flush. It counts what rows_built counts, but only the pool sets it, so
  // the flush forgets exactly the slots in use whatever is done to rows_built.
  int32_t pool_slots_used;
  // The rows that may exist at once (the pool's slots), and how far the flush may double that
  // when rows keep being discarded; set up by start_tables unless given before.
  int32_t row_cache_limit;
  int32_t row_cache_ceiling;
  // 1 when every state but the initial one keeps only what its set adds to the initial state's
  // positions, -1 when states keep their whole sets, 0 until start_tables decides by the size of
  // the initial state (a caller may ask for 1 before; it is honoured where it is sound).
  int32_t compact_states;
  size_t state_budget;  // 0: the budget of automaton_memory_budget; else this many bytes
  // Ranges this long are scanned as two streams (see two_streams_middle); 0: by the default
  // length and the gap before the previous scan's match, last_match_gap (INT64_MAX: none).
  int64_t two_streams_from;
  int64_t last_match_gap;
  // 0: a range that is not split in halves is scanned as two streams over pairs of lines by the
  // rule of LINE_PAIRS_FROM_BYTES; 1: always; -1: never.
  int32_t line_pairs;
  // Skipping states (skip_scan.h): per pool slot a skip record, and per state the record in use or
  // null. A skipping state's links are null for the bytes that keep it where it is, so the links
  // run out at such a byte and the scan skips instead. The records go with the rows: the flush
  // forgets them.
  StateSkip* skip_pool;
  StateSkip** state_skips;
  // 0: a state skips when its row sends at least SKIP_MIN_LOOPING_BYTES bytes back to itself, for
  // as long as its skips pay (see SKIP_MEASURE_SKIPS); 1: the same, however short its skips are;
  // -1: no state skips.
  int32_t skip_states;
  VectorLevel skip_level;    // the vector level when the tables were set up
  int32_t paused_skips;      // skips paused since they were last resumed
  int64_t skips_resume_in;   // bytes still to scan before the paused skips resume
  int32_t** row_table_base;  // the allocation behind transition_rows, one slot in front
  // Set once two masks of one position were merged into a mask that allows contexts neither
  // allowed; from then on every match is reported as needing the engine's confirmation.
  int32_t masks_merged;
  // Per state, its computed row in compact form, kept across flushes: rebuilding a discarded row
  // is a fill rather than a new computation, and the scan steps through a rarely visited state's
  // memo without building its row at all. Null where none is kept.
  RowMemo** row_memos;
  int32_t row_memo_capacity;
  size_t row_memo_bytes;        // memos are kept while the memory budget allows
  uint32_t flush_count;         // flushes so far; the memos count their visits per flush period
  size_t state_bytes;           // storage the states hold (see state_storage)
  int64_t scanned_since_reset;  // bytes scanned since the states were last discarded
  // When the states outgrow their budget they are discarded, and a scan that can leave lines to
  // the engine hands over every line for a stretch of bytes before the automaton starts afresh;
  // each stretch is twice as long as the one before.
  int64_t engine_stretch;       // bytes of lines still to hand over
  int64_t next_engine_stretch;  // 0 before the first hand-over
};

// The two context dimensions of a mask.
constexpr int32_t MASK_NEWLINE_PART = 0xF0;
constexpr int32_t MASK_LETTER_PART = 0x0F;

// The mask an anchor token ANDs into whatever follows it; 0xFF for any other token.
int32_t anchor_mask(Token token);

// Whether the mask's answer can change with the previous byte's class in each dimension.
inline bool mask_depends_on_previous_newline(int32_t mask) {
  return ((mask & 0xC0) >> 2) != (mask & 0x30);
}
inline bool mask_depends_on_previous_letter(int32_t mask) {
  return ((mask & 0x0C) >> 2) != (mask & 0x03);
}

// The mask of one position reached along two paths: their OR. It allows every context either mask
// allows; *inexact is set when it also allows contexts that neither allows (the masks differ in
// both dimensions and neither contains the other), which only the engine can then sort out.
int32_t combine_masks(int32_t first, int32_t second, int* inexact);

// Copies source's elements into destination, whose storage must have room for them.
void position_set_copy(const PositionSet* source, PositionSet* destination);

// Inserts (token_index, context_mask) keeping the set sorted, or combines the mask into the
// element already there. The storage must have room for one more element. Returns 1 when the
// combination was inexact (see combine_masks), else 0.
int position_set_insert(int32_t token_index, int32_t context_mask, PositionSet* set);

// result = first united with second, masks of common indices combined. result's storage must
// have room for the union and must not overlap either input. Returns 1 when some combination was
// inexact, else 0.
int position_set_merge(const PositionSet* first, const PositionSet* second, PositionSet* result);

// Removes the element with the index, if any.
void position_set_remove(int32_t token_index, PositionSet* set);

// The index of the state with this set and entry context, created if it does not exist yet. New
// states get their accept constraint and back-reference flag from their end markers and
// back-references. The state table may move.
int32_t find_or_add_state(Dfa* d, const PositionSet* set, int after_newline, int after_letter);

// Rebuilds the index of the state table after states were removed from its end.
void reindex_states(Dfa* d);

// The storage a state holds, its record and positions; states and row memos together stay
// within automaton_memory_budget.
inline size_t state_storage(const DfaState& state) {
  return sizeof(DfaState) + static_cast<size_t>(state.positions.member_count) * sizeof(Position);
}

// What the states and row memos of a built record may hold: the record's own state_budget when it
// is given one (tests do), else a fixed amount, or for a pattern whose states are large (with
// search_anywhere every state holds the initial one's positions, a thousand for a list of a
// thousand words) room for some thousands of them.
inline size_t automaton_memory_budget(const Dfa* d) {
  if (d->accel->state_budget != 0) return d->accel->state_budget;
  return std::max(STATE_BUDGET_FLOOR,
                  STATE_BUDGET_STATES_OF_THE_INITIAL_SIZE * state_storage(d->state_table[0]));
}

// Discards every state but the initial one and keep, with all rows and memos, once the states
// outgrow the budget; keep becomes state 1 (or stays 0) and its new index is returned. Only the
// scan calls this, between rows, when it holds no other state index.
int32_t discard_states(Dfa* d, int32_t keep);

// Replaces every anchor in the set by what follows it, narrowing the followers' masks by the
// anchor's, until only consuming positions remain. The storage must have room for position_count
// elements. Sets d->accel->masks_merged when a combination was inexact.
void close_over_anchors(PositionSet* set, Dfa* d);

// Releases the closure's bookkeeping, kept between calls so that a closure costs time in
// proportion to what it expands rather than to the pattern's length.
void release_closure_storage();

// The follow sets of a record, in 4 bytes per position and what sets other than one follower
// need; they are the bulk of the memory a long pattern takes (a\{16000000\} has 16 million
// positions, nearly all with one follower). A token's position number is the count of positions in
// front of it in the stream, found from one bit per token and a running count per 64 tokens. A
// position's entry is its one follower's token index when the set is that follower under
// MASK_ANY, -1 when the set is empty, and otherwise -2 minus the number of its record. A record is
// the set itself when that holds one element; otherwise its token_index is where the elements
// start in the arena and its context_mask is -1 minus their count (masks are never negative). A
// position keeps its record once it has one. An arena block holds the smallest power of two not
// below its count; a set that outgrows its block gets a larger one, and the block it leaves is
// kept for the next set that needs one of that size.
struct FollowSets {
  int32_t* entries;           // per position number
  uint64_t* position_bits;    // bit (i % 64) of word i / 64: token i is a position
  int32_t* positions_before;  // per word of position_bits: positions of the tokens in front of it
  Position* records;
  int32_t record_count;
  int32_t record_capacity;
  Position* arena;
  int32_t arena_used;  // elements
  int32_t arena_capacity;
  // Per power of two, the first block of that capacity that no set holds, or -1; a free block's
  // first token_index links to the next.
  int32_t free_blocks[32];
};

// The set bits of a word, counted in a few register operations: the build assumes no popcount
// instruction, and std::popcount then becomes a library call, which numbering positions made a
// sixth of a long pattern's analysis.
inline int32_t bits_set(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int32_t>((x * 0x0101010101010101ull) >> 56);
}

// The position number of token index i, or -1 when the token is no position.
inline int32_t position_number(const FollowSets* f, int32_t i) {
  uint64_t word = f->position_bits[i >> 6];
  uint64_t bit = uint64_t{1} << (i & 63);
  if ((word & bit) == 0) return -1;
  return f->positions_before[i >> 6] + bits_set(word & (bit - 1));
}

// The follow set of position number p, as a view that stays valid until a follow set is next
// stored or grown. A set that is one follower under MASK_ANY is written to *spare and the view
// shows that. follow_set gives the same for the token at index i, empty for a token that is no
// position.
inline PositionSet follow_set_of_number(const FollowSets* f, int32_t p, Position* spare) {
  int32_t entry = f->entries[p];
  if (entry >= 0) {
    *spare = Position{entry, MASK_ANY};
    return PositionSet{spare, 1};
  }
  if (entry == -1) return PositionSet{nullptr, 0};
  Position* record = &f->records[-2 - entry];
  if (record->context_mask >= 0) return PositionSet{record, 1};
  return PositionSet{f->arena + record->token_index, -1 - record->context_mask};
}

inline PositionSet follow_set(const Dfa* d, int32_t i, Position* spare) {
  int32_t p = position_number(d->follow_sets, i);
  if (p < 0) return PositionSet{nullptr, 0};
  return follow_set_of_number(d->follow_sets, p, spare);
}

// Sets up empty follow sets for every position of d's token stream.
void start_follow_sets(Dfa* d);

// Gives the follow set of position number p room for count elements (count >= 1), keeping its
// first elements up to the smaller of the old and the new count, and makes count its size.
// Returns where its elements now are; the arena may have moved, so every earlier view is stale.
Position* resize_follow_set(Dfa* d, int32_t p, int32_t count);

// Replaces the follow set of the token at index i, a position, by a copy of set; store_numbered_set
// that of position number p.
void store_follow_set(Dfa* d, int32_t i, const PositionSet* set);
void store_numbered_set(Dfa* d, int32_t p, const PositionSet* set);

// Releases the follow sets.
void release_follow_sets(Dfa* d);

// Computes the follow set of every position and creates state 0 from the stream's first
// positions. Needs a parsed record.
void analyse_positions(Dfa* d, int search_anywhere);

// 1 (the default): the analysis folds anchors into the masks of the positions around them as it
// walks the stream, in time proportional to the follow sets it makes. 0: the reference method,
// which keeps anchors as positions during the walk and then closes every follow set over them,
// which costs as much again for every anchor in every follow set. Both give the same follow sets
// of the positions that consume or end (anchors' own stay empty when folded) and the same states.
extern int32_t fold_anchors_in_walk;

// Bytes that are letters in the automaton's sense (ASCII letters and digits), and the newline.
extern CharSet letter_set;
extern CharSet newline_set;
extern int32_t context_sets_ready;

// Per-token marks for one walk over the stream: a token is marked when its generation equals
// the current one, and slot_of then names the walk's data for it. Starting a walk bumps the
// generation, so it costs nothing in the length of the pattern; storage is kept between walks.
struct TokenMarks {
  uint32_t* generation_of = nullptr;  // per token index
  int32_t* slot_of = nullptr;         // per token index, valid when marked
  int32_t token_capacity = 0;
  uint32_t generation = 0;
};

// Starts a walk over a stream of token_count tokens: afterwards no token is marked.
void start_token_marks(TokenMarks* marks, int32_t token_count);

// Releases the storage of marks and leaves them empty.
void release_token_marks(TokenMarks* marks);

// A state's computed row in compact form: its distinct entries, and per byte which of them is the
// byte's. The entries follow the record, target_count of them.
struct RowMemo {
  int32_t highest;          // the largest entry
  int32_t accept_contexts;  // as accept_contexts holds for a built row
  int32_t target_count;
  uint32_t period;  // the flush period in which visits were counted
  int32_t visits;   // bytes the scan stepped through the memo in that period
  uint8_t target_of[256];
};

inline const int32_t* memo_targets(const RowMemo* memo) {
  return reinterpret_cast<const int32_t*>(memo + 1);
}

// The memo the scan should step through from state s, which has no row, on the byte c, instead of
// building the row; null when the row is to be built. A newline's successor is kept with the
// built row only.
inline RowMemo* memo_to_step(Dfa* d, int32_t s, unsigned char c) {
  RowMemo* memo = s < d->accel->row_memo_capacity ? d->accel->row_memos[s] : nullptr;
  if (memo == nullptr || c == '\n' || d->accel->flush_count < MEMO_STEPPING_AFTER_FLUSHES)
    return nullptr;
  if (memo->period != d->accel->flush_count) {
    memo->period = d->accel->flush_count;
    memo->visits = 0;
  }
  return ++memo->visits <= MEMO_STEPS_BEFORE_ROW ? memo : nullptr;
}

// Fills row (256 entries) with the successors of state s.
void compute_transitions(int32_t s, Dfa* d, int32_t* row);

// Pauses the skip of state s, whose skips ended too soon to pay: it steps by its links and row
// again until resume_skipping.
void pause_skipping(Dfa* d, int32_t s);

// Resumes every paused skip, with a fresh measure: the text may have changed since.
void resume_skipping(Dfa* d);

// Computes the row of state s and stores it in transition_rows, with links to the successors whose
// rows exist, or in accepting_rows, first discarding every row when row_cache_limit have been
// built since the last discard.
void build_row(int32_t s, Dfa* d);

// Sets up the row tables and builds the row of state 0. A row_cache_limit of 0 gets the default
// cache (ROW_CACHE_FIRST_LIMIT rows, growing to ROW_CACHE_BYTES); a caller may set the limit
// before, and the ceiling too (0: the limit never grows).
void start_tables(Dfa* d);

// Releases the working storage that row construction keeps between calls.
void release_row_storage();

// Per byte: 4 newline, 2 letter, 1 any other byte (the bits of accept_contexts).
extern int32_t byte_context_class[256];
extern int32_t context_classes_ready;

}  // namespace dorv
