// The automaton module's shared vocabulary: 256-bit byte sets, the syntax settings that decide how
// pattern text is read, the token codes of a parsed pattern, the bracket class names, and the
// module's checked memory operations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorv {

// The module's one error hook: the dialects install a function that reports the message and ends
// the process with status 2 before they build an automaton.
using AutomatonErrorHook = void (*)(const char* message);
extern AutomatonErrorHook automaton_error_hook;

// Every error of the module ends here: calls the installed hook, and ends the process with the
// message and status 2 when there is none (or it returned).
[[noreturn]] void report_automaton_error(const char* message);

// A set of byte values: byte b is a member when bit (b % 32) of words[b / 32] is set. A plain
// 32-byte value, copied and compared as a whole.
struct CharSet {
  uint32_t words[8];
};

// Non-zero when byte (0..255) is a member of set.
inline int charset_has(unsigned byte, const CharSet* set) {
  return static_cast<int>((set->words[byte >> 5] >> (byte & 31)) & 1u);
}

inline void charset_add(unsigned byte, CharSet* set) {
  set->words[byte >> 5] |= 1u << (byte & 31);
}

inline void charset_remove(unsigned byte, CharSet* set) {
  set->words[byte >> 5] &= ~(1u << (byte & 31));
}

inline void charset_copy(const CharSet* source, CharSet* destination) {
  *destination = *source;
}

inline void charset_clear(CharSet* set) {
  for (uint32_t& word : set->words) word = 0;
}

inline void charset_invert(CharSet* set) {
  for (uint32_t& word : set->words) word = ~word;
}

// 1 when both sets hold the same bytes, else 0.
inline int charset_equal(const CharSet* a, const CharSet* b) {
  for (int i = 0; i < 8; ++i) {
    if (a->words[i] != b->words[i]) return 0;
  }
  return 1;
}

// Syntax bits: how the lexer reads pattern text. Bits not named here have no effect on the
// automaton (the regular-expression engine receives the same word and reads it its own way).
constexpr uint32_t SYN_LIST_ESCAPES = 0x1;          // backslash inside brackets escapes
constexpr uint32_t SYN_ESCAPED_QMARK_PLUS = 0x2;    // \? and \+ are operators, ? and + bytes
constexpr uint32_t SYN_CLASS_NAMES = 0x4;           // [:alpha:] and friends inside brackets
constexpr uint32_t SYN_ANCHORS_ANYWHERE = 0x8;      // ^ and $ are anchors wherever they stand
constexpr uint32_t SYN_REPEAT_OPS_ANYWHERE = 0x10;  // * ? + are operators even with no operand
constexpr uint32_t SYN_DOT_MATCHES_NEWLINE = 0x40;  // . also matches newline
constexpr uint32_t SYN_DOT_EXCLUDES_NUL = 0x80;     // . does not match NUL
constexpr uint32_t SYN_NEGATED_LIST_EXCLUDES_NEWLINE = 0x100;  // [^...] never matches newline
constexpr uint32_t SYN_INTERVALS = 0x200;                      // counted repetition is recognised
constexpr uint32_t SYN_NO_QMARK_PLUS_ALT = 0x400;  // ? + | and newline are never operators
constexpr uint32_t SYN_NEWLINE_IS_ALT = 0x800;     // an unescaped newline separates alternatives
constexpr uint32_t SYN_PLAIN_BRACES = 0x1000;      // counts written {m,n} rather than \{m,n\}
constexpr uint32_t SYN_PLAIN_PARENS = 0x2000;      // groups written (...) rather than \(...\)
constexpr uint32_t SYN_NO_BACKREFS = 0x4000;       // \1..\9 are ordinary digits
constexpr uint32_t SYN_PLAIN_BAR = 0x8000;         // alternation written | rather than \|
constexpr uint32_t SYN_LONE_RPAREN_LITERAL = 0x20000;  // an unopened ) is an ordinary byte

// The syntax settings, owned by this module. set_dfa_syntax (dfa/dfa.h) writes all three.
extern uint32_t dfa_syntax_bits;  // the syntax bits above; 0 at start
extern int dfa_case_fold;         // letters match either case; the compile step toggles it
extern int dfa_syntax_given;      // set by set_dfa_syntax, never cleared; parsing needs it

// A token of a parsed pattern: 0..255 a byte, negative an end marker (-1 - k ends the k-th
// pattern), TOK_CHARSET_BASE + k the byte set charsets[k] of the record being built.
using Token = int32_t;

constexpr Token TOK_END = -1;             // end of the pattern text; the first end marker
constexpr Token TOK_EMPTY = 256;          // matches the empty string
constexpr Token TOK_BACKREF = 257;        // \1..\9; which group it names is not kept
constexpr Token TOK_LINE_START = 258;     // ^
constexpr Token TOK_LINE_END = 259;       // $
constexpr Token TOK_WORD_START = 260;     // \<
constexpr Token TOK_WORD_END = 261;       // \>
constexpr Token TOK_WORD_EDGE = 262;      // \b
constexpr Token TOK_NOT_WORD_EDGE = 263;  // \B
constexpr Token TOK_OPTIONAL = 264;       // postfix zero or one
constexpr Token TOK_STAR = 265;           // postfix zero or more
constexpr Token TOK_PLUS = 266;           // postfix one or more
constexpr Token TOK_REPEAT = 267;         // counted repetition (lexer only; the parser expands it)
constexpr Token TOK_CONCAT = 268;         // binary concatenation
constexpr Token TOK_ALT = 269;            // binary alternation inside a group
constexpr Token TOK_ALT_TOP = 270;        // binary alternation at a pattern's outermost level
constexpr Token TOK_LPAREN = 271;         // open group (lexer only)
constexpr Token TOK_RPAREN = 272;         // close group (lexer only)
constexpr Token TOK_CHARSET_BASE = 273;   // first charset token

// Class predicates: 1 when the byte value belongs to the class in the "C" locale, else 0; every
// value above 127 gives 0.
int class_alpha(unsigned c);
int class_upper(unsigned c);
int class_lower(unsigned c);
int class_digit(unsigned c);
int class_xdigit(unsigned c);
int class_space(unsigned c);
int class_punct(unsigned c);
int class_alnum(unsigned c);
int class_print(unsigned c);
int class_graph(unsigned c);
int class_cntrl(unsigned c);

// One row of the bracket class-name table. The name is stored with its closing ":]" but without
// the opening '[', which the lexer has consumed before it looks for a name.
struct ClassNameRow {
  const char* name;  // null in the terminating row
  int (*predicate)(unsigned c);
};

// alpha, upper, lower, digit, xdigit, space, punct, alnum, print, graph, cntrl, in that order
// (the lexer takes the first row that matches), then a row with a null name.
extern const ClassNameRow class_name_table[];

// Checked memory: each either succeeds or reports "Memory exhausted" through
// report_automaton_error, which does not return.
// A zero-filled block of count elements of size bytes each (an overflowing product is exhaustion).
void* checked_zeroed_alloc(size_t count, size_t size);
// A block of n bytes, n not 0, contents undefined.
void* checked_alloc(size_t n);
// block resized to n bytes, n not 0, moved if need be, contents kept up to the smaller size.
void* checked_resize(void* block, size_t n);

}  // namespace dorv
