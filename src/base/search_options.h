// The process-wide option flags and counts that the driver sets and the output and matcher
// modules read, with the program name and the name of the input being searched.
#pragma once

#include <cstdint>

namespace dorv {

// Every flag is 0 or 1. The context counts are kept within 0..INT32_MAX: the driver saturates
// them instead of letting them overflow.
struct SearchOptions {
  int ignore_case = 0;                 // -i, -y
  int whole_words = 0;                 // -w
  int whole_lines = 0;                 // -x
  const char* dialect_name = nullptr;  // -E, -F, -G, -X; else the program name
  int suppress_output = 0;             // -c, -l, -L, -q
  int invert_selection = 0;            // -v
  int show_file_names = 0;             // two or more file operands and no -h
  int show_line_numbers = 0;           // -n
  int show_byte_offsets = 0;           // -b
  int32_t context_before = 0;          // -B, digit options, -C
  int32_t context_after = 0;           // -A, digit options, -C
};

extern SearchOptions search_options;

// The short program name: the first field of every diagnostic and the default dialect name.
extern const char* program_name;

// The name of the input being searched: the operand as given, or "(standard input)".
extern const char* current_file_name;

}  // namespace dorv
