// The pattern lexer: one token per call, read under the syntax bits and the case-fold flag, with
// just enough context (previous token, pending operand, open groups, look-ahead) to tell
// operators from ordinary bytes.
#include "dfa/lexer.h"

#include <cstring>
#include <vector>

namespace dorv {

const unsigned char* lex_cursor = nullptr;
size_t lex_remaining = 0;
Token previous_token = TOK_END;
int expecting_operand = 1;
int32_t open_groups = 0;
Dfa* target_dfa = nullptr;
int32_t repeat_low = 0;
int32_t repeat_high = 0;
int repeat_has_upper = 0;
int case_changed_reading = 0;

namespace {

constexpr int32_t COUNT_LIMIT = INT32_MAX;

// An index of target_dfa's charsets by content, so interning stays linear in the number of sets
// even for patterns with millions of bracket expressions. Open addressing, a power-of-two number
// of slots, each a charset index or -1. It mirrors charsets[0, indexed_count) of indexed_dfa and
// is rebuilt whenever the record or its count changed behind the lexer's back (a new record, or
// the count reset between the two parses of a case-folded build).
std::vector<int32_t> index_slots;
const Dfa* indexed_dfa = nullptr;
int32_t indexed_count = 0;

uint32_t charset_hash(const CharSet* set) {
  uint32_t h = 2166136261u;
  for (uint32_t word : set->words) {
    h ^= word;
    h *= 16777619u;
    h ^= h >> 15;
  }
  return h;
}

void index_insert(int32_t k) {
  size_t mask = index_slots.size() - 1;
  size_t slot = charset_hash(&target_dfa->charsets[k]) & mask;
  while (index_slots[slot] >= 0) slot = (slot + 1) & mask;
  index_slots[slot] = k;
}

// Makes the index mirror target_dfa's sets, with room for at least one more.
void refresh_index() {
  int32_t count = target_dfa->charset_count;
  bool stale = indexed_dfa != target_dfa || indexed_count != count;
  size_t wanted = index_slots.empty() ? 64 : index_slots.size();
  while (wanted < 2 * (static_cast<size_t>(count) + 1)) wanted *= 2;
  if (!stale && wanted == index_slots.size()) return;
  index_slots.assign(wanted, -1);
  for (int32_t k = 0; k < count; ++k) index_insert(k);
  indexed_dfa = target_dfa;
  indexed_count = count;
}

// The next byte of a construct that must go on; the construct's error when the pattern ends.
unsigned take_byte(const char* error_when_missing) {
  if (lex_remaining == 0) report_automaton_error(error_when_missing);
  --lex_remaining;
  return *lex_cursor++;
}

// Like pattern_continues_with, but upper-case ASCII letters of the pattern compare as lower case.
int pattern_continues_with_lowered(const char* text) {
  size_t n = std::strlen(text);
  if (lex_remaining < n) return 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned c = lex_cursor[i];
    if (class_upper(c)) c += 32;
    if (c != static_cast<unsigned char>(text[i])) return 0;
  }
  return 1;
}

// Adds c to set, with its other case when folding and c is an ASCII letter.
void add_folded(unsigned c, CharSet* set) {
  charset_add(c, set);
  if (dfa_case_fold) {
    if (class_upper(c)) {
      charset_add(c + 32, set);
    } else if (class_lower(c)) {
      charset_add(c - 32, set);
    }
  }
}

Token charset_token(const CharSet* set) {
  expecting_operand = 0;
  return TOK_CHARSET_BASE + intern_charset(set);
}

// A byte standing for itself; a letter under case folding stands for both its cases.
Token ordinary(unsigned c) {
  expecting_operand = 0;
  if (dfa_case_fold && class_alpha(c)) {
    CharSet set;
    charset_clear(&set);
    add_folded(c, &set);
    return TOK_CHARSET_BASE + intern_charset(&set);
  }
  return static_cast<Token>(c);
}

// '*', '?' and '+': operators unless nothing precedes them in the alternative and the syntax
// wants them ordinary there.
Token closure(unsigned c, Token op) {
  if (!(dfa_syntax_bits & SYN_REPEAT_OPS_ANYWHERE) && expecting_operand) return ordinary(c);
  return op;
}

// Whether an unescaped '$' is an anchor: anywhere under SYN_ANCHORS_ANYWHERE, else at the end of
// the pattern and before a close-group, an alternation bar or an alternating newline.
bool dollar_is_anchor() {
  uint32_t bits = dfa_syntax_bits;
  if (bits & SYN_ANCHORS_ANYWHERE) return true;
  if (lex_remaining == 0) return true;
  auto before_escaped = [](unsigned char c) {
    return lex_remaining >= 2 && lex_cursor[0] == '\\' && lex_cursor[1] == c;
  };
  if ((bits & SYN_PLAIN_PARENS) ? lex_cursor[0] == ')' : before_escaped(')')) return true;
  if ((bits & SYN_PLAIN_BAR) ? lex_cursor[0] == '|' : before_escaped('|')) return true;
  return (bits & SYN_NEWLINE_IS_ALT) && lex_cursor[0] == '\n';
}

// Accumulates a decimal count starting with the current byte; saturates instead of overflowing.
unsigned read_count(unsigned c, int32_t* count) {
  while (class_digit(c)) {
    int32_t digit = static_cast<int32_t>(c - '0');
    *count = *count > (COUNT_LIMIT - digit) / 10 ? COUNT_LIMIT : *count * 10 + digit;
    c = take_byte("unfinished repeat count");
  }
  return c;
}

// The body of a counted repetition, after its opening brace: {m}, {m,}, {,n}, {m,n} or {,}.
Token counted_repetition() {
  static const char unfinished[] = "unfinished repeat count";
  repeat_low = 0;
  repeat_high = 0;
  repeat_has_upper = 1;
  unsigned c = take_byte(unfinished);
  if (!class_digit(c) && c != ',') report_automaton_error("malformed repeat count");
  c = read_count(c, &repeat_low);
  if (c == ',') {
    c = take_byte(unfinished);
    repeat_has_upper = class_digit(c);
    c = read_count(c, &repeat_high);
  } else {
    repeat_high = repeat_low;
  }
  if (!(dfa_syntax_bits & SYN_PLAIN_BRACES)) {
    if (c != '\\') report_automaton_error("malformed repeat count");
    c = take_byte(unfinished);
  }
  if (c != '}') report_automaton_error("malformed repeat count");
  expecting_operand = 0;
  return TOK_REPEAT;
}

// The body of a bracket expression, after its '['. A member is taken before ']' is looked for,
// so a ']' first (or right after the negating '^') is an ordinary member.
Token bracket_expression() {
  static const char unbalanced[] = "Unbalanced [";
  uint32_t bits = dfa_syntax_bits;
  CharSet set;
  charset_clear(&set);
  bool negated = false;
  unsigned start = take_byte(unbalanced);
  if (start == '^') {
    negated = true;
    start = take_byte(unbalanced);
  }
  for (;;) {
    unsigned after = 0;
    bool named_class = false;
    if (start == '[' && (bits & SYN_CLASS_NAMES)) {
      for (const ClassNameRow* row = class_name_table; row->name != nullptr; ++row) {
        if (pattern_continues_with(row->name)) {
          for (unsigned c = 0; c < 256; ++c) {
            if (row->predicate(c)) charset_add(c, &set);
          }
          size_t length = std::strlen(row->name);
          lex_cursor += length;
          lex_remaining -= length;
          after = take_byte(unbalanced);
          named_class = true;
          break;
        }
        if (dfa_case_fold && pattern_continues_with_lowered(row->name)) case_changed_reading = 1;
      }
    }
    if (!named_class) {
      if (start == '\\' && (bits & SYN_LIST_ESCAPES)) start = take_byte(unbalanced);
      after = take_byte(unbalanced);
      unsigned last = start;
      if (after == '-') {
        unsigned end = take_byte(unbalanced);
        if (end == ']') {
          // "x-]": the '-' is a member of its own and the ']' closes the expression.
          --lex_cursor;
          ++lex_remaining;
        } else {
          if (end == '\\' && (bits & SYN_LIST_ESCAPES)) end = take_byte(unbalanced);
          after = take_byte(unbalanced);
          last = end;
        }
      }
      for (unsigned c = start; c <= last; ++c) add_folded(c, &set);
    }
    start = after;
    if (start == ']') break;
  }
  if (negated) {
    charset_invert(&set);
    if (bits & SYN_NEGATED_LIST_EXCLUDES_NEWLINE) charset_remove('\n', &set);
  }
  return charset_token(&set);
}

Token interpret(unsigned c, bool escaped) {
  uint32_t bits = dfa_syntax_bits;
  bool no_qmark_plus_alt = (bits & SYN_NO_QMARK_PLUS_ALT) != 0;
  switch (c) {
    case '^':
      if (!escaped && ((bits & SYN_ANCHORS_ANYWHERE) || previous_token == TOK_END ||
                       previous_token == TOK_LPAREN || previous_token == TOK_ALT)) {
        return TOK_LINE_START;
      }
      return ordinary(c);
    case '$':
      if (!escaped && dollar_is_anchor()) return TOK_LINE_END;
      return ordinary(c);
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (escaped && !(bits & SYN_NO_BACKREFS)) {
        expecting_operand = 0;
        return TOK_BACKREF;
      }
      return ordinary(c);
    case '<':
      return escaped ? TOK_WORD_START : ordinary(c);
    case '>':
      return escaped ? TOK_WORD_END : ordinary(c);
    case 'b':
      return escaped ? TOK_WORD_EDGE : ordinary(c);
    case 'B':
      return escaped ? TOK_NOT_WORD_EDGE : ordinary(c);
    case 'w':
    case 'W': {
      if (!escaped) return ordinary(c);
      CharSet set;
      charset_clear(&set);
      for (unsigned b = 0; b < 256; ++b) {
        if (class_alnum(b)) charset_add(b, &set);
      }
      if (c == 'W') charset_invert(&set);
      return charset_token(&set);
    }
    case '?':
    case '+': {
      bool operator_here =
          !no_qmark_plus_alt && (escaped == ((bits & SYN_ESCAPED_QMARK_PLUS) != 0));
      if (!operator_here) return ordinary(c);
      return closure(c, c == '?' ? TOK_OPTIONAL : TOK_PLUS);
    }
    case '*':
      return escaped ? ordinary(c) : closure(c, TOK_STAR);
    case '{':
      if ((bits & SYN_INTERVALS) && (escaped != ((bits & SYN_PLAIN_BRACES) != 0))) {
        return counted_repetition();
      }
      return ordinary(c);
    case '|':
      if (!no_qmark_plus_alt && (escaped != ((bits & SYN_PLAIN_BAR) != 0))) {
        expecting_operand = 1;
        return TOK_ALT;
      }
      return ordinary(c);
    case '\n':
      if (!escaped && !no_qmark_plus_alt && (bits & SYN_NEWLINE_IS_ALT)) {
        expecting_operand = 1;
        return TOK_ALT;
      }
      return ordinary(c);
    case '(':
      if (escaped != ((bits & SYN_PLAIN_PARENS) != 0)) {
        ++open_groups;
        expecting_operand = 1;
        return TOK_LPAREN;
      }
      return ordinary(c);
    case ')':
      if (escaped != ((bits & SYN_PLAIN_PARENS) != 0)) {
        if (open_groups == 0 && (bits & SYN_LONE_RPAREN_LITERAL)) return ordinary(c);
        --open_groups;
        expecting_operand = 0;
        return TOK_RPAREN;
      }
      return ordinary(c);
    case '.': {
      if (escaped) return ordinary(c);
      CharSet set;
      charset_clear(&set);
      charset_invert(&set);
      if (!(bits & SYN_DOT_MATCHES_NEWLINE)) charset_remove('\n', &set);
      if (bits & SYN_DOT_EXCLUDES_NUL) charset_remove(0, &set);
      return charset_token(&set);
    }
    case '[':
      return escaped ? ordinary(c) : bracket_expression();
    default:
      return ordinary(c);
  }
}

}  // namespace

Token next_token() {
  if (lex_remaining == 0) return TOK_END;
  unsigned c = *lex_cursor++;
  --lex_remaining;
  bool escaped = false;
  if (c == '\\') {
    // One backslash per token: the byte after it is escaped, so "\\" is an ordinary backslash.
    c = take_byte("Unfinished \\ escape");
    escaped = true;
  }
  previous_token = interpret(c, escaped);
  return previous_token;
}

int32_t intern_charset(const CharSet* set) {
  Dfa* d = target_dfa;
  refresh_index();
  size_t mask = index_slots.size() - 1;
  size_t slot = charset_hash(set) & mask;
  for (; index_slots[slot] >= 0; slot = (slot + 1) & mask) {
    if (charset_equal(&d->charsets[index_slots[slot]], set)) return index_slots[slot];
  }
  if (d->charset_capacity <= d->charset_count) {
    if (d->charset_count > INT32_MAX / 2) report_automaton_error("Memory exhausted");
    if (d->charset_capacity < 1) d->charset_capacity = 1;
    while (d->charset_capacity <= d->charset_count) d->charset_capacity *= 2;
    d->charsets = static_cast<CharSet*>(
        checked_resize(d->charsets, static_cast<size_t>(d->charset_capacity) * sizeof(CharSet)));
  }
  int32_t k = d->charset_count;
  charset_copy(set, &d->charsets[k]);
  d->charset_count = k + 1;
  index_slots[slot] = k;
  indexed_count = k + 1;
  return k;
}

int pattern_continues_with(const char* text) {
  size_t n = std::strlen(text);
  return lex_remaining >= n && std::memcmp(lex_cursor, text, n) == 0;
}

}  // namespace dorv
