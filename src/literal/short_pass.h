// The short-keyword pass of a large literal set: finds the candidate ends of its keywords of one
// and two bytes, which the gram filter leaves out, a vector of ends at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "literal/literal_set.h"

namespace dorv {

// The ends e..e + 31 that pass (bit i for the end e + i). Reads the bytes from e - 2 to e + 30.
uint32_t short_pass_block(const ShortFilter& pass, const unsigned char* e);

// The short-keyword pass looks at least this many ends ahead of the grams, and otherwise as far
// as the grams have come in this search: the grams may find an occurrence first, and the ends
// looked at past it are looked at again by the next search, from the line after it, so looking
// ahead by more than the search has covered could cost more than the search itself.
constexpr size_t kShortLookahead = 64;

// An end from `from` on such that no end before it passes: the first end that passes, unless the
// pass stopped looking sooner, after reach ends or near the text's end. Reads the bytes from
// from - 2 on, all before end.
const unsigned char* short_pass_next(const ShortFilter& pass, const unsigned char* from,
                                     const unsigned char* end, size_t reach);

}  // namespace dorv
