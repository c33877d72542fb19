// Skipping states: a state whose row sends most bytes back to itself is taken over a stretch of
// such bytes by a vector search for the next byte that stops it (one that leaves the state, or
// before which it accepts), instead of by one dependent link load per byte.
#pragma once

#include <cstdint>

#include "base/vector_level.h"
#include "dfa/class_window.h"
#include "dfa/dfa_syntax.h"

namespace dorv {

// One state's skip: its stop bytes as a set and as a vector test, the level the search runs at,
// and the measure of how far its skips go (see SKIP_MEASURE_SKIPS), which may pause it.
struct StateSkip {
  WindowClass test;
  CharSet stops;
  VectorLevel level;
  int32_t skips;    // since the measure last began
  int64_t skipped;  // bytes those skips went over
  int32_t paused;   // 1 while the state steps by its links and row instead
};

// Fills k for the stop bytes stops, to be searched at level or, when its test needs nibble
// tables that level lacks, by the portable loop.
void prepare_skip(StateSkip* k, const CharSet& stops, VectorLevel level);

// The first byte at or after p that is one of k's stops. limit must hold a stop (the scan's
// sentinel newline; the newline always stops) and nothing past it is read.
const unsigned char* skip_to_stop(const StateSkip* k, const unsigned char* p,
                                  const unsigned char* limit);

}  // namespace dorv
