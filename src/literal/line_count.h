// The vector line count shared by the literal searches: counts the lines that hold an occurrence,
// sixty-four candidate starts a block, from masks of the starts that pass and of the newlines.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/line_bytes.h"

namespace dorv {

// The vector scans tolerate kRejectSlack failed candidates, and one more for every
// kBytesPerReject bytes they have passed, before they hand the stretch to the method's own scan.
inline constexpr size_t kRejectSlack = 64;
inline constexpr size_t kBytesPerReject = 16;

inline bool is_letter(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20) - 'a') <= 'z' - 'a';
}

// The masks of one block of 64 candidate starts s .. s + 63 that the line count reads; bit i
// stands for start s + i.
struct StartMasks {
  uint64_t starts;   // the keyword's tested places pass (and no letter follows it, see filter)
  uint64_t letters;  // the byte at s + i is an ASCII letter (when the side before is tested)
};

// The sides of an occurrence that a line count tests for a word byte beside it, fixed at compile
// time so that a count makes no test for a side it leaves alone; the word notion is chosen at
// run time (WordSides::underscore).
enum class CountSides { none, before, after, both };

inline constexpr bool tests_before(CountSides sides) {
  return sides == CountSides::before || sides == CountSides::both;
}

inline constexpr bool tests_after(CountSides sides) {
  return sides == CountSides::after || sides == CountSides::both;
}

inline CountSides count_sides(const WordSides& sides) {
  if (sides.before) return sides.after ? CountSides::both : CountSides::before;
  return sides.after ? CountSides::after : CountSides::none;
}

// The first line start at or after p's line that the line count has not decided: past the next
// newline from p when p's line was counted (open false), else the start of p's line, no earlier
// than first.
inline const unsigned char* undecided_line(const unsigned char* first, const unsigned char* p,
                                           const unsigned char* end, bool open) {
  if (open) return line_start(first, p);
  const void* newline = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return newline != nullptr ? static_cast<const unsigned char*>(newline) + 1 : end;
}

// Counts the lines from *line on that hold the keyword (with no word byte, in the notion of
// notion, right before it or right after it as Sides says), 64 starts a block, without a branch
// per occurrence. filter(s) gives the starts of the block at s that pass the vector scan's three
// places; when the side after is tested it leaves out the starts with a letter after the keyword,
// and when the side before is, it gives the block's letters, so that those with a letter before
// it go too: letters are word bytes under either notion, and most occurrences that fail as words
// fail so. Only where some start passes are the other places tested (places(s)) and the word
// bytes on the tested sides (word_bytes(p) marks the word bytes of the 64 bytes at p), and only
// there are the newlines needed (newlines(p) marks those of the 64 bytes at p): the starts that
// count are those whose nearest newline or occurrence before them is a newline (or, for the first
// of a block, the line running into the block is still open). Adding a one just past every
// newline to the mask of the other positions carries it up to the next occurrence or newline,
// where it stays, and the carry out of the block says whether the line running on into the next
// block is still open; the blocks passed over in between open it when one of them holds a
// newline. Unless Exact, each start that passes is verified, and so many failures hand over to
// the caller's search: verify(p) says whether an occurrence starts at p. The blocks run while
// reach + 64 bytes remain from their start (reach is the keyword's length when the side after is
// tested, where the byte after it is read). Returns the lines counted and leaves *line on the
// first line start not decided, from which the caller searches on its own. skip(s) may pass over
// blocks from s on in which it knows no start passes, in steps of 64 bytes, and returns the first
// block not passed over.
template <CountSides Sides, bool Exact, typename Filter, typename Places, typename WordBytes,
          typename Newlines, typename Verify, typename Skip>
inline int64_t count_line_blocks(size_t reach, const WordSides& notion, const unsigned char** line,
                                 const unsigned char* end, Filter filter, Places places,
                                 WordBytes word_bytes, Newlines newlines, Verify verify,
                                 Skip skip) {
  const size_t m = reach;
  const unsigned char* const first = *line;
  const unsigned char* s = first;
  int64_t count = 0;
  uint64_t open = 1;  // a word, not a flag, so that no branch is made on it
  // The blocks from unseen up to s were passed over without a look at their newlines.
  const unsigned char* unseen = s;
  auto catch_up = [&] {
    for (; unseen < s; unseen += 64) {
      if (newlines(unseen) != 0) {
        open = 1;
        break;
      }
    }
    unseen = s;
  };
  size_t rejected = 0;
  for (;;) {
    s = skip(s);
    if (static_cast<size_t>(end - s) < m + 64) break;
    const StartMasks masks = filter(s);
    uint64_t starts = masks.starts;
    if constexpr (tests_before(Sides)) {
      // The first start is a line start, after no letter.
      const uint64_t letter_before = s > first && is_letter(s[-1]);
      starts &= ~((masks.letters << 1) | letter_before);
    }
    if (starts == 0) {
      s += 64;
      continue;
    }
    catch_up();
    starts &= places(s);
    if constexpr (tests_before(Sides)) {
      // The first start is a line start, after no word byte.
      const uint64_t word_before = s > first && notion.is_word(s[-1]);
      starts &= ~((word_bytes(s) << 1) | word_before);
    }
    if constexpr (tests_after(Sides)) starts &= ~word_bytes(s + m);
    if constexpr (!Exact) {
      for (uint64_t bits = starts; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        if (verify(s + i)) continue;
        starts &= ~(uint64_t{1} << i);
        if (++rejected > kRejectSlack + static_cast<size_t>(s - first) / kBytesPerReject) {
          *line = undecided_line(first, s, end, open != 0);
          return count;
        }
      }
    }
    const uint64_t breaks = newlines(s);
    unsigned long long carried = 0;
    const bool carry =
        __builtin_uaddll_overflow((breaks << 1) | open, ~(starts | breaks), &carried);
    count += std::popcount(carried & starts);
    open = static_cast<uint64_t>(carry) | breaks >> 63;
    s += 64;
    unseen = s;
  }
  catch_up();
  *line = undecided_line(first, s, end, open != 0);
  return count;
}

}  // namespace dorv
