// The classification of the block scan: which of 64 text bytes lie in each of the scan sets of a
// folding, by table, or by SSE2 range tests, AVX2 or AVX-512BW nibble lookups; and which of 64
// starts pass the equalities of bytes at fixed offsets from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaqregex/engine_program.h"

namespace zaqregex {

// The lowest bit of each of the eight bytes of x, byte k's at bit k. The multiplier moves byte
// k's bit to bit 56 + k, and no two of its partial products meet in a bit, so nothing carries.
inline uint64_t pack_byte_bits(uint64_t x) {
  return ((x & 0x0101010101010101) * 0x0102040810204080) >> 56;
}

// Fills out with the count sets and the forms of them that the classifications use.
void scan_sets_build(const ByteSet* sets, size_t count, ScanSets& out);

// Sets bit i of masks[k] (k < sets.count) when data[i] is in set k, for i < n (at most 64); the
// bits from n up are 0. Reads data[0, n) only: a block shorter than 64 bytes is classified by
// table.
void scan_block(const ScanSets& sets, const unsigned char* data, ptrdiff_t n, EngineVectors vectors,
                uint64_t* masks);

// Sets bit i when every equality of tests holds at start i (i < 64), the bytes compared as ASCII
// letters of either case when fold: data[i + at] equals data[i + at + distance]. n bytes from
// data are text; a start whose equalities read past them gets 0, and nothing past them is read.
uint64_t scan_equalities(const OffsetTests& tests, const unsigned char* data, ptrdiff_t n,
                         bool fold, EngineVectors vectors);

}  // namespace zaqregex
