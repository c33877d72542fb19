// The process-wide input buffer: set-up, growth by doubling the keep area, and refills that read
// straight into the storage behind the kept bytes.
#include "io/input_buffer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/diagnostics.h"
#include "io/descriptor_io.h"

namespace dorv {

InputBuffer input_buffer;

namespace {

constexpr size_t initial_keep_area_size = 8192;
// The storage holds the keep area and four keep areas of new data.
constexpr size_t keep_areas_per_buffer = 5;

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
}

ssize_t buffer_refill(size_t keep) {
  InputBuffer& b = input_buffer;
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

  // The kept bytes end exactly at the keep area's end. Within one block the source never lies
  // before the destination, so an overlapping move is safe.
  char* kept = target + b.keep_area_size - keep;
  std::memmove(kept, b.data_end - keep, keep);
  b.data_begin = kept;
  if (target != b.buffer_storage) {
    std::free(b.buffer_storage);
    b.buffer_storage = target;
  }

  char* fresh = b.buffer_storage + b.keep_area_size;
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
    const ssize_t count = read_some(b.input_descriptor, end, static_cast<size_t>(space_end - end));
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
