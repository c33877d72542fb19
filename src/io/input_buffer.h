// The one process-wide buffer into which every input is read: a keep area in front that carries
// the bytes still needed from the previous read, the new data behind it, and a spare byte.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace dorv {

// Layout after a refill that kept K bytes, moved them and read N:
//   buffer_storage .. data_begin                 unused (keep_area_size - K bytes)
//   data_begin .. buffer_storage+keep_area_size  the K kept bytes
//   .. data_end                                  the N new bytes
//   .. buffer_storage+buffer_size                free
//   buffer_storage[buffer_size]                  the spare byte
// While plenty of space is free behind the data (after a short read from a pipe), a refill leaves
// the kept bytes where they are and reads behind them instead, so data_begin may lie further on.
// Invariant after the first refill of an input:
//   buffer_storage <= data_begin <= data_end <= buffer_storage + buffer_size,
// with the kept bytes and the new ones contiguous from data_begin; so the byte at data_end always
// lies inside the storage: an execute operation may put its newline sentinel there.
struct InputBuffer {
  bool buffer_ready = false;       // the storage has been allocated
  char* buffer_storage = nullptr;  // buffer_size + 1 bytes
  size_t keep_area_size = 0;       // new data is read at buffer_storage + keep_area_size
                                   // when the kept bytes were moved
  size_t buffer_size = 0;          // always 5 * keep_area_size
  int input_descriptor = -1;       // the input being read
  char* data_begin = nullptr;      // first valid byte: the first kept byte after a refill
  char* data_end = nullptr;        // one past the last valid byte
  // A read of the previous refill met end of input or an error after new bytes had arrived in
  // that refill; the next refill returns it without reading. pending_error is its error number,
  // 0 for end of input.
  bool end_pending = false;
  int pending_error = 0;
  // The bytes that may still be read from the input: its size from the read position at the
  // reset when it is the regular file that standard output writes to, else UINT64_MAX, which no
  // input uses up. Reading no further than that keeps a run whose output is appended to its own
  // input from searching its own output, without end.
  uint64_t bytes_left = UINT64_MAX;
};

extern InputBuffer input_buffer;

// Prepares the buffer for a new input; allocates the storage the first time (8192-byte keep area,
// 40960 usable bytes). Later calls change only the descriptor and the bytes it may bring: the
// sizes stay as grown. An input that is the regular file standard output writes to is read only
// up to the end it had here. Ends the process with "memory exhausted" when the storage cannot be
// allocated.
void buffer_reset(int descriptor);

// Keeps the last `keep` valid bytes (keep <= data_end - data_begin) directly in front of the keep
// area's end, growing the buffer by doubling the keep area when they do not fit, then reads up to
// four keep areas behind them. While two keep areas or more are free behind the data, the kept
// bytes (if any) stay where they are and the read goes into that space instead, so that a huge
// number of kept context lines is not moved once per short read. A read that brings no newline is
// followed by another into the space left, until a newline arrives or the space is full, so that a
// long line coming through a pipe in small pieces is not moved once per piece. End of input or an
// error met after some new bytes is held for the next refill. An interrupted read is issued again,
// and a non-blocking input with nothing to read yet is waited for. Returns the number of new bytes,
// 0 at end of input, or negative on a read error (errno says why); no new bytes are added in the
// last two cases. Ends the process with "memory exhausted" when growth fails.
ssize_t buffer_refill(size_t keep);

}  // namespace dorv
