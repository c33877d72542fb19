// zaqregex: a small POSIX-style regular-expression engine driven by a syntax-bits word.
//
// The syntax word says how pattern text is read; its bits are those of the automaton module
// (list escapes 0x1, escaped ?/+ 0x2, class names 0x4, anchors anywhere 0x8, repeat operators
// anywhere 0x10, '.' matching newline 0x40, '.' excluding NUL 0x80, negated lists excluding
// newline 0x100, intervals 0x200, no ?/+/alternation 0x400, newline as alternation 0x800, plain
// braces 0x1000, plain parentheses 0x2000, no back-references 0x4000, plain bar 0x8000, a lone
// close-group taken literally 0x20000); every other bit is ignored. The basic dialect uses 2822,
// the extended one 43292 and its POSIX variant 47900. Pattern text is a counted run of bytes:
// NUL and newline are ordinary bytes (an unescaped newline alternates when 0x800 is set).
//
// Matching is POSIX leftmost-longest: a search returns the leftmost start at which some match
// begins and the end of the longest match from there, back-references included (a
// back-reference matches the text its group captured on the same path). '.' never matches a
// newline unless 0x40 is set; '^' matches only at offset 0 of the text and '$' only at its end;
// \< \> \b \B \w \W treat an ASCII letter or digit as a word letter (no underscore), and the
// outside of the text as a non-letter.
//
// How it runs. A pattern without back-references runs on a Thompson-style simulation of its program
// (all threads advanced together, one step per text byte), so it takes time O(text length x program
// size) whatever the pattern. A pattern with back-references runs on a backtracking search over
// every path, which keeps the longest match (engine_exists stops at the first match instead, so a
// pattern that matches early answers at once: \(a*\)\1 over a long run of a's takes time linear in
// it). It is fast for ordinary patterns; loops over one byte set that only a byte outside the set
// can follow are taken in one run, and so are copies of one back-reference in a row (\1\1\1).
// A loop over one byte set whose continuation must begin with a byte of a set F it also takes
// (\(\w\+\)s in \b\(\w\+\)s\+\1\b) is taken as one run too, and its continuation is tried only
// after the runs it can follow (those before a byte of F), longest first: a start costs the run
// and the tries at those bytes, not a choice per byte. A search from one start is still linear in
// the line only for the work each try does: \b\(\w\+\)s\+\1\b compares a copy at every s of a word
// after its start, and ^\(.*\)\1$ one at every offset of the line (the first byte settles most),
// so both are quadratic in the line at worst (a long word of s's, a line of one byte repeated).
// Each start first follows the path it is forced along up to its first real choice; where every
// match begins with one of several bytes (at a word start or anywhere), the starts and the bytes
// of that path are classified 64 at a time, at the vector level the caller allows, so that a
// doubled word \<\([a-z][a-z]*\) \1\> costs a few instructions per word. Where that path begins
// with bytes at fixed offsets (single bytes, and copies of groups of fixed length), the equalities
// it asks for are compares of the text with itself shifted, 64 starts at a time, so that
// \(.\)\(.\)\(.\)\3\2\1 or \([a-z]\)\1 costs a few vector instructions per 64 bytes; where it
// consumes nothing before a choice, the bytes every path takes at the next few offsets turn starts
// away in the same way (\(the\|a\) \1 is tried only where th or a space follows). A \b before a
// word letter is a word start, and is scanned for as one. A *,
// + or ? stacked on another (a** or (a|b)+?) is compiled as the one loop it amounts to, unless a
// group inside its operand can match the empty string. When a search runs long it starts
// remembering the states it has explored (position, the group spans a later back-reference can
// read, and for each enclosing loop around a part that can match the empty string whether its
// current iteration has consumed anything yet) and never explores one twice. That keeps nested or
// chained loops polynomial in the text length n: \(a*\)*b\1 explores O(n^2) states, each of which
// may compare a back-reference of up to n bytes (cubic time at worst); every further group span a
// state depends on adds a factor of n (\(.*\)\(.*\)\(.*\)\1\2\3 depends on three, and its search is
// O(n^4) at worst), while enclosing loops add none. The memo takes at most 32 MiB of bitmap (a text
// too long for it keys those states too) and 64 MiB of keys (their table under 64 MiB more) per
// search; when the keys reach that limit, the memo is emptied and fills again, so memory stays
// bounded and a search may explore states again. Only then, or inside loops nested more than 64
// deep around parts that can match the empty string, can time grow exponentially. Both matchers run
// on explicit stacks held in the compiled pattern and reused between calls: no recursion grows with
// the text or the pattern. A compiled pattern must not be searched from two threads at once.
//
// Limits. Compiling fails with "Regular expression too big" when groups nest more than
// kMaxGroupNesting deep, when the pattern, counted repetition expanded, would need more than
// kMaxExpandedSize tokens (one per byte, set, anchor, back-reference, empty operand and
// operator; groups count none), or when its program would pass kMaxProgramSize instructions.
// The size is computed before anything is expanded, so `a\{32767\}\{32767\}` fails at once
// without allocating. A pattern without back-references whose program would pass
// kDeferredBuildSize instructions (engine_program.h) is only read by engine_compile, which reports
// its errors as ever; its program is built by its first search or match, which is then slower.
// Memory is taken with operator new, so exhaustion goes to the process's new-handler.
//
// Error texts of engine_compile:
//   "Trailing backslash"           the pattern ends with an unescaped backslash
//   "Unmatched [ or [^"            the pattern ends inside a bracket expression
//   "Unmatched ( or \("             a group is still open at the end of the pattern
//   "Unmatched ) or \)"             a close-group operator with no group open
//   "Unfinished repeat count"      the pattern ends inside a counted repetition
//   "Malformed repeat count"       a counted repetition that is not {m}, {m,}, {,n}, {m,n} or {,}
//   "Invalid back reference"       \k names a group that does not exist or is not closed yet
//   "Regular expression too big"   past the limits above
#pragma once

#include <cstddef>

namespace zaqregex {

// Groups may nest this deep; one more level is too big.
constexpr size_t kMaxGroupNesting = 4096;

// The largest pattern, counted repetition expanded, in tokens: 2^25.
constexpr size_t kMaxExpandedSize = size_t{1} << 25;

// The largest program, in instructions; ordinary patterns need at most about three per token,
// so only groups nested around tiny operands and repeated many times come near it.
constexpr size_t kMaxProgramSize = 4 * kMaxExpandedSize;

// Registers reported for the whole match (0) and groups 1..9.
constexpr size_t kRegisterCount = 10;

struct EngineProgram;

// The widest vector instructions the engine's scans may use: none, those of the x86-64 baseline
// (SSE2), AVX2 or AVX-512BW. The engine does not probe the processor; whoever sets a level
// checks first that the processor offers it. Every level gives the same results.
enum class EngineVectors : unsigned char { kPortable, kSse2, kAvx2, kAvx512bw };

// A compiled pattern. Start from a zero-filled object; engine_compile fills `program` and
// engine_free releases it. The flags belong to the caller, are never changed by the engine and
// are read by every search and match:
//   not_at_end_of_line: the end of the text is not the end of a line, so '$' cannot match there.
//   case_fold: ASCII letters match either case, in back-references too. Inside a bracket
//     expression the listed letters and ranges match either case while class names keep their
//     own members ([[:upper:]] stays A-Z), and negation applies after the folding.
//   vectors: the vector instructions allowed (kPortable in a zero-filled object).
struct EnginePattern {
  EngineProgram* program;
  bool not_at_end_of_line;
  bool case_fold;
  EngineVectors vectors;
};

// Match registers: after a match, starts[0]/ends[0] span the whole match and starts[k]/ends[k]
// (k = 1..9) the text group k captured on the path that produced it, or -1 for both when the
// group took no part. Start from a zero-filled record: the engine allocates the arrays (count
// becomes kRegisterCount) and engine_free_registers releases them. Left unchanged when nothing
// matches.
struct EngineRegisters {
  size_t count;
  ptrdiff_t* starts;
  ptrdiff_t* ends;
};

// Sets the syntax word that later compiles read pattern text under; returns the previous word
// (0 before the first call).
unsigned long engine_set_syntax(unsigned long syntax);

// Compiles length bytes of pattern into *pattern_out, releasing what it held before. Returns null
// on success, or one of the error texts above (pattern_out then holds no program and every
// search in it fails). The flags of *pattern_out are left as they are.
const char* engine_compile(const char* pattern, size_t length, EnginePattern* pattern_out);

// Releases the compiled program of *pattern; the object is then as if zero-filled (flags kept).
void engine_free(EnginePattern* pattern);

// Whether the compiled pattern holds a back-reference (false when it holds no program).
bool engine_has_backrefs(const EnginePattern* pattern);

// Releases the arrays of *registers and zero-fills it.
void engine_free_registers(EngineRegisters* registers);

// Searches text[0, length) for the leftmost match that starts at an offset in
// [start, start + range] (clipped to [0, length]); returns that offset, or -1 when there is none
// (-2 for an uncompiled pattern or a negative length). With registers non-null, fills them for
// the longest match from that offset.
ptrdiff_t engine_search(EnginePattern* pattern, const char* text, ptrdiff_t length, ptrdiff_t start,
                        ptrdiff_t range, EngineRegisters* registers);

// Whether some match starts at an offset in [start, start + range] (clipped to [0, length]) and,
// with to_end set, ends at the end of the text: 1 or 0 (-2 as for engine_search). It stops at the
// first such match it meets, which need be neither the leftmost nor the longest, so it is never
// slower than engine_search and often much faster (\(a*\)\1 matches at once at offset 0 of a
// long run of a's, where the longest match is sought among all the others).
int engine_exists(EnginePattern* pattern, const char* text, ptrdiff_t length, ptrdiff_t start,
                  ptrdiff_t range, bool to_end);

// The first offset in [start, length] at which a match could begin as far as the bytes the
// pattern is forced to begin with tell (its first byte and assertion, then the path every match
// from there must follow up to its first real choice, back-references compared); -1 when there
// is none (-2 as for engine_search). Every match that starts in [start, length] starts at the
// returned offset or later, so searching from it loses nothing; the offset itself need not
// begin one.
ptrdiff_t engine_next_plan_start(EnginePattern* pattern, const char* text, ptrdiff_t length,
                                 ptrdiff_t start);

// Whether engine_next_plan_start over a text of many lines gives, for each line, the offsets it
// gives over that line alone, so that one call can skip every line in which no match begins:
// the forced path of the pattern (under its case_fold flag), or the bytes every match has after
// its start, turn starts away, never take a newline, and test no line start or end, only word
// edges (where a newline counts as the outside of the text). False for a pattern without
// back-references or without a program.
bool engine_plan_within_line(const EnginePattern* pattern);

// Returns the length of the longest match that starts exactly at start and ends within
// text[0, length) (0 for an empty match), or -1 when there is none (-2 as for engine_search).
// With registers non-null, fills them for that match.
ptrdiff_t engine_match(EnginePattern* pattern, const char* text, ptrdiff_t length, ptrdiff_t start,
                       EngineRegisters* registers);

}  // namespace zaqregex
