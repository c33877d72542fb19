// The short-keyword pass of a large literal set: finds the candidate ends of its keywords of one
// and two bytes, which the gram filter leaves out, a vector of ends at a time.
#pragma once

#include <cstdint>

#include "literal/literal_set.h"

namespace dorv {

// The ends e..e + 31 that pass (bit i for the end e + i). Reads the bytes from e - 2 to e + 30.
uint32_t short_pass_block(const ShortFilter& pass, const unsigned char* e);

// An end from `from` on such that no end before it passes: the first end that passes, unless the
// pass stopped looking sooner, kShortLookahead ends on or near the text's end. Reads the bytes
// from from - 2 on, all before end.
const unsigned char* short_pass_next(const ShortFilter& pass, const unsigned char* from,
                                     const unsigned char* end);

}  // namespace dorv
