// Standard output's buffer: printed lines collect in it and go out in batches, and a printed line
// that does not get out is still reported on its own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dorv {

// The size standard output's buffer has always had: full buffers go out in writes of this size.
constexpr size_t standard_output_buffer_size = 5120;

// The state behind the inline appends below; only standard_output.cpp changes it otherwise.
struct StandardOutput {
  char* bytes;  // the buffer
  size_t used;  // bytes waiting in it
  // Offsets in the buffer of the ends of the printed lines it holds, in order, and their number.
  // A line counts as printed from its first byte (a "--" separator before it included) to its end.
  size_t* line_ends;
  size_t line_end_count;
  bool line_open;    // bytes after the last line end belong to a printed line not ended yet
  bool line_failed;  // a write of the open line failed: its remaining bytes are dropped
  bool each_line;    // every printed line goes out at its end: a terminal, or after a failure
};

extern StandardOutput standard_output;

// Appends when the bytes do not fit in the buffer: fills it, writes it out, and takes the rest.
void output_write_slow(const char* bytes, size_t size);

// Appends bytes to standard output.
inline void output_write(const char* bytes, size_t size) {
  StandardOutput& out = standard_output;
  if (size <= standard_output_buffer_size - out.used) {
    std::memcpy(out.bytes + out.used, bytes, size);
    out.used += size;
  } else {
    output_write_slow(bytes, size);
  }
}

inline void output_put(char byte) {
  output_write(&byte, 1);
}

// Where size bytes may be formatted in place at the buffer's end, or null when fewer are free.
// output_advance then appends the first count of them.
inline char* output_room(size_t size) {
  StandardOutput& out = standard_output;
  return size <= standard_output_buffer_size - out.used ? out.bytes + out.used : nullptr;
}

inline void output_advance(size_t count) {
  standard_output.used += count;
}

// The bytes appended from here to the next output_line_end form one printed line. When every line
// goes out at its end, errno is cleared, so that the reason reported for it is its own.
inline void output_line_start() {
  StandardOutput& out = standard_output;
  out.line_open = true;
  if (out.each_line) errno = 0;
}

// Writes out the printed line that ends here, one at a time, and applies the write-error rule.
void output_line_done();

// Ends the printed line: remembers where it ends, or writes it out at once when every line must.
inline void output_line_end() {
  StandardOutput& out = standard_output;
  if (out.each_line) {
    output_line_done();
    return;
  }
  out.line_ends[out.line_end_count++] = out.used;
  out.line_open = false;
}

// Appends the whole lines of [bytes, bytes + size), which ends at a line's end, each one a printed
// line without prefixes, as long as lines are batched, and adds their number to *lines. Returns
// the bytes taken: all of them, or fewer where the rest must be printed line by line (after a
// write failure, or from a line longer than the buffer on).
size_t output_whole_lines(const char* bytes, size_t size, int64_t* lines);

// Writes out the buffer when it holds printed lines, as is due before a read that may wait and
// before a message on standard error. Count and list lines stay where they are.
void output_flush_lines();

// Writes out everything the buffer holds, as is due at exit.
void output_flush();

// Makes every printed line go out at its end (standard output is a terminal), or batches them.
void output_each_line(bool each_line);

}  // namespace dorv
