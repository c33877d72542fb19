// Line output: prefixes, before- and after-context, the "--" separator and the lazy newline count.
// The lines go to standard output's buffer, which applies the write-error rule to each of them.
#include "io/line_output.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/diagnostics.h"
#include "base/search_options.h"
#include "io/input_buffer.h"
#include "io/standard_output.h"

namespace dorv {

int64_t bytes_before_buffer = 0;
int64_t newline_count = 0;
const char* lines_counted_to = nullptr;
const char* output_end = nullptr;
int32_t after_lines_due = 0;
size_t file_name_length = 0;
bool copy_whole_lines = true;
bool group_seen = false;

namespace {

// Before-context line starts remembered from the walk back, enough for any usual count; a larger
// count finds the line ends again on the way forward.
constexpr int32_t remembered_starts = 16;

// Counts the newlines in [begin, end). Rows of 16 bytes are tallied in byte-wide lanes, a loop
// the compiler turns into vector compares, at most 255 rows per tally so that no lane overflows;
// the few bytes behind the last whole row are tested one by one. So the short stretches between
// printed lines cost no call per newline.
int64_t count_newlines(const char* begin, const char* end) {
  constexpr size_t lanes = 16;
  constexpr size_t most_rows = 255;
  int64_t count = 0;
  const char* p = begin;
  while (static_cast<size_t>(end - p) >= lanes) {
    const size_t rows = std::min(most_rows, static_cast<size_t>(end - p) / lanes);
    uint8_t tally[lanes] = {};
    for (size_t row = 0; row < rows; ++row, p += lanes) {
      for (size_t lane = 0; lane < lanes; ++lane) tally[lane] += p[lane] == '\n';
    }
    for (uint8_t lane_count : tally) count += lane_count;
  }
  for (; p < end; ++p) count += *p == '\n';
  return count;
}

// The most a number prefix takes: a 64-bit number in decimal, its sign and the separator.
constexpr size_t number_prefix_size = std::numeric_limits<int64_t>::digits10 + 3;

// Writes number in decimal and the separator at to; returns the end.
char* put_number(char* to, int64_t number, char separator) {
  char* end = std::to_chars(to, to + number_prefix_size - 1, number).ptr;
  *end = separator;
  return end + 1;
}

const char* next_line_end(const char* p, const char* limit) {
  const void* newline = std::memchr(p, '\n', static_cast<size_t>(limit - p));
  return newline ? static_cast<const char*>(newline) + 1 : limit;
}

}  // namespace

int64_t count_lines(const char* begin, const char* end) {
  return count_newlines(begin, end) + (end > begin && end[-1] != '\n');
}

void count_newlines_to(const char* limit) {
  if (lines_counted_to >= limit) return;
  newline_count += count_newlines(lines_counted_to, limit);
  lines_counted_to = limit;
}

void print_line(const char* start, const char* end, char separator) {
  const SearchOptions& options = search_options;
  output_line_start();
  if (options.show_file_names) {
    output_write(current_file_name, file_name_length);
    output_put(separator);
  }
  if (options.show_line_numbers || options.show_byte_offsets) {
    // Formatted straight into the buffer when it has room, else here first.
    char numbers[2 * number_prefix_size];
    char* const room = output_room(sizeof numbers);
    char* const begin = room != nullptr ? room : numbers;
    char* to = begin;
    if (options.show_line_numbers) {
      count_newlines_to(start);
      ++newline_count;
      to = put_number(to, newline_count, separator);
      lines_counted_to = end;
    }
    if (options.show_byte_offsets) {
      to = put_number(to, (start - input_buffer.data_begin) + bytes_before_buffer, separator);
    }
    if (room != nullptr) {
      output_advance(static_cast<size_t>(to - begin));
    } else {
      output_write(numbers, static_cast<size_t>(to - begin));
    }
  }
  output_write(start, static_cast<size_t>(end - start));
  output_line_end();
  output_end = end;
}

void print_due_after_context(const char* limit) {
  if (output_end == nullptr) output_end = input_buffer.data_begin;
  while (after_lines_due > 0 && output_end < limit) {
    --after_lines_due;
    print_line(output_end, next_line_end(output_end, limit), '-');
  }
}

void print_selected(const char* start, const char* end, int64_t* line_count) {
  const SearchOptions& options = search_options;
  if (!options.suppress_output && after_lines_due > 0) print_due_after_context(start);

  if (!options.suppress_output) {
    // The before-context neither repeats a printed line nor reaches into bytes that are gone.
    const char* floor = output_end ? output_end : input_buffer.data_begin;
    const char* p = start;
    // The first line starts the walk back meets, nearest first: the ends of the lines printed
    // forward from there, which then need no search.
    const char* starts[remembered_starts];
    int32_t lines = 0;
    for (; lines < options.context_before && p > floor; ++lines) {
      p = previous_line_start(floor, p);
      if (lines < remembered_starts) starts[lines] = p;
    }
    if ((options.context_before != 0 || options.context_after != 0) && group_seen &&
        output_end != p) {
      // Part of the line that follows it: written with it and reported with it.
      output_line_start();
      output_write("--\n", 3);
    }
    if (lines <= remembered_starts) {
      while (lines > 0) {
        --lines;
        print_line(starts[lines], lines > 0 ? starts[lines - 1] : start, '-');
      }
    } else {
      while (p < start) {
        const char* line_end = next_line_end(p, start);
        print_line(p, line_end, '-');
        p = line_end;
      }
    }
  }

  if (line_count != nullptr) {
    if (options.suppress_output) {
      *line_count = count_lines(start, end);
    } else {
      int64_t lines = 0;
      const char* p = start;
      if (copy_whole_lines && !options.show_file_names && !options.show_line_numbers &&
          !options.show_byte_offsets) {
        // Lines without prefixes are their own bytes: copied in runs rather than one by one.
        p += output_whole_lines(start, static_cast<size_t>(end - start), &lines);
        if (p != start) output_end = p;
      }
      for (; p < end; ++lines) {
        const char* line_end = next_line_end(p, end);
        print_line(p, line_end, ':');
        p = line_end;
      }
      *line_count = lines;
    }
  } else if (!options.suppress_output) {
    print_line(start, end, ':');
  }

  after_lines_due = options.context_after;
  group_seen = true;
}

}  // namespace dorv
