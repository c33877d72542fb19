// The table of dialects, the two operation slots the driver fills from it, and the state that
// every dialect shares: the literal set and its case-fold table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorv {

struct LiteralSet;

// Prepares the process-wide matcher state from the whole pattern text (patterns separated by
// newlines, no terminating NUL guaranteed). Either succeeds or ends the process with the reason.
using CompileFn = void (*)(const char* pattern, size_t length);

// Finds the first matching line in a range of whole lines (the last may lack its newline). On a
// match it stores in *line_end the position after that line's newline (or the range end) and
// returns the line's start; otherwise returns null. A pattern that matches the empty string may
// return the range end itself when the range ends with a newline. The byte just past the range
// must be writable: it may be overwritten during the call and is restored before returning.
using ExecuteFn = char* (*)(char* buffer, size_t size, char** line_end);

// Counts the lines of a range of whole lines that successive execute calls would select, exactly
// as the search loop would count them under -c, -l, -L or -q without -v: each selected line once,
// no line found at the range end. Offered by a compile operation only where it is cheaper.
using CountFn = int64_t (*)(char* buffer, size_t size);

struct Matcher {
  const char* name;  // null in the terminating row
  CompileFn compile;
  ExecuteFn execute;
};

// The constant dialect table, ended by a row whose name is null.
extern const Matcher matcher_table[];

// The installed dialect's operations (written by choose_dialect).
extern CompileFn compile_pattern;
extern ExecuteFn execute_pattern;

// The installed pattern's counting operation, or null when it has none (set by its compile).
extern CountFn count_pattern;

// The literal set: every fixed-string keyword, or the automaton's must-contain strings. Null while
// no set was made.
extern LiteralSet* search_literals;

// Maps A..Z to a..z and every other byte to itself once start_literal_set has run under -i; all
// zero otherwise.
extern unsigned char case_fold_table[256];

// The automaton module's error hook, which the regular-expression dialects install: reports the
// message and ends the process with status 2.
[[noreturn]] void report_pattern_error(const char* message);

// Builds case_fold_table when ignore_case is set and creates search_literals with it (or with no
// fold table); ends the process with "memory exhausted" when the set cannot be made.
void start_literal_set();

}  // namespace dorv
