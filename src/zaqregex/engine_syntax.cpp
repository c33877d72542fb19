// Reading pattern text: a lexer that decides what each byte means under the syntax word (the
// same rules as the automaton's lexer, quirks included) and a parser that turns the tokens into
// a postfix node array, numbering groups and checking the size and nesting limits as it goes.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "zaqregex/engine_program.h"

namespace zaqregex {

namespace {

const char kErrorTooBig[] = "Regular expression too big";
const char kErrorTrailingBackslash[] = "Trailing backslash";
const char kErrorBracket[] = "Unmatched [ or [^";
const char kErrorOpenGroup[] = "Unmatched ( or \\(";
const char kErrorCloseGroup[] = "Unmatched ) or \\)";
const char kErrorUnfinishedRepeat[] = "Unfinished repeat count";
const char kErrorMalformedRepeat[] = "Malformed repeat count";
const char kErrorBackref[] = "Invalid back reference";

// Repeat counts saturate here; any count this large makes the pattern too big anyway.
constexpr int32_t kCountLimit = INT32_MAX;

enum class Tok : uint8_t {
  kEnd,
  kError,
  kByte,
  kSet,
  kBackref,
  kAssert,
  kStar,
  kPlus,
  kOptional,
  kRepeat,
  kAlt,
  kLParen,
  kRParen,
};

struct Token {
  Tok kind;
  int32_t arg;
  Repeat repeat;
};

bool is_digit(unsigned c) {
  return c >= '0' && c <= '9';
}
bool is_upper(unsigned c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(unsigned c) {
  return c >= 'a' && c <= 'z';
}
bool is_alnum(unsigned c) {
  return is_upper(c) || is_lower(c) || is_digit(c);
}
bool is_xdigit(unsigned c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool is_space(unsigned c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}
bool is_punct(unsigned c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}
bool is_print(unsigned c) {
  return c >= 0x20 && c <= 0x7E;
}
bool is_graph(unsigned c) {
  return c >= 0x21 && c <= 0x7E;
}
bool is_cntrl(unsigned c) {
  return c <= 0x1F || c == 0x7F;
}
bool is_alpha(unsigned c) {
  return is_upper(c) || is_lower(c);
}

// Class names as they follow the '[' that opens them, searched in this order.
struct ClassName {
  const char* text;
  bool (*member)(unsigned);
};
constexpr ClassName kClassNames[] = {
    {":alpha:]", is_alpha}, {":upper:]", is_upper},   {":lower:]", is_lower},
    {":digit:]", is_digit}, {":xdigit:]", is_xdigit}, {":space:]", is_space},
    {":punct:]", is_punct}, {":alnum:]", is_alnum},   {":print:]", is_print},
    {":graph:]", is_graph}, {":cntrl:]", is_cntrl},
};

unsigned other_case(unsigned c) {
  if (is_upper(c)) return c + 32;
  if (is_lower(c)) return c - 32;
  return c;
}

struct SetPairHash {
  size_t operator()(const std::pair<ByteSet, ByteSet>& pair) const {
    uint64_t h = 0x9E3779B97F4A7C15u;
    for (uint64_t w : pair.first.words) h = (h ^ w) * 0x100000001B3u;
    for (uint64_t w : pair.second.words) h = (h ^ w) * 0x100000001B3u;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
struct SetPairEqual {
  bool operator()(const std::pair<ByteSet, ByteSet>& a,
                  const std::pair<ByteSet, ByteSet>& b) const {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};

struct Lexer {
  const unsigned char* cursor = nullptr;
  size_t remaining = 0;
  unsigned long bits = 0;
  Tok previous = Tok::kEnd;
  bool expecting_operand = true;
  int64_t open_groups = 0;
  const char* error = nullptr;
  ParsedPattern* out = nullptr;
  std::unordered_map<std::pair<ByteSet, ByteSet>, int32_t, SetPairHash, SetPairEqual> interned;

  bool has(unsigned long bit) const { return (bits & bit) != 0; }

  Token fail(const char* message) {
    error = message;
    return Token{Tok::kError, 0, {}};
  }

  // Takes the next byte into *c, or records the error when none is left.
  bool take(unsigned* c, const char* message) {
    if (remaining == 0) {
      error = message;
      return false;
    }
    *c = *cursor++;
    --remaining;
    return true;
  }

  bool continues_with(const char* text) const {
    size_t n = std::strlen(text);
    return remaining >= n && std::memcmp(cursor, text, n) == 0;
  }

  Token set_token(const ByteSet& plain, const ByteSet& folded) {
    expecting_operand = false;
    auto [it, added] =
        interned.try_emplace({plain, folded}, static_cast<int32_t>(out->sets.size()));
    if (added) {
      out->sets.push_back(plain);
      out->folded_sets.push_back(folded);
    }
    return Token{Tok::kSet, it->second, {}};
  }

  Token ordinary(unsigned c) {
    expecting_operand = false;
    return Token{Tok::kByte, static_cast<int32_t>(c), {}};
  }

  Token closure(unsigned c, Tok op) {
    if (!has(SYN_REPEAT_OPS_ANYWHERE) && expecting_operand) return ordinary(c);
    return Token{op, 0, {}};
  }

  // The argument of an alternation token is 1 for a newline, which starts another pattern.
  Token alternation(int32_t newline) {
    expecting_operand = true;
    return Token{Tok::kAlt, newline, {}};
  }

  Token open_group() {
    ++open_groups;
    expecting_operand = true;
    return Token{Tok::kLParen, 0, {}};
  }

  Token close_group(unsigned c) {
    if (open_groups == 0 && has(SYN_LONE_RPAREN_LITERAL)) return ordinary(c);
    --open_groups;
    expecting_operand = false;
    return Token{Tok::kRParen, 0, {}};
  }

  bool followed_by_escaped(unsigned c) const {
    return remaining >= 2 && cursor[0] == '\\' && cursor[1] == c;
  }

  // An unescaped '$' anchors anywhere under SYN_ANCHORS_ANYWHERE, else only at the end of the
  // pattern and before a close-group, an alternation bar or an alternating newline.
  bool dollar_anchors() const {
    if (has(SYN_ANCHORS_ANYWHERE) || remaining == 0) return true;
    if (has(SYN_PLAIN_PARENS) ? cursor[0] == ')' : followed_by_escaped(')')) return true;
    if (has(SYN_PLAIN_BAR) ? cursor[0] == '|' : followed_by_escaped('|')) return true;
    return has(SYN_NEWLINE_IS_ALT) && cursor[0] == '\n';
  }

  bool read_count(unsigned* c, int32_t* count) {
    while (is_digit(*c)) {
      int32_t digit = static_cast<int32_t>(*c - '0');
      *count = *count > (kCountLimit - digit) / 10 ? kCountLimit : *count * 10 + digit;
      if (!take(c, kErrorUnfinishedRepeat)) return false;
    }
    return true;
  }

  // After the opening brace: {m}, {m,}, {,n}, {m,n} or {,}.
  Token counted_repetition() {
    Repeat repeat{0, 0, true};
    unsigned c;
    if (!take(&c, kErrorUnfinishedRepeat)) return fail(error);
    if (!is_digit(c) && c != ',') return fail(kErrorMalformedRepeat);
    if (!read_count(&c, &repeat.low)) return fail(error);
    if (c == ',') {
      if (!take(&c, kErrorUnfinishedRepeat)) return fail(error);
      repeat.has_upper = is_digit(c);
      if (!read_count(&c, &repeat.high)) return fail(error);
    } else {
      repeat.high = repeat.low;
    }
    if (!has(SYN_PLAIN_BRACES)) {
      if (c != '\\') return fail(kErrorMalformedRepeat);
      if (!take(&c, kErrorUnfinishedRepeat)) return fail(error);
    }
    if (c != '}') return fail(kErrorMalformedRepeat);
    expecting_operand = false;
    return Token{Tok::kRepeat, 0, repeat};
  }

  // After the '['. The first member is taken before ']' is looked for, so a ']' right after the
  // '[' or the negating '^' is a member. Listed bytes and ranges fold under case folding; the
  // members of a class name do not.
  Token bracket_expression() {
    ByteSet listed{}, folded{}, classes{};
    bool negated = false;
    unsigned start;
    if (!take(&start, kErrorBracket)) return fail(error);
    if (start == '^') {
      negated = true;
      if (!take(&start, kErrorBracket)) return fail(error);
    }
    for (;;) {
      unsigned after = 0;
      bool named = false;
      if (start == '[' && has(SYN_CLASS_NAMES)) {
        for (const ClassName& name : kClassNames) {
          if (!continues_with(name.text)) continue;
          for (unsigned c = 0; c < 128; ++c) {
            if (name.member(c)) byteset_add(classes, c);
          }
          size_t n = std::strlen(name.text);
          cursor += n;
          remaining -= n;
          if (!take(&after, kErrorBracket)) return fail(error);
          named = true;
          break;
        }
      }
      if (!named) {
        if (start == '\\' && has(SYN_LIST_ESCAPES) && !take(&start, kErrorBracket)) {
          return fail(error);
        }
        unsigned end = start;
        if (!take(&after, kErrorBracket)) return fail(error);
        if (after == '-') {
          unsigned next;
          if (!take(&next, kErrorBracket)) return fail(error);
          if (next == ']') {
            --cursor;
            ++remaining;
          } else {
            end = next;
            if (end == '\\' && has(SYN_LIST_ESCAPES) && !take(&end, kErrorBracket)) {
              return fail(error);
            }
            if (!take(&after, kErrorBracket)) return fail(error);
          }
        }
        for (unsigned c = start; c <= end; ++c) {
          byteset_add(listed, c);
          byteset_add(folded, c);
          if (c < 128) byteset_add(folded, other_case(c));
        }
      }
      start = after;
      if (start == ']') break;
    }
    for (int i = 0; i < 4; ++i) {
      listed.words[i] |= classes.words[i];
      folded.words[i] |= classes.words[i];
    }
    if (negated) {
      for (int i = 0; i < 4; ++i) {
        listed.words[i] = ~listed.words[i];
        folded.words[i] = ~folded.words[i];
      }
      if (has(SYN_NEGATED_LIST_EXCLUDES_NEWLINE)) {
        listed.words[0] &= ~(uint64_t{1} << '\n');
        folded.words[0] &= ~(uint64_t{1} << '\n');
      }
    }
    return set_token(listed, folded);
  }

  Token word_letters(bool negated) {
    ByteSet set{};
    for (unsigned c = 0; c < 128; ++c) {
      if (is_alnum(c)) byteset_add(set, c);
    }
    if (negated) {
      for (uint64_t& w : set.words) w = ~w;
    }
    return set_token(set, set);
  }

  Token dot() {
    ByteSet set;
    for (uint64_t& w : set.words) w = ~uint64_t{0};
    if (!has(SYN_DOT_MATCHES_NEWLINE)) set.words[0] &= ~(uint64_t{1} << '\n');
    if (has(SYN_DOT_EXCLUDES_NUL)) set.words[0] &= ~uint64_t{1};
    return set_token(set, set);
  }

  Token assertion(AssertKind kind) { return Token{Tok::kAssert, kind, {}}; }

  Token interpret(unsigned c, bool escaped) {
    const bool no_qmark_plus_alt = has(SYN_NO_QMARK_PLUS_ALT);
    switch (c) {
      case '^':
        if (!escaped && (has(SYN_ANCHORS_ANYWHERE) || previous == Tok::kEnd ||
                         previous == Tok::kLParen || previous == Tok::kAlt)) {
          return assertion(kLineStart);
        }
        return ordinary(c);
      case '$':
        if (!escaped && dollar_anchors()) return assertion(kLineEnd);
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
        if (escaped && !has(SYN_NO_BACKREFS)) {
          expecting_operand = false;
          return Token{Tok::kBackref, static_cast<int32_t>(c - '0'), {}};
        }
        return ordinary(c);
      case '<':
        return escaped ? assertion(kWordStart) : ordinary(c);
      case '>':
        return escaped ? assertion(kWordEnd) : ordinary(c);
      case 'b':
        return escaped ? assertion(kWordEdge) : ordinary(c);
      case 'B':
        return escaped ? assertion(kNotWordEdge) : ordinary(c);
      case 'w':
      case 'W':
        return escaped ? word_letters(c == 'W') : ordinary(c);
      case '?':
      case '+':
        if (no_qmark_plus_alt || escaped != has(SYN_ESCAPED_QMARK_PLUS)) return ordinary(c);
        return closure(c, c == '?' ? Tok::kOptional : Tok::kPlus);
      case '*':
        return escaped ? ordinary(c) : closure(c, Tok::kStar);
      case '{':
        if (has(SYN_INTERVALS) && escaped != has(SYN_PLAIN_BRACES)) return counted_repetition();
        return ordinary(c);
      case '|':
        if (!no_qmark_plus_alt && escaped != has(SYN_PLAIN_BAR)) return alternation(0);
        return ordinary(c);
      case '\n':
        if (!escaped && !no_qmark_plus_alt && has(SYN_NEWLINE_IS_ALT)) return alternation(1);
        return ordinary(c);
      case '(':
        return escaped != has(SYN_PLAIN_PARENS) ? open_group() : ordinary(c);
      case ')':
        return escaped != has(SYN_PLAIN_PARENS) ? close_group(c) : ordinary(c);
      case '.':
        return escaped ? ordinary(c) : dot();
      case '[':
        return escaped ? ordinary(c) : bracket_expression();
      default:
        return ordinary(c);
    }
  }

  Token next() {
    if (remaining == 0) return Token{Tok::kEnd, 0, {}};
    unsigned c = *cursor++;
    --remaining;
    bool escaped = false;
    if (c == '\\') {
      if (remaining == 0) return fail(kErrorTrailingBackslash);
      c = *cursor++;
      --remaining;
      escaped = true;
    }
    Token token = interpret(c, escaped);
    previous = token.kind;
    return token;
  }
};

// A pending operand of the postfix array: where its subtree starts and how many tokens it
// stands for once counted repetition is expanded.
struct Operand {
  uint32_t start;
  uint64_t expanded;
  uint64_t code;  // instructions of its program
  bool groups;    // it holds a group
};

// One open group, or the outermost level.
struct Level {
  int32_t group;         // 0 at the outermost level
  bool after_alt;        // the current branch follows an alternation operator
  uint32_t branch_size;  // closures in the current branch so far
};

struct Parser {
  Lexer lexer;
  ParsedPattern* out = nullptr;
  Token lookahead{};
  std::vector<Operand> operands;
  std::vector<Level> levels;
  uint64_t total = 0;       // expanded tokens of all pending operands
  uint64_t total_code = 0;  // their instructions
  // Groups are numbered afresh in each pattern of a newline-separated list, so that every
  // pattern's back-references name its own groups; out->group_count is the largest count.
  int32_t numbered = 0;
  bool closed[10] = {};
  const char* error = nullptr;

  bool advance() {
    lookahead = lexer.next();
    if (lookahead.kind == Tok::kError) {
      error = lexer.error;
      return false;
    }
    return true;
  }

  // The stream ends with an end marker and a concatenation: two more tokens; the program with
  // its match instruction.
  bool within_limit() {
    if (total + 2 > kMaxExpandedSize || out->nodes.size() >= kMaxExpandedSize ||
        total_code + 1 > kMaxProgramSize) {
      error = kErrorTooBig;
      return false;
    }
    return true;
  }

  bool emit_leaf(NodeKind kind, int32_t arg, bool nullable) {
    uint32_t index = static_cast<uint32_t>(out->nodes.size());
    out->nodes.push_back(Node{kind, nullable, arg, 1});
    const uint64_t code = kind == NodeKind::kEmpty ? 0 : 1;
    operands.push_back(Operand{index, 1, code, false});
    total += 1;
    total_code += code;
    return within_limit();
  }

  bool emit_unary(NodeKind kind, int32_t arg, uint64_t expanded) {
    Operand& operand = operands.back();
    uint32_t index = static_cast<uint32_t>(out->nodes.size());
    const bool body_nullable = out->nodes[index - 1].nullable;
    bool nullable = body_nullable;
    if (kind == NodeKind::kStar || kind == NodeKind::kOptional) nullable = true;
    // A loop around a body that can match the empty string takes two more instructions.
    const uint64_t e = operand.code;
    const uint64_t guard = body_nullable ? 1 : 0;
    uint64_t code = e;
    switch (kind) {
      case NodeKind::kStar:
        code = e + 2 + guard;
        break;
      case NodeKind::kPlus:
        code = e + 1 + guard;
        break;
      case NodeKind::kOptional:
        code = e + 1;
        break;
      case NodeKind::kGroup:
        code = e + (arg <= 9 ? 2 : 0);
        break;
      default: {
        const Repeat& repeat = out->repeats[static_cast<size_t>(arg)];
        if (repeat.low == 0) nullable = true;
        code = repeat_code(e, guard, repeat);
        break;
      }
    }
    out->nodes.push_back(Node{kind, nullable, arg, index - operand.start + 1});
    operand.groups |= kind == NodeKind::kGroup;
    total += expanded - operand.expanded;
    operand.expanded = expanded;
    total_code += code - operand.code;
    operand.code = code;
    return within_limit();
  }

  bool emit_binary(NodeKind kind) {
    Operand right = operands.back();
    operands.pop_back();
    Operand& left = operands.back();
    uint32_t index = static_cast<uint32_t>(out->nodes.size());
    bool l = out->nodes[right.start - 1].nullable;
    bool r = out->nodes[index - 1].nullable;
    bool nullable = kind == NodeKind::kConcat ? l && r : l || r;
    out->nodes.push_back(Node{kind, nullable, 0, index - left.start + 1});
    left.expanded += right.expanded + 1;
    left.groups |= right.groups;
    total += 1;
    const uint64_t jumps = kind == NodeKind::kAlt ? 2 : 0;
    left.code += right.code + jumps;
    total_code += jumps;
    return within_limit();
  }

  // Tokens that {low,high} of an operand of n tokens expands to: the operand, a plus when there
  // is no upper bound, an optional when the lower count is 0, then one copy and a concatenation
  // per further mandatory repetition, and a copy, an optional and a concatenation per optional
  // one. An upper count written as 0 leaves one empty operand.
  static uint64_t repeat_size(uint64_t n, const Repeat& repeat) {
    if (repeat.has_upper && repeat.high == 0 && repeat.low == 0) return 1;
    uint64_t low = static_cast<uint64_t>(repeat.low);
    uint64_t high = static_cast<uint64_t>(repeat.high);
    uint64_t size = n + !repeat.has_upper + (low == 0);
    if (low > 1) size += (low - 1) * (n + 1);
    uint64_t done = low > 1 ? low : 1;
    if (repeat.has_upper && high > done) size += (high - done) * (n + 2);
    return size;
  }

  // Instructions of {low,high} of an operand of e instructions, as the program is laid out:
  // {m,} is a loop and m-1 copies, {m,n} m copies and a chain of optional ones.
  static uint64_t repeat_code(uint64_t e, uint64_t guard, const Repeat& repeat) {
    const uint64_t low = static_cast<uint64_t>(repeat.low);
    if (!repeat.has_upper) return low == 0 ? e + 2 + guard : e + 1 + guard + (low - 1) * e;
    const uint64_t high = std::max(static_cast<uint64_t>(repeat.high), low);
    return low * e + (high - low) * (e + 1);
  }

  static bool simple_loop(NodeKind kind) {
    return kind == NodeKind::kStar || kind == NodeKind::kPlus || kind == NodeKind::kOptional;
  }

  // A *, + or ? right after another of them becomes one operator when no capture can tell them
  // apart: (e*)*, (e+)*, (e?)*, (e+)?, (e?)+ are e*, (e+)+ is e+, (e?)? is e?. That holds for
  // an operand without groups (only the position tells two ways apart), and for one with groups
  // that cannot match the empty string: then every iteration of the stacked form consumes, so
  // its ways are the single loop's sequences of iterations, each group holding what its last
  // iteration captured, and they come first in the single loop's order. An operand with groups
  // that can match empty stays as written, as an empty iteration between two others (the end of
  // an inner loop) can leave a group set that the single loop never could. Stacked loops left as
  // written make the backtracking matcher keep a state per way of splitting a run among them.
  bool merge_closure(NodeKind kind) {
    Operand& operand = operands.back();
    Node& loop = out->nodes.back();
    if (engine_testing.stacked_loops_as_written || !simple_loop(loop.kind) || !simple_loop(kind))
      return false;
    if (operand.groups && out->nodes[out->nodes.size() - 2].nullable) return false;
    if (loop.kind == kind) return true;
    const uint64_t guard = out->nodes[out->nodes.size() - 2].nullable ? 1 : 0;
    const uint64_t body = operand.code - (loop.kind == NodeKind::kOptional ? 1 : 1 + guard) -
                          (loop.kind == NodeKind::kStar ? 1 : 0);
    loop.kind = NodeKind::kStar;
    loop.nullable = true;
    total_code += body + 2 + guard - operand.code;
    operand.code = body + 2 + guard;
    return true;
  }

  bool apply_closure() {
    if (merge_closure(lookahead.kind == Tok::kStar       ? NodeKind::kStar
                      : lookahead.kind == Tok::kPlus     ? NodeKind::kPlus
                      : lookahead.kind == Tok::kOptional ? NodeKind::kOptional
                                                         : NodeKind::kRepeat)) {
      return within_limit();
    }
    switch (lookahead.kind) {
      case Tok::kStar:
        return emit_unary(NodeKind::kStar, 0, operands.back().expanded + 1);
      case Tok::kPlus:
        return emit_unary(NodeKind::kPlus, 0, operands.back().expanded + 1);
      case Tok::kOptional:
        return emit_unary(NodeKind::kOptional, 0, operands.back().expanded + 1);
      default: {
        out->repeats.push_back(lookahead.repeat);
        uint64_t size = repeat_size(operands.back().expanded, lookahead.repeat);
        if (size > kMaxExpandedSize) {
          error = kErrorTooBig;
          return false;
        }
        return emit_unary(NodeKind::kRepeat, static_cast<int32_t>(out->repeats.size() - 1), size);
      }
    }
  }

  static bool is_closure_op(Tok kind) {
    return kind == Tok::kStar || kind == Tok::kPlus || kind == Tok::kOptional ||
           kind == Tok::kRepeat;
  }

  // The grammar (alternation of branches of closures of atoms, groups nesting alternations) is
  // run as a loop over an explicit stack of levels, so nesting costs no native stack.
  bool run() {
    levels.push_back(Level{0, false, 0});
    if (!advance()) return false;
    for (;;) {
      // An atom.
      switch (lookahead.kind) {
        case Tok::kByte:
          if (!emit_leaf(NodeKind::kByte, lookahead.arg, false) || !advance()) return false;
          break;
        case Tok::kSet:
          if (!emit_leaf(NodeKind::kSet, lookahead.arg, false) || !advance()) return false;
          break;
        case Tok::kAssert:
          if (!emit_leaf(NodeKind::kAssert, lookahead.arg, true) || !advance()) return false;
          break;
        case Tok::kBackref:
          if (lookahead.arg > numbered || !closed[lookahead.arg]) {
            error = kErrorBackref;
            return false;
          }
          out->has_backrefs = true;
          if (!emit_leaf(NodeKind::kBackref, lookahead.arg, true) || !advance()) return false;
          break;
        case Tok::kLParen:
          if (levels.size() > kMaxGroupNesting) {
            error = kErrorTooBig;
            return false;
          }
          levels.push_back(Level{++numbered, false, 0});
          out->group_count = std::max(out->group_count, numbered);
          if (!advance()) return false;
          continue;
        default:
          if (!emit_leaf(NodeKind::kEmpty, 0, true)) return false;
          break;
      }
      for (;;) {
        while (is_closure_op(lookahead.kind)) {
          if (!apply_closure() || !advance()) return false;
        }
        // A closure is complete.
        Level& level = levels.back();
        if (++level.branch_size > 1 && !emit_binary(NodeKind::kConcat)) return false;
        Tok kind = lookahead.kind;
        if (kind != Tok::kRParen && kind != Tok::kAlt && kind != Tok::kEnd) break;
        // The branch is complete.
        if (level.after_alt && !emit_binary(NodeKind::kAlt)) return false;
        if (kind == Tok::kAlt) {
          if (level.group == 0 && lookahead.arg == 1) {
            numbered = 0;
            std::fill(std::begin(closed), std::end(closed), false);
          }
          level.after_alt = true;
          level.branch_size = 0;
          if (!advance()) return false;
          break;
        }
        // The alternation is complete.
        if (level.group == 0) {
          if (kind != Tok::kEnd) {
            error = kErrorCloseGroup;
            return false;
          }
          return true;
        }
        if (kind != Tok::kRParen) {
          error = kErrorOpenGroup;
          return false;
        }
        int32_t group = level.group;
        levels.pop_back();
        if (!emit_unary(NodeKind::kGroup, group, operands.back().expanded)) return false;
        if (group <= 9) closed[group] = true;
        if (!advance()) return false;
        // The group is an atom of the enclosing closure: go on with its operators.
      }
    }
  }
};

}  // namespace

const char* parse_pattern_text(const unsigned char* pattern, size_t length, unsigned long syntax,
                               ParsedPattern* out) {
  // A byte of pattern text makes at most two nodes (a leaf or an operator, and the
  // concatenation or alternation joining it), so a long pattern's nodes never move as they grow.
  out->nodes.reserve(2 * length + 2);
  Parser parser;
  parser.out = out;
  parser.lexer.cursor = pattern;
  parser.lexer.remaining = length;
  parser.lexer.bits = syntax;
  parser.lexer.out = out;
  if (!parser.run()) return parser.error;
  out->code_size = parser.total_code + 1;
  return nullptr;
}

}  // namespace zaqregex
