// Standard output's buffer, and the rule that turns a failed batch of printed lines back into one
// report for each printed line that did not get out.
//
// Batching shows what writing and checking each printed line on its own would show. Written on
// its own, each line goes out right after it is printed, a line that fails is reported at once,
// and, the failure staying recorded, so is every line after it. Batched, the lines collect in the
// buffer and go out together when it is full, before every read of an input (a pipe or terminal
// may keep the next read waiting: no printed line sits here meanwhile), before every message on
// standard error (so the two keep their order in one file) and at exit. While no write fails, the
// same bytes thus reach standard output, in the same order against standard error. When the write
// of a batch fails, the lines before the failure point have got out; the line holding it is
// reported; each later line of the batch is written on its own and reported after it; and from
// then on every line goes out and is checked at its end, one by one. A broken pipe ends the run at
// its first report.
#include "io/standard_output.h"

#include <unistd.h>

#include <emmintrin.h>

#include <bit>
#include <cerrno>

#include "base/diagnostics.h"
#include "base/vector_level.h"
#include "io/descriptor_io.h"

namespace dorv {

namespace {

char buffer[standard_output_buffer_size];
// Line ends strictly increase, but the first may be 0 (a line whose last bytes went out directly),
// so a full buffer holds one more than its size.
size_t line_ends[standard_output_buffer_size + 1];

// Writes the bytes of one printed line, or a piece of it, on their own. Returns whether all got
// out.
bool write_piece(const char* bytes, size_t size) {
  return write_all(STDOUT_FILENO, bytes, size) == size;
}

// A write failed after done bytes of the buffer's batch (with no ended lines for a piece written
// directly); errno says why.
void write_failed(size_t done) {
  StandardOutput& out = standard_output;
  output_error_seen = true;
  if (out.each_line) {
    // Only the open line can be here, reported at its end, or count and list lines, reported at
    // exit.
    if (out.line_open) out.line_failed = true;
    return;
  }
  out.each_line = true;
  // Takes the reason now; a broken pipe ends the run here with its one report.
  output_failed();
  size_t failed = 0;
  while (failed < out.line_end_count && out.line_ends[failed] <= done) ++failed;
  if (failed == out.line_end_count) {
    // The failure point lies behind the last ended line: in the open line, which is dropped and
    // reported at its end, or in count and list lines.
    if (out.line_open) out.line_failed = true;
    return;
  }
  report_output_error();
  for (size_t line = failed + 1; line < out.line_end_count; ++line) {
    errno = 0;
    const size_t start = out.line_ends[line - 1];
    write_piece(out.bytes + start, out.line_ends[line] - start);
    // The failure stays recorded, so every later line is reported, with its own reason if any.
    output_failed();
    report_output_error();
  }
  const size_t open_start = out.line_ends[out.line_end_count - 1];
  if (out.line_open && open_start < out.used) {
    errno = 0;
    if (!write_piece(out.bytes + open_start, out.used - open_start)) out.line_failed = true;
  }
}

// Writes size bytes at bytes, the buffer's batch or a piece written directly, unless they belong
// to a line that failed already. While lines are batched, the write takes errno from 0, as each
// line's own write did.
void write_bytes(const char* bytes, size_t size) {
  const StandardOutput& out = standard_output;
  if (out.line_failed || size == 0) return;
  if (!out.each_line) errno = 0;
  const size_t done = write_all(STDOUT_FILENO, bytes, size);
  if (done != size) write_failed(done);
}

// Writes out what the buffer holds and empties it.
void write_out() {
  StandardOutput& out = standard_output;
  write_bytes(out.bytes, out.used);
  out.used = 0;
  out.line_end_count = 0;
}

// Appends size bytes of whole lines (ending at a line's end) to the buffer, which has room for
// them, and records each line's end; returns their number.
size_t copy_lines(const char* from, size_t size) {
  StandardOutput& out = standard_output;
  char* const copy = out.bytes + out.used;
  std::memcpy(copy, from, size);
  const size_t ends_before = out.line_end_count;
  for (const char* line = copy; line < copy + size;) {
    const void* newline = std::memchr(line, '\n', static_cast<size_t>(copy + size - line));
    line = newline != nullptr ? static_cast<const char*>(newline) + 1 : copy + size;
    out.line_ends[out.line_end_count++] = static_cast<size_t>(line - out.bytes);
  }
  out.used += size;
  return out.line_end_count - ends_before;
}

// copy_lines in one pass of 16-byte blocks, each copied and searched for newlines at once.
size_t copy_lines_sse2(const char* from, size_t size) {
  StandardOutput& out = standard_output;
  const size_t ends_before = out.line_end_count;
  const size_t base = out.used;
  const __m128i newlines = _mm_set1_epi8('\n');
  size_t at = 0;
  for (; at + 16 <= size; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.bytes + base + at), block);
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newlines)));
         mask != 0; mask &= mask - 1) {
      out.line_ends[out.line_end_count++] = base + at + std::countr_zero(mask) + 1;
    }
  }
  for (; at < size; ++at) {
    out.bytes[base + at] = from[at];
    if (from[at] == '\n') out.line_ends[out.line_end_count++] = base + at + 1;
  }
  // The input's last line may lack its newline; it ends with the piece.
  if (from[size - 1] != '\n') out.line_ends[out.line_end_count++] = base + size;
  out.used += size;
  return out.line_end_count - ends_before;
}

}  // namespace

StandardOutput standard_output = {buffer, 0, line_ends, 0, false, false, false};

void output_write_slow(const char* bytes, size_t size) {
  StandardOutput& out = standard_output;
  const size_t room = standard_output_buffer_size - out.used;
  std::memcpy(out.bytes + out.used, bytes, room);
  out.used = standard_output_buffer_size;
  bytes += room;
  size -= room;
  write_out();
  if (size < standard_output_buffer_size) {
    std::memcpy(out.bytes, bytes, size);
    out.used = size;
    return;
  }
  // A buffer's worth or more goes out directly rather than through the buffer, which is empty.
  write_bytes(bytes, size);
}

size_t output_whole_lines(const char* bytes, size_t size, int64_t* lines) {
  StandardOutput& out = standard_output;
  size_t taken = 0;
  while (taken < size && !out.each_line) {
    const char* const from = bytes + taken;
    size_t piece = size - taken;
    const size_t room = standard_output_buffer_size - out.used;
    if (piece > room) {
      // Only whole lines go in, so that each line that goes out has its end recorded.
      const void* last_newline = ::memrchr(from, '\n', room);
      if (last_newline == nullptr) {
        // A line longer than the buffer is left to the caller.
        if (out.used == 0) break;
        write_out();
        continue;
      }
      piece = static_cast<size_t>(static_cast<const char*>(last_newline) + 1 - from);
    }
    // A "--" separator in front belongs to the first line, which ends in the piece.
    const size_t ended = vector_level() >= VectorLevel::sse2 ? copy_lines_sse2(from, piece)
                                                             : copy_lines(from, piece);
    *lines += static_cast<int64_t>(ended);
    out.line_open = false;
    taken += piece;
  }
  return taken;
}

void output_line_done() {
  StandardOutput& out = standard_output;
  write_out();
  out.line_open = false;
  out.line_failed = false;
  if (output_failed()) report_output_error();
}

void output_flush_lines() {
  const StandardOutput& out = standard_output;
  if (out.line_end_count != 0 || out.line_open) write_out();
}

void output_flush() {
  write_out();
}

void output_each_line(bool each_line) {
  standard_output.each_line = each_line;
}

}  // namespace dorv
