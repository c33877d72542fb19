// Error reporting, checked allocation and the checked process exit that every module shares.
#pragma once

#include <cstddef>

namespace dorv {

// Set to 1 by every report_error (and so every report_fatal); never cleared. A run that has
// reported an error ends with exit status 2.
extern int had_error;

// Set when a write on standard output fails, by the output module that holds standard output's
// buffer; never cleared, like the stream's error indicator, which counts as well.
extern bool output_error_seen;

// Set once a write error on standard output has been reported, so that the final check at exit
// does not report the same failure again.
extern bool output_error_reported;

// The error number of the latest failed write on standard output, 0 while none has failed. The
// stream's error indicator stays set after a failure, so later checks see it again although their
// own writes may have left no error number; they report this reason.
extern int output_error_number;

// Checks standard output after writes that were made with errno set to 0 before them. Returns
// whether a write on it has failed (output_error_seen or the stream's error indicator); an error
// number the writes left then becomes output_error_number. A broken pipe can never be written
// again: it is reported once and ends the process with status 2, so a vanished reader does not
// leave the whole input to be read.
bool output_failed();

// Reports "writing output" with output_error_number as its reason and sets output_error_reported.
// Unlike report_error it runs no hook: the output module calls it while it writes out.
void report_output_error();

// Hooks of the output module, which holds standard output's buffer; null until it installs them
// at start-up. before_message_hook writes out the printed lines the buffer holds and runs first
// in every report_error, so that a message follows the lines printed before it; before_exit_hook
// writes out everything and runs first in exit_process.
extern void (*before_message_hook)();
extern void (*before_exit_hook)();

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

// Ends the process with the given status after writing out standard output. A write error that
// standard output's error indicator holds then, and that was not reported yet, is reported as
// "writing output" with its reason and turns the status into 2, so lost output never passes for
// success.
[[noreturn]] void exit_process(int status);

// Installs the new-handler that turns a failed operator new into "memory exhausted" and exit
// status 2, so std::bad_alloc never escapes.
void install_memory_handler();

}  // namespace dorv
