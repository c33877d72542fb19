// The driver's pieces that stand on their own (dialect lookup, program name, context counts,
// pattern text), declared for the driver and its unit tests; the library's face is driver.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorv {

// Installs the matcher-table row whose name equals name (exact, case-sensitive) into
// compile_pattern and execute_pattern and returns true; returns false and changes nothing when
// no row has that name.
bool choose_dialect(const char* name);

// Turns element 0 of the argument vector into the short program name, in place: a trailing
// ".exe" (any case) is cut, the last backslash becomes '/', letters become lower case. Returns
// the text after the last '/' (all of it when there is none).
const char* derive_program_name(char* element0);

// A context count after one more digit option: count * 10 + digit, saturated at INT32_MAX.
int32_t append_count_digit(int32_t count, int digit);

// The value of a -A/-B argument: optional leading white space and sign, then the digits up to
// the first other character (0 when there are none); trailing text is ignored. Saturated to the
// 32-bit range, so a huge count stays positive and a negative one stays negative.
int32_t convert_count(const char* text);

// The pattern text assembled from -e arguments and -f files: patterns separated by newlines.
// Not terminated by a zero byte in general.
struct PatternText {
  char* text = nullptr;
  size_t length = 0;
  int given = 0;  // set by every -e and -f
};

// Appends a -e argument, behind a newline when a pattern was already given.
void append_expression(PatternText* pattern, const char* expression);

// Appends the contents of a -f file ("-" is standard input), behind a newline when a pattern was
// already given; one trailing newline of the file is dropped. A file that cannot be opened or
// read ends the process with "<program>: <file>: <reason>" and exit status 2.
void append_pattern_file(PatternText* pattern, const char* file_name);

}  // namespace dorv
