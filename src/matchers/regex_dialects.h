// The regular-expression dialects: their compile and execute operations and the process-wide
// state that only they use (the automaton, the engine's objects, the count of exact must strings).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfa/class_window.h"
#include "dfa/dfa.h"
#include "zaqregex/zaqregex.h"

namespace dorv {

// Compiles the pattern text under the basic syntax word: in the engine as written, in the
// automaton wrapped for -w/-x, and its must-contain strings into the literal set. Every failure
// ends the process with exit status 2.
void compile_basic(const char* pattern, size_t length);

// The same under the extended syntax word (the POSIX one when dialect_name is "posix-edorv").
void compile_extended(const char* pattern, size_t length);

// The execute operation of every regular-expression dialect: returns the start of the first
// selected line of [buffer, buffer + size) and stores the position after it in *line_end, or
// returns null. The byte just past the range must be writable; it is restored before returning.
char* execute_regex(char* buffer, size_t size, char** line_end);

// Loads the must-contain strings of matcher_dfa into a new search_literals, the exact ones first;
// leaves search_literals null when there is none or when one of them holds a newline (a set
// with one string left out would no longer be a sound prefilter). Called by both compile
// operations.
void load_must_strings();

// The automaton, built from the pattern wrapped for -w/-x.
extern Dfa matcher_dfa;

// The pattern as a class window when it is one and neither -w nor -x is given (length 0
// otherwise): every line holding a window is selected, and the window scan decides the lines in
// place of the automaton.
extern ClassWindow matcher_window;

// A required factor of the pattern when it is not a class window and has no literal prefilter
// (length 0 otherwise): a line without a window of it holds no match, so the window scan finds
// the candidate lines that the automaton decides.
extern ClassWindow matcher_factor;

// With false, later compiles leave every pattern to the automaton: the reference that tests
// compare the class window with. True at start; the program itself never calls it.
void set_class_window_use(bool use);

// With false, later compiles leave to the automaton the patterns of words between word assertions
// that they would otherwise search as fixed strings: the reference that tests compare that
// search with. True at start; the program itself never calls it.
void set_bracketed_words_use(bool use);

// How execute_regex leaves to the engine the lines of a pattern with a back-reference: kMeasured
// (the program's own) skips the automaton for a stretch where it passes most lines to the engine
// anyway; kAlways and kNever, the references that tests compare it with, make the engine decide
// every line alone, or never.
enum class EngineAlone { kMeasured, kAlways, kNever };
void set_engine_alone(EngineAlone use);

// With false, the engine deciding lines alone is handed them one by one: the reference that
// tests compare with the one scan over many lines that skips those in which no match can begin
// (where the pattern allows it). True at start; the program itself never calls it.
void set_plan_scan(bool use);

// The counting operation of a class-window pattern without a literal prefilter (see CountFn).
int64_t count_window_lines(char* buffer, size_t size);

// How many of the keywords in search_literals are exact must strings: those with a keyword index
// below this count, since they are added first. A line holding one of them is selected at once.
extern int32_t exact_must_count;

// The pattern as written, compiled by the engine, which confirms the matches the automaton
// cannot decide alone; its case_fold flag follows -i.
extern zaqregex::EnginePattern engine_pattern;

// Where the engine reports a match: ends[0] is the end of the whole match.
extern zaqregex::EngineRegisters engine_registers;

}  // namespace dorv
