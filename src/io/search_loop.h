// Searching one input from beginning to end through the input buffer and the installed dialect.
#pragma once

#include <cstdint>

namespace dorv {

// Searches the input on descriptor to its end (or to a read error, which is reported with the
// input's name) and prints what the options ask for. Returns the number of selected lines: with
// -v, the lines that do not match.
int64_t search_file(int descriptor);

// Searches a stretch of whole lines (each ending with a newline, except that the input's last line
// may lack it) that lies in the input buffer; the byte at end must be writable. Returns the number
// of selected lines in it.
int64_t search_buffer(char* start, char* end);

}  // namespace dorv
