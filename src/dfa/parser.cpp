// The pattern parser. The grammar is
//   alternation: branch (ALT branch)*     branch: closure closure*
//   closure: atom (? | * | + | {m,n})*    atom: leaf | ( alternation ) | nothing
// and the output is postfix: operands first, then the operator joining them. The descent runs on
// an explicit stack of open groups instead of recursing, so deep nesting costs heap, not stack.
#include "dfa/parser.h"

#include <vector>

#include "dfa/lexer.h"

namespace dorv {

Token lookahead = TOK_END;
int32_t postfix_depth = 0;

namespace {

// One level of the descent: the outermost alternation or an open group.
struct GroupLevel {
  bool outermost;    // alternatives here are joined by TOK_ALT_TOP
  bool has_branch;   // a complete branch precedes the current one
  bool has_closure;  // the current branch already holds a closure
};

std::vector<GroupLevel> group_levels;

bool is_atom(Token t) {
  return t >= 0 &&
         (t <= 255 || (t >= TOK_BACKREF && t <= TOK_NOT_WORD_EDGE) || t >= TOK_CHARSET_BASE);
}

bool is_unary(Token t) {
  return t == TOK_OPTIONAL || t == TOK_STAR || t == TOK_PLUS;
}

bool is_binary(Token t) {
  return t == TOK_CONCAT || t == TOK_ALT || t == TOK_ALT_TOP;
}

// A repetition whose upper count is written as 0 ({0}, {0,0}, {,0}) matches only the empty
// string: the operand, already emitted from index first, is replaced by TOK_EMPTY.
void replace_operand_with_empty(int32_t first) {
  Dfa* d = target_dfa;
  for (int32_t i = first; i < d->token_count; ++i) {
    Token t = d->token_array[i];
    if (t != TOK_EMPTY && !is_unary(t) && !is_binary(t)) --d->position_count;
  }
  d->token_count = first;
  --postfix_depth;  // the operand's one pending value, taken over by TOK_EMPTY
  emit_token(TOK_EMPTY);
}

// Expands the counted repetition just read (repeat_low, repeat_high, repeat_has_upper) into
// copies of its operand, the subexpression at the end of the stream.
void expand_repetition() {
  Dfa* d = target_dfa;
  int64_t low = repeat_low;
  int64_t high = repeat_high;
  bool bounded = repeat_has_upper != 0;
  int32_t end = d->token_count;
  int32_t n = subexpression_length(end);
  int32_t first = end - n;
  if (bounded && high == 0 && low == 0) {
    replace_operand_with_empty(first);
    return;
  }
  // Counted in 64 bits: n < 2^30 and the counts < 2^31, so nothing here can overflow.
  int64_t added = (bounded ? 0 : 1) + (low == 0 ? 1 : 0);
  if (low > 1) added += (low - 1) * (n + 1);
  int64_t copied = low > 1 ? low : 1;
  if (bounded && high > copied) added += (high - copied) * (n + 2);
  if (added > 0 && end + added > MAX_EXPANDED_TOKENS) report_automaton_error("Memory exhausted");

  if (!bounded) emit_token(TOK_PLUS);
  if (low == 0) emit_token(TOK_OPTIONAL);
  int64_t i = 1;
  for (; i < low; ++i) {
    copy_tokens(first, n);
    emit_token(TOK_CONCAT);
  }
  if (bounded) {
    for (; i < high; ++i) {
      copy_tokens(first, n);
      emit_token(TOK_OPTIONAL);
      emit_token(TOK_CONCAT);
    }
  }
}

// The postfix operators after an atom; each applies to everything before it in the closure.
void parse_closure_operators() {
  while (lookahead == TOK_OPTIONAL || lookahead == TOK_STAR || lookahead == TOK_PLUS ||
         lookahead == TOK_REPEAT) {
    if (lookahead == TOK_REPEAT) {
      expand_repetition();
    } else {
      emit_token(lookahead);
    }
    lookahead = next_token();
  }
}

// The outermost alternation of a pattern, with every nested group, up to TOK_END or a
// TOK_RPAREN that no group is waiting for.
void parse_alternation() {
  group_levels.clear();
  group_levels.push_back({true, false, false});
  for (;;) {
    // An atom: a leaf, the start of a group, or an empty operand (consuming nothing).
    if (is_atom(lookahead)) {
      emit_token(lookahead);
      lookahead = next_token();
    } else if (lookahead == TOK_LPAREN) {
      if (group_levels.size() > static_cast<size_t>(MAX_GROUP_NESTING)) {
        report_automaton_error("Regular expression too big");
      }
      lookahead = next_token();
      group_levels.push_back({false, false, false});
      continue;
    } else {
      emit_token(TOK_EMPTY);
    }
    // Finish the closure, then the branch, alternation and group it ends, as far as the
    // lookahead says; go on with the next atom as soon as one is due.
    for (;;) {
      parse_closure_operators();
      GroupLevel& level = group_levels.back();
      if (level.has_closure) {
        emit_token(TOK_CONCAT);
      } else {
        level.has_closure = true;
      }
      if (lookahead != TOK_RPAREN && lookahead != TOK_ALT && lookahead >= 0) break;
      if (level.has_branch) {
        emit_token(level.outermost ? TOK_ALT_TOP : TOK_ALT);
      } else {
        level.has_branch = true;
      }
      if (lookahead == TOK_ALT) {
        lookahead = next_token();
        level.has_closure = false;
        break;
      }
      if (group_levels.size() == 1) return;
      group_levels.pop_back();
      if (lookahead != TOK_RPAREN) report_automaton_error("Unbalanced (");
      lookahead = next_token();
    }
  }
}

}  // namespace

void parse_pattern(const char* pattern, size_t length, Dfa* d) {
  target_dfa = d;
  lex_cursor = reinterpret_cast<const unsigned char*>(pattern);
  lex_remaining = length;
  previous_token = TOK_END;
  expecting_operand = 1;
  open_groups = 0;
  case_changed_reading = 0;
  if (!dfa_syntax_given) report_automaton_error("No syntax specified");
  lookahead = next_token();
  postfix_depth = d->stack_depth;
  parse_alternation();
  if (lookahead != TOK_END) report_automaton_error("Unbalanced )");
  emit_token(TOK_END - d->pattern_count);
  emit_token(TOK_CONCAT);
  if (d->pattern_count != 0) emit_token(TOK_ALT_TOP);
  ++d->pattern_count;
}

void emit_token(Token token) {
  Dfa* d = target_dfa;
  if (d->token_count >= d->token_capacity) {
    if (d->token_count >= MAX_TOKENS) report_automaton_error("Memory exhausted");
    if (d->token_capacity < 1) d->token_capacity = 1;
    while (d->token_capacity <= d->token_count) d->token_capacity *= 2;
    d->token_array = static_cast<Token*>(
        checked_resize(d->token_array, static_cast<size_t>(d->token_capacity) * sizeof(Token)));
  }
  d->token_array[d->token_count++] = token;
  if (is_binary(token)) {
    --postfix_depth;
  } else if (token == TOK_EMPTY) {
    ++postfix_depth;
  } else if (!is_unary(token)) {
    ++d->position_count;
    ++postfix_depth;
  }
  if (postfix_depth > d->stack_depth) d->stack_depth = postfix_depth;
}

int32_t subexpression_length(int32_t end) {
  const Token* tokens = target_dfa->token_array;
  // Operands still to be found: a binary operator needs one more than it completes.
  int64_t pending = 1;
  int32_t i = end;
  while (pending > 0 && i > 0) {
    Token t = tokens[--i];
    if (is_binary(t)) {
      ++pending;
    } else if (!is_unary(t)) {
      --pending;
    }
  }
  return end - i;
}

void copy_tokens(int32_t first, int32_t count) {
  // Read afresh each time: an emit may move the array.
  for (int32_t i = 0; i < count; ++i) emit_token(target_dfa->token_array[first + i]);
}

}  // namespace dorv
