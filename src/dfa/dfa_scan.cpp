// The automaton's life: preparing a record, building it from pattern text, scanning bytes with it
// and releasing it.
//
// A state of the automaton is a set of positions of the parsed pattern (leaves that consume a
// byte or end the pattern), each with a context mask saying in which surroundings it may be
// taken, together with the class of the byte before it (newline, letter or other). The initial
// state holds the pattern's first positions. A state's row gives, for every byte value, the state
// reached by consuming it; rows are computed only when the scan first needs them, and all of them
// are discarded together once the row cache is full, while the states themselves are kept.
//
// The scan's inner loop follows row links rather than rows: a non-accepting state's links name,
// per byte, the successor's links directly, so each byte costs one load that depends on the last
// one instead of two (the state's row, then its entry). transition_rows hold only the rows of
// states that cannot accept, and their newline entries are all -1; a link is null wherever the
// row names -1, a state that may accept, or a state without a row. So one null test per byte
// leaves the loop for every exceptional case at once: a state that may accept, a row not built
// yet, a newline, and the sentinel newline stored at the range end, which is why the loop needs no
// bounds test. Links start out null and are set as the scan takes them once the successor's row
// exists. Outside the loop the scan tests acceptance against the class of the next byte, builds a
// missing row or steps through the state's memo instead, or restarts after a newline.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dfa/dfa_internal.h"
#include "dfa/lexer.h"
#include "dfa/must_strings.h"
#include "dfa/parser.h"

namespace dorv {

int32_t byte_context_class[256] = {};
int32_t context_classes_ready = 0;

namespace {

constexpr unsigned char NEWLINE = 10;

// What the states' growth asks of the scan before it builds another row.
enum class Growth { fine, over_budget, runaway };

// The states are discarded once they hold more than the budget; that is a runaway, which also
// leaves lines to the engine, when the budget filled up at a few bytes per state made, or, past a
// floor, when there are so many states for the bytes scanned since they were last
// discarded that nearly every byte must be making new ones (see dfa_tuning.h).
Growth growth(const Dfa* d, int64_t scanned) {
  int64_t states = d->state_count;
  if (states > RUNAWAY_STATE_FLOOR && states * RUNAWAY_BYTES_PER_STATE > scanned) {
    return Growth::runaway;
  }
  if (d->state_bytes + d->row_memo_bytes <= automaton_memory_budget(d)) return Growth::fine;
  return states * RUNAWAY_BYTES_PER_STATE > scanned ? Growth::runaway : Growth::over_budget;
}

// Leaves the line holding from, up to its newline or the sentinel, to the engine.
char* hand_over_line(Dfa* d, const unsigned char* from, const unsigned char* limit, int* backref) {
  const auto* newline = static_cast<const unsigned char*>(
      std::memchr(from, NEWLINE, static_cast<size_t>(limit - from) + 1));
  d->engine_stretch -= newline + 1 - from;
  *backref = 1;
  return const_cast<char*>(reinterpret_cast<const char*>(newline));
}

void fill_byte_context_class() {
  for (unsigned c = 0; c < 256; ++c) {
    byte_context_class[c] = c == NEWLINE ? 4 : class_alnum(c) ? 2 : 1;
  }
  context_classes_ready = 1;
}

// What a leaf tells the must-string pass: a known byte or nothing about the text.
enum class LeafKind { byte, charset, empty, backref, anchor, end, operator_token };

LeafKind kind_of(Token token) {
  if (token < 0) return LeafKind::end;
  if (token < 256) return LeafKind::byte;
  if (token >= TOK_CHARSET_BASE) return LeafKind::charset;
  if (token == TOK_EMPTY) return LeafKind::empty;
  if (token == TOK_BACKREF) return LeafKind::backref;
  if (token >= TOK_LINE_START && token <= TOK_NOT_WORD_EDGE) return LeafKind::anchor;
  return LeafKind::operator_token;
}

// Whether the parse of the lower-cased pattern (lowered, without case folding) has the shape of
// the pattern's own parse under case folding (folded): the same operators in the same places, and
// leaves that agree byte for byte, a folded letter being the set of its two cases. Lower-casing
// may change how a pattern reads (an upper-case class name becomes a real one); then must strings
// taken from the lowered parse would describe another pattern.
bool same_reading(const Dfa* lowered, const Dfa* folded) {
  if (lowered->token_count != folded->token_count) return false;
  for (int32_t i = 0; i < lowered->token_count; ++i) {
    Token low = lowered->token_array[i];
    Token fold = folded->token_array[i];
    LeafKind kind = kind_of(low);
    if (kind == LeafKind::byte) {
      if (fold == low) continue;
      if (kind_of(fold) != LeafKind::charset) return false;
      if (!charset_has(static_cast<unsigned>(low), &folded->charsets[fold - TOK_CHARSET_BASE])) {
        return false;
      }
    } else if (kind == LeafKind::operator_token || kind == LeafKind::end) {
      if (fold != low) return false;
    } else if (kind_of(fold) != kind) {
      return false;  // charsets, anchors and the rest tell the pass nothing, but must match in kind
    }
  }
  return true;
}

// The must strings of a case-folded pattern: taken from the lower-cased pattern parsed without
// folding into a scratch record, so that single letters stay single bytes, and kept only when
// that parse reads the pattern as the folded one did.
void add_folded_must_strings(const char* pattern, size_t length, Dfa* d) {
  auto* lowered = static_cast<char*>(std::malloc(length == 0 ? 1 : length));
  if (lowered == nullptr) report_automaton_error("out of memory");
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    lowered[i] = static_cast<char>(class_upper(c) ? c + 32 : c);
  }
  Dfa scratch;
  dfa_prepare(&scratch);
  dfa_case_fold = 0;
  parse_pattern(lowered, length, &scratch);
  dfa_case_fold = 1;
  std::free(lowered);
  extract_must_strings(&scratch);
  if (same_reading(&scratch, d)) {
    d->must_list = scratch.must_list;
    scratch.must_list = nullptr;
  }
  dfa_release(&scratch);
}

}  // namespace

void set_dfa_syntax(unsigned long syntax_bits, int case_fold) {
  dfa_syntax_bits = static_cast<uint32_t>(syntax_bits);
  dfa_case_fold = case_fold;
  dfa_syntax_given = 1;
}

void dfa_prepare(Dfa* d) {
  *d = Dfa{};
  d->charset_capacity = 1;
  d->charsets = static_cast<CharSet*>(checked_alloc(sizeof(CharSet)));
  d->token_capacity = 1;
  d->token_array = static_cast<Token*>(checked_alloc(sizeof(Token)));
}

void dfa_build(const char* pattern, size_t length, Dfa* d, int search_anywhere) {
  dfa_prepare(d);
  if (dfa_case_fold) {
    // The pattern's own parse comes first, so that its errors are the ones reported; when it
    // found a class name that lower-casing would turn into another reading, the lowered copy is
    // not parsed at all (it might not even parse) and there are no must strings.
    parse_pattern(pattern, length, d);
    if (!case_changed_reading) add_folded_must_strings(pattern, length, d);
  } else {
    parse_pattern(pattern, length, d);
    extract_must_strings(d);
  }
  analyse_positions(d, search_anywhere);
}

char* dfa_scan(Dfa* d, char* start, char* end, int newline_is_ordinary, int64_t* line_counter,
               int* backref) {
  if (!context_classes_ready) fill_byte_context_class();
  if (d->row_capacity == 0) start_tables(d);
  *end = static_cast<char>(NEWLINE);

  const auto* p = reinterpret_cast<const unsigned char*>(start);
  const auto* limit = reinterpret_cast<const unsigned char*>(end);
  // Only a caller that decides lines with the engine can be left whole lines.
  const bool can_hand_over = backref != nullptr && !newline_is_ordinary;
  if (d->engine_stretch > 0 && can_hand_over) return hand_over_line(d, p, limit, backref);
  int32_t s = 0;
  int32_t r = 0;
  for (;;) {
    ClassLink* link = s >= 0 ? d->state_links[s] : nullptr;
    if (link != nullptr) {
      // One dependent load per byte while the states met are non-accepting with rows built.
      const uint8_t* byte_class = d->byte_class;
      for (;;) {
        ClassLink* next = link[byte_class[*p++]].next;
        if (next == nullptr) break;
        link = next;
        next = link[byte_class[*p++]].next;
        if (next == nullptr) break;
        link = next;
      }
      // link belongs to the state that consumed the byte before p.
      r = d->pool_owners[(link - d->class_links) >> d->link_stride_shift];
      s = d->transition_rows[r][p[-1]];
      if (s >= 0 && d->state_links[s] != nullptr) {
        // Built since: the next pass stays on the links.
        link[byte_class[p[-1]]].next = d->state_links[s];
        continue;
      }
    }
    if (s >= 0) {
      // An accepting state's row, or the memo of a state without a row met only a few times
      // since the flush; otherwise the row is built and the loop goes on from the same state.
      const int32_t* row = d->accepting_rows[s];
      const RowMemo* memo = nullptr;
      int32_t contexts;
      if (row != nullptr) {
        contexts = d->accept_contexts[s];
      } else {
        memo = memo_to_step(d, s, *p);
        if (memo == nullptr) {
          Growth grown =
              growth(d, d->scanned_since_reset + (reinterpret_cast<const char*>(p) - start));
          if (grown != Growth::fine) {
            // Too many states for the budget: start afresh from this one. When they run away,
            // leave the lines for a while to the engine, whose cost does not grow with the
            // states met.
            s = discard_states(d, s);
            if (grown == Growth::runaway && can_hand_over) {
              d->next_engine_stretch = d->next_engine_stretch == 0
                                           ? FIRST_ENGINE_STRETCH
                                           : std::min(d->next_engine_stretch, INT64_MAX / 2) * 2;
              d->engine_stretch = d->next_engine_stretch;
              return hand_over_line(d, p, limit, backref);
            }
          }
          build_row(s, d);
          continue;
        }
        contexts = memo->accept_contexts;
      }
      if (contexts & byte_context_class[*p]) {
        if (backref != nullptr) *backref = d->state_table[s].has_backref || d->masks_merged;
        d->scanned_since_reset += reinterpret_cast<const char*>(p) - start;
        return const_cast<char*>(reinterpret_cast<const char*>(p));
      }
      r = s;
      s = row != nullptr ? row[*p] : memo_targets(memo)[memo->target_of[*p]];
      ++p;
      continue;
    }
    // s is -1: a newline (perhaps the sentinel) was consumed, or, without search_anywhere, a byte
    // with no successor.
    if (p > limit) {
      d->scanned_since_reset += end - start;
      return nullptr;
    }
    bool after_newline = p[-1] == NEWLINE;
    if (after_newline && line_counter != nullptr) ++*line_counter;
    s = 0;
    if (after_newline && newline_is_ordinary && d->newline_targets[r] >= 0) {
      s = d->newline_targets[r];
    }
  }
}

void dfa_release(Dfa* d) {
  std::free(d->charsets);
  std::free(d->token_array);
  for (int32_t i = 0; i < d->state_count; ++i) std::free(d->state_table[i].positions.members);
  std::free(d->state_table);
  if (d->follow_sets != nullptr) {
    for (int32_t i = 0; i < d->token_count; ++i) {
      if (!in_follow_pool(d, d->follow_sets[i].members)) std::free(d->follow_sets[i].members);
    }
  }
  std::free(d->follow_sets);
  std::free(d->follow_pool);
  std::free(d->row_table_base);
  std::free(d->accepting_rows);
  std::free(d->accept_contexts);
  std::free(d->newline_targets);
  std::free(d->state_links);
  std::free(d->class_links);
  std::free(d->row_pool);
  std::free(d->pool_owners);
  for (int32_t i = 0; i < d->row_memo_capacity; ++i) std::free(d->row_memos[i]);
  std::free(d->row_memos);
  discard_must_strings(d);
  std::free(d->state_lookup);
  release_closure_storage();
  release_row_storage();
}

}  // namespace dorv
