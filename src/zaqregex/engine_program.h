// The engine's internal records: the parsed pattern (a postfix node array), the compiled program
// the matchers run, and the scratch space they reuse between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zaqregex/zaqregex.h"

namespace zaqregex {

// The syntax bits the reader tests.
constexpr unsigned long SYN_LIST_ESCAPES = 0x1;
constexpr unsigned long SYN_ESCAPED_QMARK_PLUS = 0x2;
constexpr unsigned long SYN_CLASS_NAMES = 0x4;
constexpr unsigned long SYN_ANCHORS_ANYWHERE = 0x8;
constexpr unsigned long SYN_REPEAT_OPS_ANYWHERE = 0x10;
constexpr unsigned long SYN_DOT_MATCHES_NEWLINE = 0x40;
constexpr unsigned long SYN_DOT_EXCLUDES_NUL = 0x80;
constexpr unsigned long SYN_NEGATED_LIST_EXCLUDES_NEWLINE = 0x100;
constexpr unsigned long SYN_INTERVALS = 0x200;
constexpr unsigned long SYN_NO_QMARK_PLUS_ALT = 0x400;
constexpr unsigned long SYN_NEWLINE_IS_ALT = 0x800;
constexpr unsigned long SYN_PLAIN_BRACES = 0x1000;
constexpr unsigned long SYN_PLAIN_PARENS = 0x2000;
constexpr unsigned long SYN_NO_BACKREFS = 0x4000;
constexpr unsigned long SYN_PLAIN_BAR = 0x8000;
constexpr unsigned long SYN_LONE_RPAREN_LITERAL = 0x20000;

// A set of byte values, bit b of words[b / 64].
struct ByteSet {
  uint64_t words[4];
};

inline bool byteset_has(const ByteSet& set, unsigned b) {
  return (set.words[b >> 6] >> (b & 63)) & 1;
}
inline void byteset_add(ByteSet& set, unsigned b) {
  set.words[b >> 6] |= uint64_t{1} << (b & 63);
}

// The word letters of \< \> \b \B \w \W: ASCII letters and digits.
constexpr bool word_letter(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bits of EngineProgram::word_start_class.
constexpr uint8_t kClassLetter = 1;
constexpr uint8_t kClassFirstLetter = 2;

// Zero-width tests.
enum AssertKind : int32_t {
  kLineStart,
  kLineEnd,
  kWordStart,
  kWordEnd,
  kWordEdge,
  kNotWordEdge,
};

enum class NodeKind : uint8_t {
  kByte,      // arg: the byte
  kSet,       // arg: index into the set tables
  kBackref,   // arg: group number 1..9
  kAssert,    // arg: AssertKind
  kEmpty,     // matches the empty string
  kConcat,    // binary
  kAlt,       // binary
  kStar,      // unary
  kPlus,      // unary
  kOptional,  // unary
  kRepeat,    // unary; arg: index into repeats
  kGroup,     // unary; arg: group number (from 1)
};

// A node of the postfix array. A unary node's operand ends just before it; a binary node's right
// operand ends just before it and its left operand just before the right one starts. span is the
// number of nodes of the subtree, the node itself included.
struct Node {
  NodeKind kind;
  bool nullable;  // the subtree can match without consuming a byte
  int32_t arg;
  uint32_t span;
};

// A counted repetition as written: {low,high}; has_upper is false for {m,} and {,}, which have
// no upper bound.
struct Repeat {
  int32_t low;
  int32_t high;
  bool has_upper;
};

struct ParsedPattern {
  std::vector<Node> nodes;  // postfix; the last node is the root
  std::vector<Repeat> repeats;
  std::vector<ByteSet> sets;         // as written
  std::vector<ByteSet> folded_sets;  // the same sets under case folding, index for index
  int32_t group_count = 0;
  bool has_backrefs = false;
  uint64_t code_size = 0;  // instructions its program takes, the final match included
};

// Reads pattern text under the syntax word into *out. Returns null or an error text.
const char* parse_pattern_text(const unsigned char* pattern, size_t length, unsigned long syntax,
                               ParsedPattern* out);

enum class Op : uint8_t {
  kByte,       // x: the byte
  kSet,        // x: set index
  kSplit,      // try x first, then y
  kJump,       // go to x
  kSave,       // record the position in capture slot x
  kAssert,     // x: AssertKind
  kBackref,    // x: group number; y: copies of it in a row from here (1 when it stands alone),
               // which only this one leads into
  kLoopEnter,  // record the position in loop register x
  kLoopBack,   // if the loop body since kLoopEnter x consumed bytes, try y (the body) first, then
               // fall through; else fall through only, so an empty iteration never repeats
  kMatch,
  kRunNext,  // resumes the run loop at split x (see kRunPlain) at its next shorter run, the
             // continuation's first bytes run_follow[y]; reached only from the backtracking stack
};

// Bits of Inst::possessive: the split is a loop over its one consuming instruction at x that
// the backtracking search may take possessively (as far as the instruction accepts bytes, then on
// to y) without folding, with folding.
constexpr uint8_t kPossessivePlain = 1;
constexpr uint8_t kPossessiveFolded = 2;
constexpr uint8_t kPossessiveBits = kPossessivePlain | kPossessiveFolded;
// Bits of Inst::possessive: the split is such a loop, not possessive, whose continuation at y
// must consume a byte of EngineProgram::run_follow before it can match or reach a
// back-reference (without folding, with folding): the backtracking search takes the loop's run
// at once and tries the continuation only where such a byte lies, longest first.
constexpr uint8_t kRunPlain = 4;
constexpr uint8_t kRunFolded = 8;

struct Inst {
  Op op;
  uint8_t possessive;  // kSplit only, see above
  int32_t x;
  int32_t y;
};

// Whether a thread of the simulation waits at an instruction of this kind: it consumes a byte
// or is the match.
inline bool takes_thread(Op op) {
  return op == Op::kByte || op == Op::kSet || op == Op::kMatch;
}

// Hands a walk the targets of a control-flow instruction (split, jump, loop back) through push,
// the preferred one last so that a stack takes it first; false for every other instruction.
template <typename Push>
bool push_control_targets(const Inst& inst, int32_t pc, Push push) {
  switch (inst.op) {
    case Op::kSplit:
      push(inst.y);
      push(inst.x);
      return true;
    case Op::kJump:
      push(inst.x);
      return true;
    case Op::kLoopBack:
      push(pc + 1);
      push(inst.y);
      return true;
    default:
      return false;
  }
}

// push_control_targets onto a stack of instruction indices.
inline bool push_control_targets(const Inst& inst, int32_t pc, std::vector<int32_t>& stack) {
  return push_control_targets(inst, pc, [&stack](int32_t target) { stack.push_back(target); });
}

// A thread of the simulation: where it is and where its match began.
struct Thread {
  int32_t pc;
  ptrdiff_t start;
};

// One entry of the backtracking stack: a choice to resume (kind >= 0 is its pc) or an undo
// record of a capture slot or loop register.
struct BacktrackEntry {
  int32_t kind;
  int32_t index;
  ptrdiff_t value;
};

// A pc inside more guarded loop bodies than this is no memo point: its key holds one bit per
// loop in one word.
constexpr size_t kMaxMemoLoops = 64;

constexpr int32_t kUndoCapture = -1;
constexpr int32_t kUndoLoop = -2;

// A step of a forced plan: the path every backtracking start is forced along, as a list (see
// EngineProgram::forced_plan). Each step first records the position in capture slot `save`
// (none when -1), then:
enum class StepKind : uint8_t {
  kConsume,  // consumes one byte of forced_sets[arg]
  kSpan,     // consumes bytes of forced_sets[arg] as far as they go (a possessive loop)
  kAssert,   // arg: AssertKind
  kBackref,  // arg: group number; copies: the copies of it in a row
  kSave,     // nothing more
  kPass,     // the path is followed: the full search takes over
};

struct ForcedStep {
  StepKind kind;
  int8_t save;
  int32_t arg;
  int32_t copies;
};

// Forced plans stop (with kPass) after this many steps: a long forced path (a long literal before
// a choice) would take room for little gain, and stopping early only hands the rest to the full
// search.
constexpr size_t kMaxForcedPlan = 1024;

// The block scan classifies 64 text bytes at once in these sets: the word letters, the bytes
// that can begin a match (letters only, for matches at word starts), and the first kScanPlanSets
// sets of the forced plan (its spans and consumes over later sets test bytes one by one). Four
// cover the plans of ordinary patterns (a doubled word needs two), and each set more costs every
// block its masks.
constexpr size_t kScanPlanSets = 4;
constexpr size_t kScanLetters = 0;    // the index of the letters among the scan sets
constexpr size_t kScanFirsts = 1;     // of the bytes that can begin a match
constexpr size_t kScanPlanFirst = 2;  // of the first set made for the plan
constexpr size_t kScanSetCount = kScanPlanFirst + kScanPlanSets;
// A set of at most this many ranges of bytes is tested by ranges at the SSE2 level; a block
// with a set of more is classified by table there.
constexpr size_t kScanRanges = 3;
// A search over fewer bytes than this from its first start finds its starts one by one: the
// block scan classifies a window of two blocks, which on a short line (a search per line of
// doubled words) costs more than the line's few starts followed one by one.
constexpr ptrdiff_t kBlockScanFrom = 64;

// The offset tests of the block scan reach this many bytes from a start: the plan's steps of
// fixed width within it (single bytes, and back-references to groups of fixed length) become
// tests of the bytes at fixed offsets. Ordinary short groups fit, and a short block is copied
// into a frame of 64 bytes and this many more.
constexpr size_t kOffsetReach = 32;
// At most this many tests of each kind: enough for a group of six bytes and its copy, and each
// one costs every block its compares.
constexpr size_t kMaxOffsetTests = 8;

// Tests of the bytes at fixed offsets from a start that every start the plan lets through
// passes: the byte at offset `at` lies in a scan set, or equals the byte `distance` further on
// (as ASCII letters of either case, under folding).
struct OffsetTests {
  struct Member {
    uint8_t at;
    uint8_t set;  // a scan set
  };
  struct Equal {
    uint8_t at;
    uint8_t distance;
  };
  size_t member_count = 0;
  size_t equal_count = 0;
  Member members[kMaxOffsetTests];
  Equal equals[kMaxOffsetTests];
  ptrdiff_t last_equal = 0;  // the furthest offset an equality reads
};

// The sets of the block scan of one folding, in the forms each classification takes.
struct ScanSets {
  size_t count = 0;          // sets in use: the letters, the first bytes, then the plan's
  bool word_starts = false;  // matches begin at word starts (else wherever a first byte lies)
  uint8_t plan_set[kScanPlanSets];  // the scan set of each of the plan's first sets
  // Matches begin at word starts and the span of the plan's head takes word letters only: the
  // runs of it after two starts never meet.
  bool runs_apart = false;
  uint8_t classes[256];  // bit k: the byte is in set k
  // For a low nibble l, entry l of each 16 bytes holds bit h for byte 16h + l (h < 8), or bit
  // h - 8 (h >= 8): four copies, one for each 128-bit lane a vector shuffle looks up within.
  uint8_t nibble_low[kScanSetCount][64];
  uint8_t nibble_high[kScanSetCount][64];
  bool by_ranges = false;  // every set has at most kScanRanges ranges
  uint8_t range_count[kScanSetCount];
  bool one_range[kScanSetCount];  // the set is one range of bytes (and the vector tests take it so)
  uint8_t range_first[kScanSetCount][kScanRanges];
  uint8_t range_width[kScanSetCount][kScanRanges];  // last byte minus first
  // Tests of the bytes at fixed offsets from a start: those of the plan's first steps where some
  // equality holds among them (and the plan has no head, whose own shortcut covers it), or,
  // where the plan consumes nothing, the sets of the bytes every match has after its first.
  OffsetTests offsets;
};

// Switches for tests, which compare the engine's shortcuts with the slower ways they stand in
// for; all off in normal use.
struct EngineTesting {
  bool memo_from_first_step = false;      // the backtracking memo starts at once, not after a while
  bool no_spans = false;                  // possessive loops step byte by byte, a choice per byte
  bool no_forced_path = false;            // every start goes to the full search at once
  bool no_word_start_scan = false;        // word-start candidates found by testing the assertion
  bool stacked_loops_as_written = false;  // compiling: a loop stacked on another stays separate
  bool no_backref_runs = false;           // copies of a back-reference in a row compare one by one
  bool no_forced_plan = false;            // forced paths followed instruction by instruction
  bool no_block_scan = false;             // word starts and plan sets classified byte by byte
  bool no_plan_head = false;              // the block scan follows a plan's head step by step
  bool no_offset_tests = false;           // the block scan tests no bytes at fixed offsets
  bool no_loop_runs = false;              // loops before bytes they take step a choice per byte
  bool block_scan_always = false;         // the block scan serves short texts too
};
extern EngineTesting engine_testing;

// Builds a program that engine_compile left to its first run.
void build_deferred_program(EngineProgram& program);

// A program of more instructions than this whose pattern has no back-references is built on
// its first run, not by engine_compile: the dialects consult the engine only about lines whose
// match rests on a back-reference, so such a program is seldom run, and a huge one (a long
// literal, a large count) would take room the automaton needs.
constexpr uint64_t kDeferredBuildSize = uint64_t{1} << 16;

struct EngineProgram {
  // Until `built`, the program is empty and these hold the pattern text and the syntax word it
  // was read under, which read without an error once already.
  bool built = false;
  std::string deferred_text;
  unsigned long deferred_syntax = 0;

  std::vector<Inst> code;  // entry at 0
  std::vector<ByteSet> sets;
  std::vector<ByteSet> folded_sets;
  int32_t loop_count = 0;
  int32_t slot_count = 2;  // capture slots: 2 per group 0..min(groups, 9)
  bool has_backrefs = false;

  // Bytes that can begin a match, per folding (0 plain, 1 folded); when first_any is set the
  // program can match without consuming a byte first and no start may be skipped.
  bool first_any[2] = {true, true};
  bool first_bytes[2][256] = {};
  int first_single[2] = {-1, -1};  // the one byte that can begin a match, or -1
  // Per folding and byte: kClassLetter for a word letter, kClassFirstLetter for a word letter
  // that can begin a match.
  uint8_t word_start_class[2][256] = {};
  // An assertion that every match start satisfies (the program asserts it before anything can
  // branch or consume), or -1.
  int32_t first_assert = -1;

  // For each split marked kRunPlain or kRunFolded, the pc of its kRunNext, else -1 (empty when
  // there is none); the first bytes of the continuations, per folding.
  std::vector<int32_t> run_of_split;
  std::vector<ByteSet> run_follow[2];

  // Whether the path every backtracking start is forced along consumes or compares anything
  // before its first real choice, so that following it first can turn starts away cheaply.
  bool forced_path_consumes = false;
  // Per folding, the forced path as steps: jumps followed, saves joined to the step after them,
  // bytes made sets, and the assertion every match start satisfies left out (the search tests it
  // before). Its sets are those of forced_sets, each byte and set of the program at most once.
  std::vector<ForcedStep> forced_plan[2];
  std::vector<ByteSet> forced_sets[2];
  // Per folding, whether the forced path turns starts away and decides each one the same in a
  // text of many lines as in the line that holds it (see engine_plan_within_line).
  bool plan_within_line[2] = {false, false};
  // Per folding, the sets of the block scan, which finds the starts of a pattern whose matches
  // begin with a byte, at a word start or anywhere (count 0 for any other).
  ScanSets scan_sets[2];
  // Per folding, the number of steps of the plan's head when the block scan's plan begins with
  // one, else 0. A head is a group, then a byte and a back-reference to the group: consume A
  // (saving the group's start), optionally span B, consume C (saving the group's end), then the
  // back-reference, with A, B and C among the scan sets. The doubled word \<\([a-z][a-z]*\) \1\>
  // begins so.
  int32_t plan_head[2] = {0, 0};

  // Closures for the thread-list simulation: for an entry pc (0, or the pc after a consuming
  // instruction) whose closure passes no assertion, closure_first holds the offset in
  // closure_pcs of a count followed by the consuming and match pcs it reaches without
  // consuming, in priority order; -1 where the closure is followed at run time instead.
  std::vector<int32_t> closure_first;
  std::vector<int32_t> closure_pcs;

  // Backtracking memo points. A long backtracking search starts remembering the states it has
  // explored at these pcs, which several paths lead to. What can follow such a pc depends only
  // on the position, on the live capture slots there (those some path reads before writing
  // them) and on whether each guarded loop whose body holds it has consumed anything in its
  // current iteration (a loop's own top resets its register, so it counts as outside). A point
  // with none of these is remembered in a bitmap (memo_index is its row) while the text allows
  // one; the others, and those on too long a text, in a table keyed by the position and those
  // values. Arriving again at an explored state adds nothing: from the same start its paths
  // were all tried, and from an earlier start they led to no match.
  std::vector<int32_t> memo_index;       // per pc: bitmap row, or -1
  std::vector<uint32_t> memo_slots;      // per pc: live slots of a keyed point
  std::vector<int32_t> memo_loops;       // per pc: offset of a memo point's loop list, or -1
                                         // (offset 0 holds the empty list)
  std::vector<int32_t> memo_loop_lists;  // loop lists: a count, then the loop registers
  int32_t memo_count = 0;

  // Scratch space of the matchers, grown on demand and kept for the next call.
  std::vector<uint32_t> marks;  // per pc: the generation that last reached it
  uint32_t generation = 0;
  size_t thread_capacity = 0;             // consuming and match instructions
  std::vector<Thread> threads[2];         // the simulation's thread lists
  std::vector<int32_t> pcs[2];            // the capturing run's thread lists: their pcs
  std::vector<ptrdiff_t> thread_data[2];  // and their capture slots
  std::vector<int32_t> closure_stack;
  std::vector<BacktrackEntry> backtrack;
  std::vector<ptrdiff_t> captures;
  std::vector<ptrdiff_t> best_captures;
  std::vector<ptrdiff_t> loops;
  std::vector<uint64_t> memo;        // bit k * (length + 1) + pos: memo point k explored at pos
  std::vector<uint32_t> memo_table;  // open addressing: 1 + offset of a key in memo_keys, or 0
  std::vector<ptrdiff_t> memo_keys;  // keys: pc, position, live slot values, loop registers
  size_t memo_states = 0;
};

}  // namespace zaqregex
