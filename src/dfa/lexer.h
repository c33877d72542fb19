// The pattern lexer: turns pattern text into tokens under the syntax settings, interning the byte
// sets of letters under case folding, '.', \w, \W and bracket expressions into the record built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfa/dfa.h"
#include "dfa/dfa_syntax.h"

namespace dorv {

// Lexer state, set up afresh by parse_pattern for every parse.
extern const unsigned char* lex_cursor;  // next unread byte
extern size_t lex_remaining;             // unread bytes
extern Token previous_token;             // last token returned; decides whether '^' anchors
extern int expecting_operand;            // no operand yet in the current alternative
extern int32_t open_groups;              // open-group tokens returned minus close-group tokens
extern Dfa* target_dfa;                  // the record whose charset table receives the sets

// The counts of the last TOK_REPEAT, read by the parser before the next call. repeat_has_upper
// is 1 when an upper count was written ({m}, {m,n}, {,n}) and 0 for {m,} and {,}, which have no
// upper bound (repeat_high is then 0). Counts saturate at INT32_MAX, far beyond anything the
// parser can expand.
extern int32_t repeat_low;
extern int32_t repeat_high;
extern int repeat_has_upper;

// Set when, under case folding, a bracket expression holds a class name written in another case
// (such as [:ALPHA:]). Such a name is ordinary members in the pattern but a class name once the
// pattern is lower-cased, so a parse of the lower-cased pattern does not read it as the pattern
// does. Cleared by parse_pattern.
extern int case_changed_reading;

// The next token of the pattern, or TOK_END when no byte is left; consumes its bytes. Ends the
// process through report_automaton_error on "Unfinished \ escape", "Unbalanced [",
// "unfinished repeat count" and "malformed repeat count".
Token next_token();

// The index of set in target_dfa's charset table, appended if no equal set is there yet; the
// table's capacity doubles from 1. Exhausted memory ends the process.
int32_t intern_charset(const CharSet* set);

// 1 when the unread bytes begin with text (NUL-terminated), else 0; consumes nothing.
int pattern_continues_with(const char* text);

}  // namespace dorv
