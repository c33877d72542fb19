// The vector instruction level that the accelerated scans use, chosen once per process from what
// the processor offers, and lowered on demand so that every level can be tested on one machine.
#pragma once

namespace dorv {

// Ordered: each level offers everything the ones below it do. `portable` uses no vector
// instructions; `sse2` is the x86-64 baseline; the others need the processor's support.
enum class VectorLevel : int { portable = 0, sse2 = 1, avx2 = 2, avx512bw = 3 };

// The best level the processor (and the operating system's saved state) supports. Probed once.
VectorLevel vector_level_supported();

// The level the scans use now: the supported one unless set_vector_level lowered it.
VectorLevel vector_level();

// Makes the scans use `level`, or the supported level when that is lower; returns the level now
// in force. Called by tests to force each lower level; the program itself never calls it. Scans
// that keep a level chosen at preparation time must be prepared again after a change.
VectorLevel set_vector_level(VectorLevel level);

// "portable", "sse2", "avx2" or "avx512bw", for test names and benchmark reports.
const char* vector_level_name(VectorLevel level);

}  // namespace dorv
