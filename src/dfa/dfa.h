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

struct DfaAccelerators;
struct FollowSets;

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
  FollowSets* follow_sets;  // per position, closed over anchors (see follow_set in dfa_internal.h)
  int32_t search_anywhere;  // a match may begin at any byte
  int32_t row_capacity;     // slots of the per-state tables here and of state_links; 0 at first
  int32_t rows_built;       // rows built since the last flush
  int32_t** transition_rows;  // rows of non-accepting states; valid at index -1 (always null)
  int32_t** accepting_rows;   // rows of states that can accept
  int32_t* accept_contexts;   // per built row: 4 accepts before a newline, 2 a letter, 1 other
  int32_t* newline_targets;   // per built row: the successor on a newline, or -1
  MustString* must_list;      // newest first; null when there is none
  // Open-addressed index of state_table by lookup_hash: state_lookup_size slots (a power of two,
  // 0 before the first state), each a state index or -1.
  int32_t* state_lookup;
  int32_t state_lookup_size;
  // What only the module's own code uses: the scan's links and row pool, the row cache's size,
  // row memos, the states' storage and budget, and the settings tests may override (see
  // dfa_internal.h). Set up by dfa_prepare, released by dfa_release.
  DfaAccelerators* accel;
};

// Gives a record its first values: empty one-element token and charset arrays, no states, no row
// tables, no must strings; what an earlier preparation or build of the same record left in it is
// released first. Ends the process with "Memory exhausted" when memory runs out.
void dfa_prepare(Dfa* d);

// Prepares d and compiles the pattern (length bytes, not NUL-terminated) under the current syntax
// settings: parse, must strings, follow sets and the initial state. With search_anywhere a match
// may begin at any byte. Bad patterns and exhausted memory end the process through
// report_automaton_error. What an earlier build or preparation left in d is released first.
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
