// The process-wide input buffer: set-up, growth by doubling the keep area, and refills that read
// straight into the storage behind the kept bytes.
#include "io/input_buffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/diagnostics.h"
#include "io/descriptor_io.h"
#include "io/standard_output.h"

namespace dorv {

InputBuffer input_buffer;

namespace {

constexpr size_t initial_keep_area_size = 8192;
// The storage holds the keep area and four keep areas of new data.
constexpr size_t keep_areas_per_buffer = 5;
// Kept bytes stay where they are while at least this many keep areas are free behind them. A read
// that fell short (a pipe) is then followed by the next one in place, and the kept bytes are moved
// only after at least this many keep areas of new data, however many bytes are kept.
constexpr size_t keep_areas_free_to_stay = 2;

// Moves the last keep bytes so that they end exactly at the keep area's end, into a grown block
// when they do not fit in the keep area, and sets data_begin to the first of them.
void move_kept_bytes(InputBuffer& b, size_t keep) {
  char* target = b.buffer_storage;
  if (keep > b.keep_area_size) {
    size_t keep_area = b.keep_area_size;
    while (keep_area < keep) {
      if (keep_area > (SIZE_MAX - 1) / (2 * keep_areas_per_buffer)) {
        report_fatal("memory exhausted", 0);
      }
      keep_area *= 2;
    }
    target = static_cast<char*>(alloc_or_exit(keep_areas_per_buffer * keep_area + 1));
    b.keep_area_size = keep_area;
    b.buffer_size = keep_areas_per_buffer * keep_area;
  }

  // Within one block the source never lies before the destination, so an overlapping move is
  // safe.
  char* kept = target + b.keep_area_size - keep;
  std::memmove(kept, b.data_end - keep, keep);
  b.data_begin = kept;
  if (target != b.buffer_storage) {
    std::free(b.buffer_storage);
    b.buffer_storage = target;
  }
}

// The bytes the input on descriptor holds from its read position when it is the regular file
// that standard output writes to, so that what is written from it is not read again; else
// UINT64_MAX.
uint64_t bytes_before_own_output(int descriptor) {
  struct stat input;
  struct stat output;
  if (fstat(descriptor, &input) != 0 || fstat(STDOUT_FILENO, &output) != 0 ||
      !S_ISREG(input.st_mode) || input.st_dev != output.st_dev || input.st_ino != output.st_ino) {
    return UINT64_MAX;
  }
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  if (position < 0) return static_cast<uint64_t>(input.st_size);
  return position < input.st_size ? static_cast<uint64_t>(input.st_size - position) : 0;
}

// One read of up to space bytes at into, but no more than the input may still bring. The printed
// lines standard output holds go out first, since the read may wait for the input.
ssize_t read_allowed(InputBuffer& b, char* into, size_t space) {
  if (b.bytes_left == 0) return 0;
  output_flush_lines();
  const ssize_t count = read_some(b.input_descriptor, into,
                                  static_cast<size_t>(std::min<uint64_t>(space, b.bytes_left)));
  if (count > 0) b.bytes_left -= static_cast<uint64_t>(count);
  return count;
}

}  // namespace

void buffer_reset(int descriptor) {
  InputBuffer& b = input_buffer;
  if (!b.buffer_ready) {
    b.buffer_ready = true;
    b.keep_area_size = initial_keep_area_size;
    b.buffer_size = keep_areas_per_buffer * initial_keep_area_size;
    b.buffer_storage = static_cast<char*>(alloc_or_exit(b.buffer_size + 1));
    b.data_begin = b.buffer_storage;
    b.data_end = b.buffer_storage;
  }
  b.input_descriptor = descriptor;
  b.end_pending = false;
  b.pending_error = 0;
  b.bytes_left = bytes_before_own_output(descriptor);
}

ssize_t buffer_refill(size_t keep) {
  InputBuffer& b = input_buffer;
  const size_t free_behind = static_cast<size_t>(b.buffer_storage + b.buffer_size - b.data_end);
  if (keep != 0 && free_behind >= keep_areas_free_to_stay * b.keep_area_size) {
    b.data_begin = b.data_end - keep;
  } else {
    move_kept_bytes(b, keep);
  }

  char* fresh = b.data_begin + keep;
  b.data_end = fresh;
  if (b.end_pending) {
    b.end_pending = false;
    if (b.pending_error == 0) return 0;
    errno = b.pending_error;
    return -1;
  }

  // While no newline has arrived no new line is complete and the search could do nothing with the
  // bytes, so reading on into the free space loses nothing and saves moving the kept bytes once
  // per small piece.
  char* const space_end = b.buffer_storage + b.buffer_size;
  char* end = fresh;
  for (;;) {
    const ssize_t count = read_allowed(b, end, static_cast<size_t>(space_end - end));
    if (count <= 0) {
      if (end == fresh) return count;
      b.end_pending = true;
      b.pending_error = count < 0 ? errno : 0;
      break;
    }
    const char* piece = end;
    end += count;
    if (end == space_end || std::memchr(piece, '\n', static_cast<size_t>(count)) != nullptr) break;
  }
  b.data_end = end;
  return end - fresh;
}

}  // namespace dorv
