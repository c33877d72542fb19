// The one-keyword scans beside the skip loop: a vector scan at the processor's width that tests
// three bytes of the keyword at sixty-four candidate ends at once, a vector line count that
// decides sixty-four starts at once, and a Knuth-Morris-Pratt scan that bounds the skip loop's
// work on repetitive text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/line_bytes.h"

namespace dorv {

struct LiteralSet;

// The most bytes of the keyword that the vector line count tests at each start: keywords up to
// this long are tested whole, with no verification; longer ones are verified at each start that
// passes. Each place costs one load and one compare per block of starts.
constexpr size_t kCountPlaces = 8;

// One place the line count tests at a candidate start s: the byte at s + offset passes when
// (byte | spread) == value, spread holding the bits in which the bytes that fold to the keyword's
// byte there differ. Both are repeated to the widest vector's width, so that a scan of any level
// loads them whole.
struct CountPlace {
  size_t offset;
  unsigned char value[64];
  unsigned char spread[64];
};

// What the one-keyword scans need, filled by prepare_single_scan for every set holding exactly
// one keyword (with or without a fold table).
struct SingleScan {
  // The keyword in text order, its bytes folded when the set has a fold table; null when the set
  // does not hold exactly one keyword.
  const unsigned char* keyword = nullptr;
  size_t length = 0;
  const unsigned char* fold = nullptr;  // the set's fold table, or null
  // The three bytes the vector scan tests at a candidate end e: the bytes at e - 1 - back[j],
  // which pass when (byte | or_mask[j]) == value[j]. The first two are the set's prefilter probe,
  // the third one more byte of the keyword, which keeps most failing candidates away from the
  // verification; probe is false when the set has no prefilter probe.
  bool probe = false;
  size_t back[3] = {0, 0, 0};
  unsigned char or_mask[3] = {0, 0, 0};
  unsigned char value[3] = {0, 0, 0};
  // The places the line count tests at a candidate start s (see CountPlace): count_place[j] for
  // j below count_places (0 when the keyword is empty), and the vector scan's three places first
  // (filter_place). count_exact: the places are every byte of the keyword and each test passes
  // exactly the bytes that fold to the keyword's byte there, so a start that passes them all is
  // an occurrence; otherwise each start that passes is verified. count_masked: some place has a
  // nonzero spread.
  size_t count_places = 0;
  bool count_exact = false;
  bool count_masked = false;
  CountPlace count_place[kCountPlaces] = {};
  CountPlace filter_place[3] = {};
  // border[i]: the length of the longest proper prefix of the keyword's first i + 1 bytes that is
  // also their suffix. Null for folded keywords, or when its storage could not be had.
  const size_t* border = nullptr;
};

// A copy, from the set's arena, of the one keyword the set holds, in text order (folded when the
// set folds). Only for sets holding exactly one keyword, taken from its record.
unsigned char* copy_single_keyword(LiteralSet* set);

// Fills set->single_scan after the rest of preparation (it reads the prefilter's probe). Only
// for sets holding exactly one keyword, whose trie is then one chain of links.
void prepare_single_scan(LiteralSet* set);

// Offers candidate ends from *at on (each one past the last byte of a place the keyword could
// occupy) to the vector scan of the level in force. Returns true with *at on the first end where
// the keyword ends; false with *at on the first end not yet examined, when fewer than 65 ends
// remain before end, when so many candidates failed that the skip loop is likely faster, or when
// the level has no such scan (portable and sse2 leave *at as it was). Reads nothing before
// *at - length or at or after end.
bool single_vector_scan(const SingleScan& scan, const unsigned char** at, const unsigned char* end);

// Counts the lines of [*line, end) (*line a line start) that hold the keyword, which holds no
// newline, with no word byte (in sides' notion) right before it when sides.before, nor right
// after it (unless it ends at end) when sides.after. Leaves *line on the first line start it
// has not decided (end when it decided all): it stops when fewer than length + 64 bytes remain,
// when so many candidates failed verification that the skip loop is likely faster, and at once,
// returning 0, when the level has no such scan or the keyword is empty. Reads nothing before
// *line or at or after end.
int64_t single_vector_count(const SingleScan& scan, const unsigned char** line,
                            const unsigned char* end, const WordSides& sides);

// The first end at or after from (from - length must lie inside the text) where the unfolded
// keyword ends, found by Knuth-Morris-Pratt in time linear in end - from; null when there is none
// before end (an end equal to end counts). Needs border.
const unsigned char* single_linear_scan(const SingleScan& scan, const unsigned char* from,
                                        const unsigned char* end);

}  // namespace dorv
