// Error reporting, checked allocation, the usage text and the process exit that every module
// shares.
#pragma once

#include <cstddef>

namespace dorv {

// The version text, printed by -V and at the head of the usage text.
extern const char version_text[];

// Set to 1 by every report_error (and so every report_fatal); never cleared. A run that has
// reported an error ends with exit status 2.
extern int had_error;

// Set once a write error on standard output has been reported, so that the final check at exit
// does not report the same failure again.
extern bool output_error_reported;

// Writes "<program>: <message>: <strerror>\n" to standard error when error_number is not 0, else
// "<program>: <message>\n", and sets had_error. The run goes on.
void report_error(const char* message, int error_number);

// report_error, then ends the process with exit status 2.
[[noreturn]] void report_fatal(const char* message, int error_number);

// Allocates size bytes; ends the process with "memory exhausted" when that fails. A size of 0
// never counts as exhaustion: the allocator's result is returned as it is.
void* alloc_or_exit(size_t size);

// Resizes block (allocates when it is null) to size bytes, keeping its contents up to the smaller
// size; ends the process with "memory exhausted" when that fails. Size 0 is never exhaustion.
void* resize_or_exit(void* block, size_t size);

// Writes the version, the usage line and the option summary to standard output; exit status 2.
[[noreturn]] void print_usage();

// Ends the process with the given status after flushing standard output. A write error that
// standard output's error indicator holds then, and that was not reported yet, is reported as
// "writing output" and turns the status into 2, so lost output never passes for success.
[[noreturn]] void exit_process(int status);

// Installs the new-handler that turns a failed operator new into "memory exhausted" and exit
// status 2, so std::bad_alloc never escapes.
void install_memory_handler();

}  // namespace dorv
