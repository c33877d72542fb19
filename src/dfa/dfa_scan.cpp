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
// The scan's inner loop follows links rather than rows: a state's links name, per byte class
// (bytes the pattern cannot tell apart), the successor's links directly, so each byte costs one
// load that depends on the last one instead of two (the state's row, then its entry), from a
// table of a few entries per state. Links exist for the states that cannot accept and for those
// that accept only before a newline; every row's newline entry is -1, and a link is null wherever
// the row names -1, a state that may accept before other bytes, or a state without a row. So one
// null test per byte leaves the loop for every exceptional case at once: such a state, a row not
// built yet, a newline (where the state that met it may accept), and the sentinel newline stored
// at the range end, which is why the loop needs no bounds test. Links are set when a row is
// built, to the successors whose rows exist, and later as the scan takes them once the
// successor's row exists. Outside the loop the scan tests acceptance against the class of the
// next byte, builds a missing row or steps through the state's memo instead, or restarts after a
// newline. A state whose row sends most bytes back to itself has null links for those bytes and
// skips them with a vector search instead (skip_scan.h), while its skips pay. A long range is
// scanned as two streams, over the halves of its lines where matches are rare, or over its lines
// in pairs where they come sooner, so that two chains of loads run at once.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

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
  if (d->accel->state_bytes + d->accel->row_memo_bytes <= automaton_memory_budget(d)) {
    return Growth::fine;
  }
  return states * RUNAWAY_BYTES_PER_STATE > scanned ? Growth::runaway : Growth::over_budget;
}

// Leaves the line holding from, up to its newline or the sentinel, to the engine.
char* hand_over_line(Dfa* d, const unsigned char* from, const unsigned char* limit, int* backref) {
  const auto* newline = static_cast<const unsigned char*>(
      std::memchr(from, NEWLINE, static_cast<size_t>(limit - from) + 1));
  d->accel->engine_stretch -= newline + 1 - from;
  *backref = 1;
  return const_cast<char*>(reinterpret_cast<const char*>(newline));
}

// One scan's fixed data.
struct Scan {
  Dfa* d;
  DfaAccelerators* accel;  // d's, loaded once
  const unsigned char* start;
  const unsigned char* limit;  // the sentinel newline
  bool newline_is_ordinary;
  int64_t* line_counter;
  int* backref;

  bool can_hand_over() const { return backref != nullptr && !newline_is_ordinary; }
};

// Where one stream of the scan stands: the next byte, the current state and the previous one;
// accepted is set when the links found that s accepts before the newline at p.
struct Cursor {
  const unsigned char* p;
  int32_t s;
  int32_t r;
  bool accepted = false;
};

char* as_result(const unsigned char* p) {
  return const_cast<char*>(reinterpret_cast<const char*>(p));
}

// Takes the cursor, in a skipping state s before a byte, over the bytes that keep it in s up to
// the next stop: one that leaves s or before which s accepts. No newline is passed, so the line
// counter and the stream's stop need no test. Unless every state is to skip, each
// SKIP_MEASURE_SKIPS skips are measured, and a state whose skips went too short pauses.
// A state on links that accepts before the newline it stops at is marked accepted there, as the
// links would mark it.
[[gnu::noinline]] void skip_ahead(const Scan& scan, Cursor* c, StateSkip* k) {
  const unsigned char* to = skip_to_stop(k, c->p, scan.limit);
  if (scan.accel->skip_states == 0) {
    k->skipped += to - c->p;
    if (++k->skips == SKIP_MEASURE_SKIPS) {
      if (k->skipped < SKIP_MIN_AVERAGE_BYTES * SKIP_MEASURE_SKIPS) {
        pause_skipping(scan.d, c->s);
      } else {
        k->skips = 0;
        k->skipped = 0;
      }
    }
  }
  c->p = to;
  if (*to == NEWLINE && (scan.d->accept_contexts[c->s] & 4) != 0 &&
      scan.accel->state_links[c->s] != nullptr) {
    c->accepted = true;
  }
}

// How the cases that the links cannot decide ended.
enum class Settled { on_links, match, end, outgrown };

// Takes the stream past what the links cannot decide, until its state has links again, a match
// ends at the cursor, the stream passes its stop (a newline: the sentinel, or the last byte of
// the first stream's half), or a row would have to be built while the states have outgrown
// their budget (then *grown says how, and nothing has been changed). scanned is the number of
// bytes scanned since the states were last discarded.
Settled settle(const Scan& scan, Cursor* c, const unsigned char* stop, int64_t scanned,
               Growth* grown) {
  Dfa* d = scan.d;
  ClassLink* const* state_links = scan.accel->state_links;
  if (c->accepted) return Settled::match;
  for (;;) {
    int32_t s = c->s;
    if (s >= 0) {
      if (state_links[s] != nullptr) return Settled::on_links;
      // An accepting state's row, or the memo of a state without a row met only a few times
      // since the flush; otherwise the row is built and the loop goes on from the same state.
      const int32_t* row = d->accepting_rows[s];
      const RowMemo* memo = nullptr;
      int32_t contexts;
      if (row != nullptr) {
        contexts = d->accept_contexts[s];
        if (StateSkip* k = scan.accel->state_skips[s]; k != nullptr && k->paused == 0) {
          skip_ahead(scan, c, k);
        }
      } else {
        memo = memo_to_step(d, s, *c->p);
        if (memo == nullptr) {
          *grown = growth(d, scanned);
          if (*grown != Growth::fine) return Settled::outgrown;
          build_row(s, d);
          state_links = scan.accel->state_links;
          continue;
        }
        contexts = memo->accept_contexts;
      }
      if (contexts & byte_context_class[*c->p]) return Settled::match;
      c->r = s;
      c->s = row != nullptr ? row[*c->p] : memo_targets(memo)[memo->target_of[*c->p]];
      ++c->p;
      continue;
    }
    // s is -1: a newline (perhaps the sentinel) was consumed, or, without search_anywhere, a byte
    // with no successor.
    if (c->p > stop) return Settled::end;
    bool after_newline = c->p[-1] == NEWLINE;
    if (after_newline && scan.line_counter != nullptr) ++*scan.line_counter;
    c->s = 0;
    if (after_newline && scan.newline_is_ordinary && d->newline_targets[c->r] >= 0) {
      c->s = d->newline_targets[c->r];
    }
  }
}

// The state whose links begin at link.
int32_t owner_of(const DfaAccelerators* accel, const ClassLink* link) {
  return accel->pool_owners[(link - accel->class_links) >> accel->link_stride_shift];
}

// After the links ran out at the byte before c->p, under the links of the state that consumed
// it: the state reached, and the link set once the successor's row exists. A byte that kept a
// skipping state in place (its link stays null) takes the cursor over the bytes that would too.
// A newline before which the state that met it accepts is the end of a match: the cursor goes
// back to it, in that state, marked accepted.
[[gnu::always_inline]] inline void leave_links(const Scan& scan, Cursor* c, ClassLink* link) {
  const DfaAccelerators* accel = scan.accel;
  const auto slot = static_cast<size_t>((link - accel->class_links) >> accel->link_stride_shift);
  c->r = accel->pool_owners[slot];
  c->s = accel->row_pool[slot * 256 + c->p[-1]];
  if (c->s < 0) {
    if (c->p[-1] == NEWLINE && (scan.d->accept_contexts[c->r] & 4) != 0) {
      --c->p;
      c->s = c->r;
      c->accepted = true;
    }
    return;
  }
  if (c->s == c->r) {
    if (StateSkip* k = accel->state_skips[c->s]; k != nullptr && k->paused == 0) {
      skip_ahead(scan, c, k);
      return;
    }
  }
  if (accel->state_links[c->s] != nullptr) {
    link[accel->byte_class[c->p[-1]]].next = accel->state_links[c->s];
  }
}

// Whether the match at the cursor rests on something only the engine can confirm.
int needs_engine(const Dfa* d, int32_t s) {
  return d->state_table[s].has_backref || d->accel->masks_merged;
}

// Discards the states that outgrew their budget, keeping the cursor's; when they ran away and
// the caller decides lines with the engine, the lines are left to it for a stretch, starting
// with the cursor's, and the end of that line is returned; else null, with the cursor's row
// built.
const unsigned char* discard_for(const Scan& scan, Cursor* c, Growth grown) {
  Dfa* d = scan.d;
  // Too many states for the budget: start afresh from this one. When they run away, leave the
  // lines for a while to the engine, whose cost does not grow with the states met.
  c->s = discard_states(d, c->s);
  if (grown == Growth::runaway && scan.can_hand_over()) {
    d->accel->next_engine_stretch =
        d->accel->next_engine_stretch == 0
            ? FIRST_ENGINE_STRETCH
            : std::min(d->accel->next_engine_stretch, INT64_MAX / 2) * 2;
    d->accel->engine_stretch = d->accel->next_engine_stretch;
    return reinterpret_cast<const unsigned char*>(
        hand_over_line(d, c->p, scan.limit, scan.backref));
  }
  build_row(c->s, d);
  return nullptr;
}

// Runs one stream up to stop (a newline: the sentinel, or the end of the first stream's half):
// the end of its first match, the end of a line left to the engine, or null.
const unsigned char* run_alone(const Scan& scan, Cursor* c, const unsigned char* stop) {
  Dfa* d = scan.d;
  DfaAccelerators* accel = scan.accel;
  const uint8_t* byte_class = accel->byte_class;
  ClassLink* link = c->s >= 0 && !c->accepted ? accel->state_links[c->s] : nullptr;
  for (;;) {
    if (link == nullptr) {
      Growth grown = Growth::fine;
      Settled settled =
          settle(scan, c, stop, accel->scanned_since_reset + (c->p - scan.start), &grown);
      if (settled == Settled::match) {
        if (scan.backref != nullptr) *scan.backref = needs_engine(d, c->s);
        return c->p;
      }
      if (settled == Settled::end) return nullptr;
      if (settled == Settled::outgrown) {
        const unsigned char* handed = discard_for(scan, c, grown);
        if (handed != nullptr) return handed;
        link = accel->state_links[c->s];
        continue;
      }
      link = accel->state_links[c->s];
    }
    // One dependent load per byte while the states met are non-accepting with rows built.
    const unsigned char* p = c->p;
    for (;;) {
      ClassLink* next = link[byte_class[*p++]].next;
      if (next == nullptr) break;
      link = next;
      next = link[byte_class[*p++]].next;
      if (next == nullptr) break;
      link = next;
    }
    c->p = p;
    leave_links(scan, c, link);
    // The most common way out, a newline within the range that restarts the automaton in
    // state 0, goes straight back to the links when state 0 has them.
    if (c->s < 0 && p <= stop && p[-1] == NEWLINE && !scan.newline_is_ordinary &&
        scan.line_counter == nullptr) {
      c->s = 0;
    }
    link = c->s >= 0 && !c->accepted ? accel->state_links[c->s] : nullptr;
  }
}

// How a scan runs as two streams, when it does: over the two halves of its lines, or over its
// lines in pairs.
enum class Split { none, halves, line_pairs };

// Whether the scan runs as two streams, and how; for halves, *middle is the newline that ends the
// first half. Newlines that carry state or a line counter keep the scan one stream. The second
// stream's work is lost when the first finds a match, so a long range is split in halves only
// when the previous scan went at least half this range's length before its match, or found none.
// Where matches come sooner, but not on nearly every line, the lines are scanned in pairs, each
// stream on a line of its own: a match on the earlier line loses only the rest of the later one.
Split two_streams_split(const Scan& scan, const unsigned char** middle) {
  if (scan.newline_is_ordinary || scan.line_counter != nullptr) return Split::none;
  int64_t size = scan.limit - scan.start;
  const DfaAccelerators* accel = scan.accel;
  bool halves = accel->two_streams_from > 0
                    ? size >= accel->two_streams_from
                    : size >= TWO_STREAMS_FROM_BYTES && accel->last_match_gap >= size / 2;
  if (halves) {
    const unsigned char* half = scan.start + size / 2;
    *middle = static_cast<const unsigned char*>(
        std::memchr(half, NEWLINE, static_cast<size_t>(scan.limit - half)));
    if (*middle != nullptr) return Split::halves;
  }
  if (accel->line_pairs < 0 ||
      (accel->line_pairs == 0 &&
       (size < LINE_PAIRS_FROM_BYTES || accel->last_match_gap < LINE_PAIRS_FROM_BYTES))) {
    return Split::none;
  }
  return Split::line_pairs;
}

// One stream of a two-stream scan: its cursor and the newline that ends its stretch of lines.
struct Stream {
  Cursor c;
  const unsigned char* stop;
};

// The stretch after the one that ends at stop, when there is one: in line pairs the next line,
// else (halves) none, the second half reaching the sentinel.
bool next_stretch(const Scan& scan, Split split, const unsigned char* stop, Stream* stream) {
  if (split != Split::line_pairs || stop >= scan.limit) return false;
  const unsigned char* from = stop + 1;
  stream->c = Cursor{from, 0, 0};
  stream->stop = static_cast<const unsigned char*>(
      std::memchr(from, NEWLINE, static_cast<size_t>(scan.limit - from) + 1));
  return true;
}

// Two independent streams over consecutive stretches of lines (the halves of the range, or one
// line each), so that the processor follows two chains of links at once. x holds the earlier
// stretch, y the later: a match in x comes before any in y, and a match in y is kept until x's
// stretch is done. In line pairs a stream whose line is done takes the next line, and the streams
// swap roles when x's does. When the states outgrow their budget, or y's rows flush x's, y is
// dropped and x goes on alone over the rest of the range, as one stream would.
const unsigned char* run_two_streams(const Scan& scan, Cursor* first, Split split,
                                     const unsigned char* middle) {
  Dfa* d = scan.d;
  DfaAccelerators* accel = scan.accel;
  const uint8_t* byte_class = accel->byte_class;
  Stream streams[2];
  Stream* x = &streams[0];
  Stream* y = &streams[1];
  x->c = *first;
  if (split == Split::halves) {
    x->stop = middle;
    y->c = Cursor{middle + 1, 0, 0};
    y->stop = scan.limit;
  } else {
    x->stop = static_cast<const unsigned char*>(
        std::memchr(x->c.p, NEWLINE, static_cast<size_t>(scan.limit - x->c.p) + 1));
    if (!next_stretch(scan, split, x->stop, y)) return run_alone(scan, &x->c, scan.limit);
  }
  for (;;) {
    // In halves, what each stream went over; in line pairs, up to the later stream's cursor,
    // at most a line more.
    int64_t scanned = accel->scanned_since_reset +
                      (split == Split::halves ? (x->c.p - scan.start) + (y->c.p - (middle + 1))
                                              : std::max(x->c.p, y->c.p) - scan.start);
    Growth grown = Growth::fine;
    Settled earlier = settle(scan, &x->c, x->stop, scanned, &grown);
    if (earlier == Settled::match) {
      if (scan.backref != nullptr) *scan.backref = needs_engine(d, x->c.s);
      return x->c.p;
    }
    if (earlier == Settled::outgrown) return run_alone(scan, &x->c, scan.limit);
    if (earlier == Settled::end) {
      // x's stretch is done: the next one after y's becomes the later one.
      if (!next_stretch(scan, split, y->stop, x)) return run_alone(scan, &y->c, y->stop);
      std::swap(x, y);
      continue;
    }
    Settled later = settle(scan, &y->c, y->stop, scanned, &grown);
    if (later == Settled::outgrown) return run_alone(scan, &x->c, scan.limit);
    if (later == Settled::match) {
      // y's match waits for the rest of x's stretch.
      int held = needs_engine(d, y->c.s);
      const unsigned char* found = run_alone(scan, &x->c, x->stop);
      if (found != nullptr) return found;
      if (scan.backref != nullptr) *scan.backref = held;
      return y->c.p;
    }
    if (later == Settled::end) {
      if (!next_stretch(scan, split, y->stop, y)) return run_alone(scan, &x->c, x->stop);
      continue;
    }
    // A row y built may have flushed x's: then x goes on alone.
    if (accel->state_links[x->c.s] == nullptr) return run_alone(scan, &x->c, scan.limit);
    // Both on links: one byte of each per step, until either stream's links run out.
    ClassLink* link_a = accel->state_links[x->c.s];
    ClassLink* link_b = accel->state_links[y->c.s];
    const unsigned char* pa = x->c.p;
    const unsigned char* pb = y->c.p;
    ClassLink* next_a;
    ClassLink* next_b;
    for (;;) {
      next_a = link_a[byte_class[*pa++]].next;
      next_b = link_b[byte_class[*pb++]].next;
      if (next_a == nullptr || next_b == nullptr) break;
      link_a = next_a;
      link_b = next_b;
    }
    x->c.p = pa;
    y->c.p = pb;
    // A stream whose links went on has consumed its byte and stands in the next state.
    if (next_a == nullptr) {
      leave_links(scan, &x->c, link_a);
    } else {
      x->c.r = owner_of(accel, link_a);
      x->c.s = owner_of(accel, next_a);
    }
    if (next_b == nullptr) {
      leave_links(scan, &y->c, link_b);
    } else {
      y->c.r = owner_of(accel, link_b);
      y->c.s = owner_of(accel, next_b);
    }
  }
}

// The records prepared and not yet released, each with the storage it was given, so that preparing
// or building a record again releases what it held instead of losing it. A record's own fields
// are read only when its address is listed, and its storage is released only when its accel is
// still the one listed (a record that went out of scope unreleased and whose place a new one took
// is not trusted).
std::vector<std::pair<const Dfa*, const DfaAccelerators*>> live_records;

void forget_record(const Dfa* d) {
  for (size_t i = 0; i < live_records.size(); ++i) {
    if (live_records[i].first == d) {
      live_records[i] = live_records.back();
      live_records.pop_back();
      return;
    }
  }
}

// Whether d holds what an earlier preparation gave it.
bool holds_prepared_storage(const Dfa* d) {
  for (const auto& [record, accel] : live_records) {
    if (record == d) return d->accel == accel;
  }
  return false;
}

void fill_byte_context_class() {
  for (unsigned c = 0; c < 256; ++c) {
    byte_context_class[c] = c == NEWLINE ? 4 : class_alnum(c) ? 2 : 1;
  }
  context_classes_ready = 1;
}

}  // namespace

void set_dfa_syntax(unsigned long syntax_bits, int case_fold) {
  dfa_syntax_bits = static_cast<uint32_t>(syntax_bits);
  dfa_case_fold = case_fold;
  dfa_syntax_given = 1;
}

void dfa_prepare(Dfa* d) {
  if (holds_prepared_storage(d)) dfa_release(d);
  forget_record(d);
  *d = Dfa{};
  d->charset_capacity = 1;
  d->charsets = static_cast<CharSet*>(checked_alloc(sizeof(CharSet)));
  d->token_capacity = 1;
  d->token_array = static_cast<Token*>(checked_alloc(sizeof(Token)));
  d->accel = new (checked_alloc(sizeof(DfaAccelerators))) DfaAccelerators{};
  live_records.emplace_back(d, d->accel);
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

  DfaAccelerators* accel = d->accel;
  Scan scan{d,
            accel,
            reinterpret_cast<const unsigned char*>(start),
            reinterpret_cast<const unsigned char*>(end),
            newline_is_ordinary != 0,
            line_counter,
            backref};
  // Only a caller that decides lines with the engine can be left whole lines.
  if (accel->engine_stretch > 0 && scan.can_hand_over()) {
    return hand_over_line(d, scan.start, scan.limit, backref);
  }
  const unsigned char* found = nullptr;
  Cursor first{scan.start, 0, 0};
  const unsigned char* middle = nullptr;
  Split split = two_streams_split(scan, &middle);
  if (split == Split::none) {
    found = run_alone(scan, &first, scan.limit);
  } else {
    found = run_two_streams(scan, &first, split, middle);
  }
  const int64_t scanned = (found != nullptr ? found : scan.limit) - scan.start;
  accel->scanned_since_reset += scanned;
  if (accel->paused_skips > 0 && (accel->skips_resume_in -= scanned) <= 0) resume_skipping(d);
  accel->last_match_gap = found != nullptr ? found - scan.start : INT64_MAX;
  return as_result(found);
}

void dfa_release(Dfa* d) {
  forget_record(d);
  std::free(d->charsets);
  std::free(d->token_array);
  for (int32_t i = 0; i < d->state_count; ++i) std::free(d->state_table[i].positions.members);
  std::free(d->state_table);
  release_follow_sets(d);
  DfaAccelerators* a = d->accel;
  std::free(a->row_table_base);
  std::free(d->accepting_rows);
  std::free(d->accept_contexts);
  std::free(d->newline_targets);
  std::free(a->state_links);
  std::free(a->class_links);
  std::free(a->row_pool);
  std::free(a->pool_owners);
  std::free(a->skip_pool);
  std::free(a->state_skips);
  for (int32_t i = 0; i < a->row_memo_capacity; ++i) std::free(a->row_memos[i]);
  std::free(a->row_memos);
  discard_must_strings(d);
  std::free(d->state_lookup);
  std::free(a);
  d->accel = nullptr;
  release_closure_storage();
  release_row_storage();
}

}  // namespace dorv
