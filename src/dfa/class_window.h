// The class-window scan: for a pattern that is, as a whole, a fixed-length sequence of single-byte
// classes (or that requires such a sequence in every match), finds the windows of one line whose
// bytes belong to the classes in turn, with masks over the window's positions instead of the
// automaton's states.
#pragma once

#include <cstdint>

#include "dfa/dfa.h"
#include "dfa/dfa_tuning.h"

namespace dorv {

// How a block scan tests one distinct class: the class, or its complement when that needs fewer
// ranges, as a union of byte ranges low .. low + width; or, when both need more than
// CLASS_WINDOW_MAX_RANGES, by its nibble tables (AVX2 and AVX-512BW only).
struct WindowClass {
  uint8_t low[CLASS_WINDOW_MAX_RANGES];
  uint8_t width[CLASS_WINDOW_MAX_RANGES];
  int32_t range_count;  // 0 when tested by the nibble tables
  int32_t complement;   // 1: the ranges hold the bytes that are not members
  int32_t by_nibbles;
  // At index n of every 16-byte lane, bit h of low_half: byte 16 * h + n is a member (h 0..7);
  // of high_half: byte 16 * (h + 8) + n is. One lane per 128 bits of the widest vector.
  uint8_t low_half[64];
  uint8_t high_half[64];
};

// How a block scan tests set: by its own ranges or its complement's, whichever are fewer, or by
// its nibble tables when both are more than CLASS_WINDOW_MAX_RANGES.
WindowClass describe_class(const CharSet* set);

// Consecutive positions of one class: its index in ClassWindow::classes, how many positions, and
// how far the run's last position lies before the window's last one.
struct WindowRun {
  int32_t class_index;
  int32_t length;
  int32_t shift;
};

// A recognised pattern. Position 0 is the window's first byte. No class holds the newline, so no
// window spans lines.
struct ClassWindow {
  int32_t length;               // positions, 1 .. CLASS_WINDOW_MAX_LENGTH; 0: not recognised
  uint64_t position_bits[256];  // per byte, bit i set when it may stand at position i
  int32_t class_count;          // distinct classes
  int32_t ranges_only;          // 1 when no class needs the nibble tables
  WindowClass classes[CLASS_WINDOW_MAX_LENGTH];
  int32_t run_count;
  WindowRun runs[CLASS_WINDOW_MAX_LENGTH];  // rarest class first: the likeliest to fail
  int32_t rare_first;  // the first run's class, class 0, weighs at most CLASS_WINDOW_RARE_WEIGHT
};

// Fills w from d's token stream when the whole pattern (every pattern of d, joined as
// alternatives) is a sequence of one to CLASS_WINDOW_MAX_LENGTH single-byte classes: bytes,
// charsets, and alternations, groups and concatenations of them, where every alternative is one
// class. Anything else (a closure, an anchor, a word operator, a back-reference, an alternative
// of another length) leaves w->length 0. Returns 1 when recognised, else 0. Every match of such a
// pattern within a line is exactly a window, so a line holds a match when it holds a window.
int class_window_compile(const Dfa* d, ClassWindow* w);

// Fills w with a required factor of d's patterns when there is one worth searching for: a
// sequence of classes of which every match within a line holds a window (taken from the longest
// runs of single-byte classes that every match passes through), whose static score reaches
// CLASS_WINDOW_FACTOR_MIN_SCORE. Returns 1 then, else 0 with w->length 0. A line without such a
// window holds no match; one with it is only a candidate, which the automaton decides.
int class_window_factor(const Dfa* d, ClassWindow* w);

// 1 when d's must strings are all inexact single bytes that nearly every line holds (see
// CLASS_WINDOW_COMMON_BYTES), else 0: a literal prefilter for them would hand nearly every line
// on, and costs more than the class window alone.
int class_window_outruns_must_strings(const Dfa* d);

// The end (one past the last byte) of the first window that ends in [start, end) and begins at
// or after start, or null. Reads only [start, end). Uses the block scan of the vector level in
// force (SSE2 only when w is ranges_only), else a shift-and of one table load per byte.
const char* class_window_find(const ClassWindow* w, const char* start, const char* end);

// The number of lines of [start, end) (start a line start; the last line may lack its newline)
// that hold a window.
int64_t class_window_count_lines(const ClassWindow* w, const char* start, const char* end);

}  // namespace dorv
