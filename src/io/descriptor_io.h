// Reads and writes on descriptors that carry on through interrupted calls and non-blocking
// descriptors, and the standard streams whose writes go through them.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dorv {

// One read of up to size bytes. A signal that interrupts it is no failure of the input, so the read
// is issued again; a non-blocking input that has nothing yet is waited for. Returns the number of
// bytes read, 0 at end of input, or -1 on a read error (errno says why).
ssize_t read_some(int descriptor, char* into, size_t size);

// Writes all size bytes, as many calls as it takes: a short write goes on with the rest, an
// interrupted one is issued again, and a non-blocking descriptor that cannot take more yet is
// waited for. Returns the number of bytes written: size, or fewer on a write error (errno says
// why).
size_t write_all(int descriptor, const char* bytes, size_t size);

// Makes standard output a stream whose bytes go to standard output's buffer (io/standard_output.h),
// batched unless standard output is a terminal, and standard error an unbuffered stream; both
// write through write_all, so that no byte is dropped for a reason that is no failure. Installs the
// buffer's hooks for messages and the exit. A stream that cannot be made is left as it was: its
// writes then bypass the buffer, whose lines never share a run with them.
void use_complete_writes();

}  // namespace dorv
