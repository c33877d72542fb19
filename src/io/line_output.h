// Writing selected and context lines to standard output with their name, line-number and
// byte-offset prefixes and the "--" group separator, and the lazy line count behind -n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/line_bytes.h"

namespace dorv {

// Pointers below point into the input buffer and are valid until the next refill; the search
// loop resets or moves them at every refill.

// Bytes of the current input that lie before the buffer's data_begin.
extern int64_t bytes_before_buffer;
// Newlines of the current input before lines_counted_to.
extern int64_t newline_count;
// Position up to which newlines have been counted.
extern const char* lines_counted_to;
// End of the last printed line while it lies in the current buffer; null when nothing has been
// printed from this input or the position was dropped at a refill.
extern const char* output_end;
// Context lines still to print after the last selected stretch.
extern int32_t after_lines_due;
// The length of current_file_name, the file-name prefix.
extern size_t file_name_length;
// Whether a stretch of selected lines without prefixes is copied to standard output in runs
// (output_whole_lines) rather than printed line by line; always set but in the tests that compare
// the two.
extern bool copy_whole_lines;
// A selected stretch has been handled earlier in this run (in any input); never reset.
extern bool group_seen;

// The start of the line that ends just before the line start p (floor < p), never before floor.
inline const char* previous_line_start(const char* floor, const char* p) {
  return line_start(floor, p - 1);
}

// The lines in [begin, end): its newlines, and one more when it ends in a line without one.
int64_t count_lines(const char* begin, const char* end);

// Adds the newlines from lines_counted_to up to (not including) limit to newline_count and moves
// lines_counted_to there; does nothing when lines_counted_to already lies at or beyond limit.
void count_newlines_to(const char* limit);

// Prints one line (start up to end, its newline included when it has one) with the prefixes the
// options ask for, each followed by separator (':' selected, '-' context), to standard output's
// buffer. A write error is reported as "writing output" for every line that meets it, and for
// every line after it; the run goes on.
void print_line(const char* start, const char* end, char separator);

// Prints the due after-context lines that follow the last printed line, up to limit.
void print_due_after_context(const char* limit);

// Handles a selected stretch: the due after-context before it, its before-context, the "--"
// separator, then the stretch itself. Without line_count the stretch is one selected line; with it
// the stretch is whole lines, printed one by one, and their number is stored there. Under
// suppressed output nothing is printed but the count and the context state are still kept.
void print_selected(const char* start, const char* end, int64_t* line_count);

}  // namespace dorv
