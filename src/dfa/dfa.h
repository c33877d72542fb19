// The automaton module's outside face: the record of one compiled pattern and the operations that
// prepare it, build it from pattern text, scan bytes with it and release it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfa/dfa_syntax.h"

namespace dorv {

// Context masks: one bit per combination of the previous and the current byte's class, in two
// independent dimensions. Bits 0..3 are the letter dimension (2 * previous is a letter + current
// is a letter), bits 4..7 the newline dimension (4 + 2 * previous is a newline + current is a
// newline). A mask is satisfied in a context when its bit of each dimension is set.
constexpr int32_t MASK_ANY = 0xFF;            // satisfied everywhere
constexpr int32_t MASK_LINE_START = 0xCF;     // the previous byte is a newline
constexpr int32_t MASK_LINE_END = 0xAF;       // the current byte is a newline
constexpr int32_t MASK_WORD_START = 0xF2;     // previous not a letter, current a letter
constexpr int32_t MASK_WORD_END = 0xF4;       // previous a letter, current not a letter
constexpr int32_t MASK_WORD_EDGE = 0xF6;      // previous and current differ in letterhood
constexpr int32_t MASK_NOT_WORD_EDGE = 0xF9;  // previous and current alike in letterhood

// A leaf of the token stream that stands for something to be matched (a byte, a charset, an end
// marker, an anchor or a back-reference), with the contexts in which it may be taken.
struct Position {
  int32_t token_index;   // index into token_array; ordered as unsigned
  int32_t context_mask;  // low 8 bits used; MASK_ANY when unconstrained
};

// Invariant: members sorted by token_index strictly descending, each index at most once. The
// capacity is not recorded; whoever adds elements guarantees the room.
struct PositionSet {
  Position* members;
  int32_t member_count;
};

// One automaton state: a position set together with the context in which it is entered. States
// are only ever added, and never change once created.
struct DfaState {
  int32_t set_hash;           // XOR over positions of (token_index + context_mask)
  PositionSet positions;      // own storage of exactly member_count elements
  uint8_t after_newline;      // entered right after a newline
  uint8_t after_letter;       // entered right after a letter
  uint8_t has_backref;        // holds a back-reference: matches need the engine's confirmation
  uint8_t accept_constraint;  // OR of the masks of the end markers that can accept; 0 = never
  uint32_t lookup_hash;       // the set's hash mixed with both flags; places it in state_lookup
};

// A must-contain string, a node of Dfa::must_list: every match contains one of the list's strings
// (the list holds one string, or one per outermost alternative).
struct MustString {
  int32_t exact_match;  // 1: every match of its pattern or alternative is exactly this text
  char* text;           // NUL-terminated
  MustString* next_node;
};

struct RowMemo;

// One entry of the scan's link table: the successor's first entry, or null (see Dfa).
struct ClassLink {
  ClassLink* next;
};

// Everything known about one compiled pattern. A state index is an int32; -1 means no state. A
// row is 256 state indices indexed by byte value; its newline entry is always -1 (the successor on
// a newline lives in newline_targets), so the scan's fast path always stops at a newline.
struct Dfa {
  CharSet* charsets;  // token TOK_CHARSET_BASE + k is charsets[k]
  int32_t charset_count;
  int32_t charset_capacity;
  Token* token_array;  // the parsed pattern in postfix order
  int32_t token_count;
  int32_t token_capacity;
  int32_t stack_depth;     // most operands pending at once while evaluating the stream
  int32_t position_count;  // tokens that are positions; bounds every position set
  int32_t pattern_count;   // end marker of pattern k is -1 - k
  DfaState* state_table;   // index 0 is the initial state
  int32_t state_count;
  int32_t state_capacity;
  PositionSet* follow_sets;   // per token index, closed over anchors; empty for non-positions
  int32_t search_anywhere;    // a match may begin at any byte
  int32_t row_capacity;       // slots of the five per-state tables; 0 until they are set up
  int32_t rows_built;         // rows built since the last flush
  int32_t** transition_rows;  // rows of non-accepting states; valid at index -1 (always null)
  int32_t** row_table_base;   // the allocation behind transition_rows, one slot in front
  int32_t** accepting_rows;   // rows of states that can accept
  int32_t* accept_contexts;   // per built row: 4 accepts before a newline, 2 a letter, 1 other
  int32_t* newline_targets;   // per built row: the successor on a newline, or -1
  // The scan's view of the rows of non-accepting states: per byte class (bytes that every token
  // of the pattern and the context tests treat alike), the link of the successor when that is a
  // non-accepting state whose row is built, else null (the successor is -1, may accept, or has no
  // row yet). A state's link is the first of its entries in class_links, which holds
  // 1 << link_stride_shift entries (at least class_count) per pool slot. Following links costs
  // one load per byte, from a table small enough to stay in the processor's nearest caches.
  uint8_t byte_class[256];
  int32_t class_count;
  int32_t link_stride_shift;
  ClassLink* class_links;
  ClassLink** state_links;  // per state: its link, or null without a transition row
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
  MustString* must_list;  // newest first; null when there is none
  // Open-addressed index of state_table by lookup_hash: state_lookup_size slots (a power of two,
  // 0 before the first state), each a state index or -1.
  int32_t* state_lookup;
  int32_t state_lookup_size;
  // Set once two masks of one position were merged into a mask that allows contexts neither
  // allowed; from then on every match is reported as needing the engine's confirmation.
  int32_t masks_merged;
  // One block from which every follow set first gets its one element (position_count of them);
  // a follow set that outgrows it moves to storage of its own.
  Position* follow_pool;
  int32_t follow_pool_size;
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

// Gives a record its first values: empty one-element token and charset arrays, no states, no row
// tables, no must strings. Ends the process with "Memory exhausted" when memory runs out.
void dfa_prepare(Dfa* d);

// Prepares d and compiles the pattern (length bytes, not NUL-terminated) under the current syntax
// settings: parse, must strings, follow sets and the initial state. With search_anywhere a match
// may begin at any byte. Bad patterns and exhausted memory end the process through
// report_automaton_error. What an earlier build left in d is not released.
void dfa_build(const char* pattern, size_t length, Dfa* d, int search_anywhere);

// Runs the automaton over [start, end) and returns the end of the first match, a pointer in
// [start, end], or null when there is none. The byte at end is overwritten with a newline (the
// sentinel) and left so: the caller restores it. With newline_is_ordinary 0 every newline restarts
// the automaton, so no match spans lines. A non-null line_counter is advanced by the newlines
// passed. On a match a non-null backref is set to 1 when the match must be confirmed by the
// regular-expression engine (it rests on a back-reference or on merged context masks), else 0;
// without a match it is left alone. Builds rows as needed; fails only by exhausting memory.
// When its states outgrow their memory budget, a scan with a non-null backref and
// newline_is_ordinary 0 may instead return the end of a line it has not decided (the line's
// newline, or end) with backref set to 1, leaving that line to the engine.
char* dfa_scan(Dfa* d, char* start, char* end, int newline_is_ordinary, int64_t* line_counter,
               int* backref);

// Releases everything the record points to. The record must be prepared again before reuse.
void dfa_release(Dfa* d);

// Stores the syntax word and the case-fold flag for the next parse and marks the syntax as given.
void set_dfa_syntax(unsigned long syntax_bits, int case_fold);

}  // namespace dorv
