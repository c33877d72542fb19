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

// Makes standard output a stream of output_buffer_size bytes in output_buffer, and standard error
// an unbuffered one, whose writes go through write_all, so that no byte is dropped for a reason
// that is no failure. A stream that cannot be made is left as it was.
void use_complete_writes(char* output_buffer, size_t output_buffer_size);

}  // namespace dorv
