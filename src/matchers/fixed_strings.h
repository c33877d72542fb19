// The fixed-string dialect: every pattern line is a literal byte string, searched all at once
// through the process-wide literal set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/line_bytes.h"

namespace dorv {

// Splits the pattern text at newlines and adds every line (an empty text gives one empty keyword;
// a final newline adds none after it) to a fresh search_literals, folding case under -i, and sets
// -w's word sides (none under -x). Any failure ends the process with exit status 2.
void compile_fixed(const char* pattern, size_t length);

// Returns the start of the first line of [buffer, buffer + size) that holds a keyword (as the
// whole line under -x, else with no word byte beside it on the word sides) and stores the
// position after that line's newline (or the range end) in *line_end; returns null when there is
// none. With an empty keyword under -x, the range end itself may be returned when the range ends
// with a newline.
char* execute_fixed(char* buffer, size_t size, char** line_end);

// The counting operation of execute_fixed (see CountFn); compile_fixed installs it.
int64_t count_fixed(char* buffer, size_t size);

// Counts the lines of [buffer, buffer + size) holding any keyword of search_literals, with no -x
// or -w test: the lines a regular-expression search selects when all its must strings are exact.
int64_t count_literal_lines(char* buffer, size_t size);

// Makes execute_fixed and count_fixed (unless -x is given) select only the occurrences with no
// word byte beside them on the given sides: -w's sides, which compile_fixed sets, or those of the
// word assertions around the words of a regular expression that is searched as fixed strings.
void set_fixed_word_sides(const WordSides& sides);

// With true, execute_fixed restarts the search one byte after every rejected occurrence and the
// -w test tries every shorter keyword: the reference that tests compare its shortcuts with. With
// false (the default) it skips what cannot qualify. The program itself never calls it.
void set_fixed_restart_reference(bool reference);

}  // namespace dorv
