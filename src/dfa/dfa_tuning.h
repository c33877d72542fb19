// The automaton's tunable constants in one place, each with the reason for its value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorv {

// The row cache. A built row costs its 256 entries, its links (one per byte class) and its
// owner slot; the cache starts at ROW_CACHE_FIRST_LIMIT rows, enough for nearly every pattern,
// and doubles at each flush of a full cache up to ROW_CACHE_BYTES. A pattern whose working set
// of states fills a thousand rows usually needs a few thousand more, and rebuilding them all at
// every flush cost three to four times the scan itself; a cache the size of a processor's
// last-level cache still keeps the links, which are small, in the nearer caches. A record may be
// given a smaller limit and ceiling (tests use one row, or the flush after 1024 rows).
constexpr int32_t ROW_CACHE_FIRST_LIMIT = 1024;
constexpr size_t ROW_CACHE_BYTES = size_t{32} << 20;

// Once the rows have been flushed this many times, the scan meets more states than the row cache
// holds, and a state without a row is stepped through its memo up to MEMO_STEPS_BEFORE_ROW times
// in a flush period before its row is built again: rows are then built only for the states the
// scan keeps coming back to. Before, every missing row is rebuilt when it is needed.
constexpr uint32_t MEMO_STEPPING_AFTER_FLUSHES = 3;
constexpr int32_t MEMO_STEPS_BEFORE_ROW = 32;

// The memory budget of states and memos: a floor, or for a pattern whose states are large (with
// search_anywhere every state holds the initial one's positions, a thousand for a list of a
// thousand words) room for some thousands of them.
constexpr size_t STATE_BUDGET_FLOOR = size_t{256} << 20;
constexpr size_t STATE_BUDGET_STATES_OF_THE_INITIAL_SIZE = 2048;

// A runaway: past a floor of states, so many of them for the bytes scanned since they were last
// discarded that nearly every byte must be making new ones. An automaton with many states but a
// working set of them falls well below this rate after its first few hundred kilobytes. States
// that fill the budget only because each is large are discarded and the automaton goes on (a
// word list's states are mostly revisited, and there the automaton beats the engine by orders of
// magnitude); only when they fill it at this rate is it a runaway, and the lines go to the
// engine for a stretch.
constexpr int32_t RUNAWAY_STATE_FLOOR = 20000;
constexpr int64_t RUNAWAY_BYTES_PER_STATE = 4;

// From this many positions in the initial state on, states keep only what their sets add to it
// (see compact_states_fit in state_tables.cpp): below, the copies cost little and whole sets keep
// the states easy to read.
constexpr int32_t COMPACT_STATES_FROM_INITIAL_SIZE = 64;

// From this many bytes on, a scan whose newlines restart the automaton runs as two streams over
// the two halves of its lines, so that the processor follows two chains of dependent loads at
// once; below, the second half's bookkeeping costs more than it saves. A record may be given a
// smaller value (tests use 1).
constexpr int64_t TWO_STREAMS_FROM_BYTES = 4096;

// Skipping states. A state skips when its row sends at least SKIP_MIN_LOOPING_BYTES of the 256
// bytes back to itself: the bytes it skips are then the common ones (the dead state after a
// failed ^, a .* loop, "not an e yet" for e$), while a state that only a few bytes keep in place
// ([a-z]+) would rarely go far. A skip costs the links' way out, a call and a vector block or
// two, some ten link steps' time; so every SKIP_MEASURE_SKIPS skips of a state the bytes they
// went over are counted, and a state whose skips went fewer than SKIP_MIN_AVERAGE_BYTES on
// average steps by its links again for SKIP_RESUME_BYTES of scanning (text changes: a log's
// stretch of short gaps may be followed by prose of long ones), then skips again under a fresh
// measure. Skips to the next e in prose average some eight bytes and lose; those to the next a
// of a.*b go twelve to thirty, and win.
constexpr int32_t SKIP_MIN_LOOPING_BYTES = 128;
constexpr int32_t SKIP_MEASURE_SKIPS = 64;
constexpr int64_t SKIP_MIN_AVERAGE_BYTES = 12;
constexpr int64_t SKIP_RESUME_BYTES = int64_t{1} << 20;

// A range whose matches come too soon for two halves is scanned as two streams over pairs of
// lines when it is at least this long and the previous scan went at least this far before its
// match (or found none). Where matches come sooner, on nearly every other line, the later line's
// work is mostly lost to the earlier line's match and the pairs cost more than they save.
constexpr int64_t LINE_PAIRS_FROM_BYTES = 2048;

// The first stretch of bytes handed to the engine after a runaway; each later one is twice as
// long as the one before, so that a pattern the automaton cannot handle costs it little.
constexpr int64_t FIRST_ENGINE_STRETCH = int64_t{1} << 20;

// Building a row: above this many positions in a group (the positions that one set of bytes
// takes), merging their follow sets one by one into the successor set would cost time in
// proportion to the group's size times the set's; gathering costs a sort.
constexpr int32_t MERGE_GROUP_LIMIT = 4;

// The follow-set analysis starts its arrays of first and last positions and its working set with
// room for this many (they double as they fill, up to the pattern's positions): most patterns
// never need more, and a long one's need is far below its position count (a\{16000000\} keeps
// one first and one last position pending), which arrays sized by that count would reserve.
constexpr int32_t FIRST_RUN_ARRAY_SIZE = 64;

// The must-string pass stops quietly, recording nothing, once its string operations have spent
// this much work (a byte copied or scanned by the library counts 1, a byte compared one at a time
// BYTEWISE_COST, and a substring search, which is linear, 2 for each byte of its two strings):
// the operations are quadratic in the strings' lengths, and a very long pattern is better
// searched without a must string than after minutes of string work. The budget takes well under
// a second; literal patterns of some ten thousand bytes still get their must string.
constexpr int64_t MUST_STRING_WORK_BUDGET = int64_t{1} << 30;

// The weight of a byte the must-string pass compares in a loop of its own, against one the library
// scans or copies, which goes several bytes at a time.
constexpr size_t BYTEWISE_COST = 8;

// The most must strings an alternation gives, one per alternative, in place of a shared one, when
// they are not exact (the alternation lies inside more pattern): a literal search for more strings
// than this, each of which only finds candidates for the automaton, costs more time than the
// automaton alone. Exact strings settle lines by themselves and are not limited.
constexpr int32_t MAX_INEXACT_ALTERNATIVE_STRINGS = 2000;

// Class windows (class_window.cpp). Each position of a window is one bit of a 64-bit word, in the
// shift-and state and in the block masks, and a block scan's shifts reach at most into the block
// before: so a window has at most 64 positions. Longer sequences are rare; the automaton keeps
// them.
constexpr int32_t CLASS_WINDOW_MAX_LENGTH = 64;

// A block scan tests a class as a union of byte ranges, two to three vector instructions each.
// [a-z], [0-9A-Fa-f], [[:alnum:]_], [[:punct:]], '.', [^,;] and letters under -i take at most
// four. A class that needs more ([aeiou]) is tested by nibble tables at AVX2 and AVX-512BW, some
// eight instructions whatever its bytes, and makes the lower levels scan by the shift-and, one
// table load a byte (SSE2 has no byte shuffle).
constexpr int32_t CLASS_WINDOW_MAX_RANGES = 4;

// The bytes that nearly every line of text holds, by a static guess: the space and the most
// frequent letters of prose and code. A window pattern whose must strings are all single bytes
// among these (such as "e" of e.\{20\}X) gets no literal prefilter: it would hand nearly every
// line to the window scan, which goes over every byte faster alone. A rarer byte ('Q' of
// Q[0-9]) or a longer string is left to the literal search, which skips ahead to candidates.
constexpr const char* CLASS_WINDOW_COMMON_BYTES = " etaoinsrhldcu";

// The block scans test the window's runs rarest class first, by a static weight: a byte of
// CLASS_WINDOW_COMMON_BYTES weighs this much, any other byte 1 (in prose the common letters are
// each some ten to twenty times as frequent as a typical other byte). A first class of at most
// CLASS_WINDOW_RARE_WEIGHT (one or two uncommon bytes, the X of e.\{20\}X) is absent from most
// blocks, and each block is first tested for it alone; a commoner one would make that test a
// branch the processor cannot foretell.
constexpr int32_t CLASS_WINDOW_COMMON_WEIGHT = 16;

// A required factor filters candidate lines for the automaton only when its static score (the sum
// over its positions of log2 of the weight of all bytes over its class's) reaches this: about
// two uncommon bytes, or four digits. A weaker one would pass most lines on to the automaton.
constexpr double CLASS_WINDOW_FACTOR_MIN_SCORE = 16.0;

// The walk that looks for a required factor gives up, finding none, once it has done this much
// work: a class copied into the facts counts 1, a token CLASS_WINDOW_FACTOR_TOKEN_WORK (its facts'
// allocations and scores). That is a few milliseconds, some eight thousand tokens at most: a
// longer pattern (a list of thousands of words under -w) costs the automaton far more than a
// factor saves, and the walk would be a cost of its own at every start.
constexpr int64_t CLASS_WINDOW_FACTOR_WORK = int64_t{1} << 20;
constexpr int64_t CLASS_WINDOW_FACTOR_TOKEN_WORK = 128;
constexpr int32_t CLASS_WINDOW_RARE_WEIGHT = 2;

}  // namespace dorv
