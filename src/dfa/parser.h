// The pattern parser: reads a pattern through the lexer and appends it to a record as a postfix
// token stream, with counted repetition expanded into copies of its operand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfa/dfa.h"
#include "dfa/dfa_syntax.h"

namespace dorv {

// Groups may nest this deep; one more open group is "Regular expression too big". The
// regular-expression engine, which compiles the user's pattern before the automaton does, allows
// 4096 levels; the automaton allows one more for the group in which -w and -x wrap the pattern,
// so every pattern the engine accepts also builds here.
constexpr int32_t MAX_GROUP_NESTING = 4096 + 1;

// A counted repetition whose expansion would make the token stream longer than this ends with
// "Memory exhausted" before anything is allocated for it (a\{32767\}\{32767\} fails at once).
constexpr int32_t MAX_EXPANDED_TOKENS = 1 << 25;

// No token stream grows past this, whatever produced it, so indices and capacities stay well
// inside 32 bits; reaching it is "Memory exhausted".
constexpr int32_t MAX_TOKENS = 1 << 30;

// Parser state of the parse in progress.
extern Token lookahead;        // the current token, not consumed yet
extern int32_t postfix_depth;  // operands pending after evaluating the tokens emitted so far

// Appends the pattern (length bytes, any byte values) to d: its postfix stream, its end marker
// -1 - pattern_count, TOK_CONCAT, and TOK_ALT_TOP when d already held a pattern; raises
// stack_depth and position_count and counts the pattern. d's token and charset arrays must be
// allocated with capacity at least 1. Errors ("No syntax specified", "Unbalanced (",
// "Unbalanced )", "Regular expression too big", the lexer's, "Memory exhausted") end the process
// through report_automaton_error.
void parse_pattern(const char* pattern, size_t length, Dfa* d);

// Appends one token to target_dfa's stream and accounts for it in postfix_depth, stack_depth and
// position_count.
void emit_token(Token token);

// The number of tokens of the subexpression that ends just before index end of target_dfa's
// stream. Walks backwards without recursion, however deep the subexpression.
int32_t subexpression_length(int32_t end);

// Emits again the count tokens that start at index first.
void copy_tokens(int32_t first, int32_t count);

}  // namespace dorv
