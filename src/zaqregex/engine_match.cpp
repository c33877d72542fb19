// Running a compiled program over text: a thread-list simulation for patterns without
// back-references and a backtracking search for patterns with them, both returning the leftmost
// start and the longest end from it, and the registers of the path that produced the match.
//
// The simulation keeps, for each text position, the list of threads (a program counter and the
// start of the match it belongs to) in priority order: threads of earlier starts first, and
// within one start in the order a backtracking search would try them. A pc is taken by the
// first thread that reaches it at a position; a later thread there has the same future and a
// later (or equal) start, so nothing is lost. Once a match is seen, threads of later starts are
// dropped and no new start is tried; the run ends when no thread is left. The registers then
// come from a second, anchored run that carries capture slots and takes the first thread that
// matches at the known end.
//
// The backtracking search tries every path from each start in turn and keeps the longest match
// (or, asked only whether there is one, stops at the first); its choices and undo records live on
// an explicit stack. Before it, each start follows the path it is forced along up to its first
// real choice, which turns most failing starts away without the stack; loops marked possessive
// at compile time run without a choice per byte.
#include <algorithm>
#include <bit>
#include <cstring>

#include "zaqregex/engine_block_scan.h"
#include "zaqregex/engine_program.h"

namespace zaqregex {

EngineTesting engine_testing;

namespace {

constexpr unsigned char make_lower(unsigned c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

struct LowerTable {
  unsigned char map[256];
  constexpr LowerTable() : map() {
    for (unsigned c = 0; c < 256; ++c) map[c] = make_lower(c);
  }
};
constexpr LowerTable kLower;

struct WordLetterTable {
  bool map[256];
  constexpr WordLetterTable() : map() {
    for (unsigned c = 0; c < 256; ++c) map[c] = word_letter(c);
  }
};
constexpr WordLetterTable kWordLetter;

inline bool is_word_letter(unsigned char c) {
  return kWordLetter.map[c];
}

struct Text {
  const unsigned char* data;
  ptrdiff_t length;
  bool end_is_line_end;

  bool letter_at(ptrdiff_t pos) const {
    return pos >= 0 && pos < length && is_word_letter(data[pos]);
  }

  bool holds(int32_t kind, ptrdiff_t pos) const {
    switch (kind) {
      case kLineStart:
        return pos == 0;
      case kLineEnd:
        return pos == length && end_is_line_end;
      case kWordStart:
        return !letter_at(pos - 1) && letter_at(pos);
      case kWordEnd:
        return letter_at(pos - 1) && !letter_at(pos);
      case kWordEdge:
        return letter_at(pos - 1) != letter_at(pos);
      default:
        return letter_at(pos - 1) == letter_at(pos);
    }
  }
};

// A backtracking search starts remembering explored states after this many steps per byte of
// text (plus kMemoAfterSteps): ordinary patterns finish before and pay nothing for it.
constexpr uint64_t kMemoAfterStepsPerByte = 16;
constexpr uint64_t kMemoAfterSteps = 1024;

// The largest memo bitmap, in bits (32 MiB); past it those points go to the keyed memo.
constexpr uint64_t kMemoBudgetBits = uint64_t{1} << 28;

// The keyed memo starts with this many slots and holds at most kMemoMaxKeyWords words of keys
// per search (64 MiB; a key takes 2 words or more, so its table stays under 64 MiB); past that,
// it is emptied and fills again.
constexpr size_t kMemoFirstTableSize = 256;
constexpr size_t kMemoMaxKeyWords = size_t{1} << 23;

uint64_t hash_key(const ptrdiff_t* key, size_t length) {
  uint64_t hash = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<uint64_t>(key[i])) * 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 32;
  }
  return hash;
}

template <bool Fold>
struct Runner {
  EngineProgram& program;
  const Text& text;
  const Inst* code;
  const ByteSet* sets;
  const EngineVectors vectors;
  uint64_t steps = 0;
  uint64_t memo_after = 0;
  // What counts as a match, see Mode.
  bool first_only = false;
  bool to_end = false;
  bool memo_on = false;
  bool bitmap_on = false;

  Runner(EngineProgram& p, const Text& t, EngineVectors v)
      : program(p),
        text(t),
        code(p.code.data()),
        sets(Fold ? p.folded_sets.data() : p.sets.data()),
        vectors(v) {
    if (program.marks.size() != program.code.size()) {
      program.marks.assign(program.code.size(), 0);
      program.generation = 0;
    }
  }

  // Whether the consuming instruction accepts the byte at pos (pos < length).
  bool consumes(const Inst& inst, ptrdiff_t pos) const {
    unsigned c = text.data[pos];
    if (inst.op == Op::kByte) {
      if constexpr (Fold) return kLower.map[c] == kLower.map[inst.x];
      return c == static_cast<unsigned>(inst.x);
    }
    return byteset_has(sets[inst.x], c);
  }

  void next_generation() {
    if (++program.generation == 0) {
      std::fill(program.marks.begin(), program.marks.end(), 0);
      program.generation = 1;
    }
  }

  // The first offset in [pos, last] at which a match can begin, or -1: one where a byte that can
  // begin a match lies, and the assertion every match starts with holds.
  ptrdiff_t next_candidate(ptrdiff_t pos, ptrdiff_t last) {
    if (program.first_assert == kWordStart && !program.first_any[Fold] &&
        !engine_testing.no_word_start_scan) {
      return next_word_start(pos, last);
    }
    for (;; ++pos) {
      pos = next_first_byte(pos, last);
      if (pos < 0 || program.first_assert < 0 || text.holds(program.first_assert, pos)) return pos;
      if (pos >= last) return -1;
    }
  }

  // next_candidate when every match begins with a byte (not a back-reference) at a word start.
  // The candidates of 64 bytes at a time are found at once, without a branch per byte, and kept
  // for the next call, which most often asks for the next word of the same block.
  ptrdiff_t next_word_start(ptrdiff_t pos, ptrdiff_t last) {
    const ptrdiff_t end = std::min(last + 1, text.length);
    while (pos < end) {
      if (word_block < 0 || pos < word_block || pos - word_block >= 64) fill_word_block(pos);
      const uint64_t ahead = word_starts >> (pos - word_block);
      if (ahead != 0) {
        const ptrdiff_t found = pos + std::countr_zero(ahead);
        return found < end ? found : -1;
      }
      pos = word_block + 64;
    }
    return -1;
  }

  // Text offsets from word_block with bit i of word_starts set where a word letter that can
  // begin a match follows a non-letter (or the start of the text); -1 before the first block.
  ptrdiff_t word_block = -1;
  uint64_t word_starts = 0;

  void fill_word_block(ptrdiff_t base) {
    const uint8_t* classes = program.word_start_class[Fold];
    const unsigned char* data = text.data + base;
    const ptrdiff_t n = std::min<ptrdiff_t>(64, text.length - base);
    uint64_t letters = 0;
    uint64_t firsts = 0;
    ptrdiff_t i = 0;
    // Eight classes side by side in the bytes of a word, their bits then packed eight at once.
    for (; n - i >= 8; i += 8) {
      uint64_t group = 0;
      for (int k = 0; k < 8; ++k) group |= uint64_t{classes[data[i + k]]} << (8 * k);
      letters |= pack_byte_bits(group) << i;
      firsts |= pack_byte_bits(group >> 1) << i;
    }
    for (; i < n; ++i) {
      const uint8_t c = classes[data[i]];
      letters |= static_cast<uint64_t>(c & kClassLetter) << i;
      firsts |= static_cast<uint64_t>((c & kClassFirstLetter) != 0) << i;
    }
    const uint64_t before = text.letter_at(base - 1) ? 1 : 0;
    word_block = base;
    word_starts = firsts & ~((letters << 1) | before);
  }

  // The first offset in [pos, last] holding a byte that can begin a match (any offset when a match
  // can begin without one), or -1.
  ptrdiff_t next_first_byte(ptrdiff_t pos, ptrdiff_t last) const {
    if (program.first_any[Fold]) return pos <= last ? pos : -1;
    ptrdiff_t end = std::min(last + 1, text.length);
    if (pos >= end) return -1;
    int single = program.first_single[Fold];
    if (single >= 0) {
      const void* found = std::memchr(text.data + pos, single, static_cast<size_t>(end - pos));
      return found == nullptr ? -1 : static_cast<const unsigned char*>(found) - text.data;
    }
    const bool* table = program.first_bytes[Fold];
    for (; pos < end; ++pos) {
      if (table[text.data[pos]]) return pos;
    }
    return -1;
  }

  // The two thread lists of the simulation; each holds a pc at most once, so
  // program.thread_capacity entries are enough.
  Thread* lists[2] = {nullptr, nullptr};
  size_t counts[2] = {0, 0};

  void push_thread(int list, int32_t pc, ptrdiff_t start) {
    lists[list][counts[list]++] = Thread{pc, start};
  }

  // Adds to list the threads that pc0 reaches at pos without consuming, in priority order.
  void add_threads(int list, int32_t pc0, ptrdiff_t start, ptrdiff_t pos) {
    const uint32_t generation = program.generation;
    uint32_t* marks = program.marks.data();
    if (takes_thread(code[pc0].op)) {
      if (marks[pc0] != generation) {
        marks[pc0] = generation;
        push_thread(list, pc0, start);
      }
      return;
    }
    const int32_t ready = program.closure_first[static_cast<size_t>(pc0)];
    if (ready >= 0) {
      // Marking only the pcs taken is enough: a pc the full walk would have stopped at was
      // walked before, so everything below it is marked already.
      const int32_t* entry = &program.closure_pcs[static_cast<size_t>(ready)];
      for (int32_t i = 1; i <= entry[0]; ++i) {
        const int32_t pc = entry[i];
        if (marks[pc] == generation) continue;
        marks[pc] = generation;
        push_thread(list, pc, start);
      }
      return;
    }
    std::vector<int32_t>& stack = program.closure_stack;
    stack.push_back(pc0);
    while (!stack.empty()) {
      int32_t pc = stack.back();
      stack.pop_back();
      if (marks[pc] == generation) continue;
      marks[pc] = generation;
      const Inst& inst = code[pc];
      if (push_control_targets(inst, pc, stack)) continue;
      switch (inst.op) {
        case Op::kByte:
        case Op::kSet:
        case Op::kMatch:
          push_thread(list, pc, start);
          break;
        case Op::kSplit:
        case Op::kJump:
        case Op::kLoopBack:
        case Op::kRunNext:  // only the backtracking search reaches it
          break;            // pushed before the switch
        case Op::kAssert:
          if (text.holds(inst.x, pos)) stack.push_back(pc + 1);
          break;
        case Op::kSave:
        case Op::kLoopEnter:
        case Op::kBackref:
          stack.push_back(pc + 1);
          break;
      }
    }
  }

  // The leftmost start in [first, last] with a match and the longest end from it; false when
  // there is none.
  bool simulate(ptrdiff_t first, ptrdiff_t last, ptrdiff_t* match_start, ptrdiff_t* match_end) {
    for (std::vector<Thread>& list : program.threads) {
      if (list.size() < program.thread_capacity) list.resize(program.thread_capacity);
    }
    lists[0] = program.threads[0].data();
    lists[1] = program.threads[1].data();
    int current = 0;
    counts[0] = 0;
    ptrdiff_t best_start = -1;
    ptrdiff_t best_end = -1;
    ptrdiff_t pos = first;
    next_generation();
    for (;;) {
      if (best_start < 0 && pos <= last) {
        if (counts[current] == 0) {
          ptrdiff_t candidate = next_candidate(pos, last);
          if (candidate < 0) break;
          // The marks of this generation were made at the old position.
          if (candidate != pos) next_generation();
          pos = candidate;
        }
        add_threads(current, 0, pos, pos);
      }
      if (counts[current] == 0) {
        // Nothing began here (a failed assertion): try the next start.
        if (best_start >= 0 || pos >= last) break;
        ++pos;
        next_generation();
        continue;
      }
      const int next = 1 - current;
      counts[next] = 0;
      next_generation();
      const Thread* threads = lists[current];
      const size_t count = counts[current];
      const bool more = pos < text.length;
      for (size_t i = 0; i < count; ++i) {
        const Thread thread = threads[i];
        if (best_start >= 0 && thread.start > best_start) continue;
        const Inst& inst = code[thread.pc];
        if (inst.op == Op::kMatch) {
          // Short of the end, a match that must reach it is not one; the thread simply ends.
          if (to_end && more) continue;
          if (best_start < 0 || thread.start < best_start || pos > best_end) {
            best_start = thread.start;
            best_end = pos;
          }
          continue;
        }
        if (more && consumes(inst, pos)) add_threads(next, thread.pc + 1, thread.start, pos + 1);
      }
      current = next;
      if (!more) break;
      ++pos;
    }
    if (best_start < 0) return false;
    *match_start = best_start;
    *match_end = best_end;
    return true;
  }

  // Like add_threads, carrying the capture slots in program.captures; each thread stores a copy.
  void add_capturing_threads(int list, int32_t pc0, ptrdiff_t pos) {
    std::vector<BacktrackEntry>& stack = program.backtrack;
    std::vector<ptrdiff_t>& captures = program.captures;
    const uint32_t generation = program.generation;
    stack.push_back(BacktrackEntry{pc0, 0, 0});
    while (!stack.empty()) {
      BacktrackEntry entry = stack.back();
      stack.pop_back();
      if (entry.kind == kUndoCapture) {
        captures[static_cast<size_t>(entry.index)] = entry.value;
        continue;
      }
      const int32_t pc = entry.kind;
      if (program.marks[static_cast<size_t>(pc)] == generation) continue;
      program.marks[static_cast<size_t>(pc)] = generation;
      const Inst& inst = code[pc];
      auto resume_at = [&stack](int32_t target) { stack.push_back(BacktrackEntry{target, 0, 0}); };
      if (push_control_targets(inst, pc, resume_at)) continue;
      switch (inst.op) {
        case Op::kByte:
        case Op::kSet:
        case Op::kMatch:
          program.pcs[list].push_back(pc);
          program.thread_data[list].insert(program.thread_data[list].end(), captures.begin(),
                                           captures.end());
          break;
        case Op::kSplit:
        case Op::kJump:
        case Op::kLoopBack:
        case Op::kRunNext:  // only the backtracking search reaches it
          break;            // pushed before the switch
        case Op::kAssert:
          if (text.holds(inst.x, pos)) stack.push_back(BacktrackEntry{pc + 1, 0, 0});
          break;
        case Op::kSave:
          stack.push_back(
              BacktrackEntry{kUndoCapture, inst.x, captures[static_cast<size_t>(inst.x)]});
          captures[static_cast<size_t>(inst.x)] = pos;
          stack.push_back(BacktrackEntry{pc + 1, 0, 0});
          break;
        case Op::kLoopEnter:
        case Op::kBackref:
          stack.push_back(BacktrackEntry{pc + 1, 0, 0});
          break;
      }
    }
  }

  // The capture slots of the first path, in priority order, that matches from start to end;
  // left in program.best_captures.
  void capture(ptrdiff_t start, ptrdiff_t end) {
    const size_t slots = static_cast<size_t>(program.slot_count);
    program.captures.assign(slots, -1);
    program.best_captures.assign(slots, -1);
    int current = 0;
    program.pcs[0].clear();
    program.thread_data[0].clear();
    next_generation();
    add_capturing_threads(current, 0, start);
    for (ptrdiff_t pos = start;; ++pos) {
      const size_t count = program.pcs[current].size();
      if (pos == end) {
        for (size_t i = 0; i < count; ++i) {
          if (code[program.pcs[current][i]].op != Op::kMatch) continue;
          const ptrdiff_t* slots_of = &program.thread_data[current][i * slots];
          program.best_captures.assign(slots_of, slots_of + slots);
          break;
        }
        break;
      }
      const int next = 1 - current;
      program.pcs[next].clear();
      program.thread_data[next].clear();
      next_generation();
      for (size_t i = 0; i < count; ++i) {
        const Inst& inst = code[program.pcs[current][i]];
        if (inst.op == Op::kMatch || !consumes(inst, pos)) continue;
        const ptrdiff_t* slots_of = &program.thread_data[current][i * slots];
        std::copy(slots_of, slots_of + slots, program.captures.begin());
        add_capturing_threads(next, program.pcs[current][i] + 1, pos + 1);
      }
      current = next;
    }
    program.pcs[current].clear();
    program.thread_data[current].clear();
  }

  // Where a run from pos of bytes that the consuming instruction accepts ends.
  ptrdiff_t span_end(const Inst& body, ptrdiff_t pos) const {
    if (body.op == Op::kSet) return set_span_end(sets[body.x], pos);
    while (pos < text.length && consumes(body, pos)) ++pos;
    return pos;
  }

  // The end of the run of bytes of set from pos. Eight bytes are classified at a time without a
  // branch each, so that the end of a short run (a word) costs no mispredicted loop exit.
  ptrdiff_t set_span_end(const ByteSet& set, ptrdiff_t pos) const {
    const unsigned char* data = text.data;
    while (text.length - pos >= 8) {
      unsigned run = 0;
      for (int i = 0; i < 8; ++i) {
        run |= static_cast<unsigned>(byteset_has(set, data[pos + i])) << i;
      }
      const int in_set = std::countr_one(run);
      pos += in_set;
      if (in_set < 8) return pos;
    }
    while (pos < text.length && byteset_has(set, data[pos])) ++pos;
    return pos;
  }

  bool backref_matches(ptrdiff_t from, ptrdiff_t pos, ptrdiff_t n) const {
    const unsigned char* a = text.data + from;
    const unsigned char* b = text.data + pos;
    // Most attempts fail at once: the first byte settles them without a call.
    if (n == 0) return true;
    if constexpr (!Fold) return a[0] == b[0] && std::memcmp(a, b, static_cast<size_t>(n)) == 0;
    for (ptrdiff_t i = 0; i < n; ++i) {
      if (kLower.map[a[i]] != kLower.map[b[i]]) return false;
    }
    return true;
  }

  // Where the back-reference inst and the copies of it that follow it (Inst::y in all) end when
  // they match at pos, the group spanning [from, to); -1 when they do not (or the group took no
  // part). *count becomes the number of instructions they take. The copies match together when
  // the text from pos repeats the group's text: its first copy matches and the rest of the text
  // they cover equals that text shifted by one copy.
  ptrdiff_t backref_end(const Inst& inst, ptrdiff_t from, ptrdiff_t to, ptrdiff_t pos,
                        int32_t* count) const {
    *count = engine_testing.no_backref_runs ? 1 : inst.y;
    return backref_copies_end(*count, from, to, pos);
  }

  // Where copies copies of the group's text [from, to) end when they match at pos, or -1.
  ptrdiff_t backref_copies_end(int32_t copies, ptrdiff_t from, ptrdiff_t to, ptrdiff_t pos) const {
    const ptrdiff_t n = to - from;
    if (from < 0 || n < 0) return -1;
    if (n == 0) return pos;
    if (n > text.length - pos || !backref_matches(from, pos, n)) return -1;
    if (copies == 1) return pos + n;
    if (copies - 1 > (text.length - pos - n) / n) return -1;
    const ptrdiff_t rest = (copies - 1) * n;
    if (!backref_matches(pos, pos + n, rest)) return -1;
    return pos + n + rest;
  }

  // Whether the state at pc (if it is a memo point) was explored before; marks it explored.
  bool explored(int32_t pc, ptrdiff_t pos, uint64_t row) {
    const int32_t point = program.memo_index[static_cast<size_t>(pc)];
    if (point >= 0 && bitmap_on) {
      const uint64_t bit = static_cast<uint64_t>(point) * row + static_cast<uint64_t>(pos);
      uint64_t& word = program.memo[bit >> 6];
      const uint64_t mask = uint64_t{1} << (bit & 63);
      if (word & mask) return true;
      word |= mask;
      return false;
    }
    return program.memo_loops[static_cast<size_t>(pc)] >= 0 && explored_keyed(pc, pos);
  }

  // The length of the key of a keyed memo point, stored or being built.
  size_t key_length(int32_t pc) const {
    const uint32_t slots = program.memo_slots[static_cast<size_t>(pc)];
    const int32_t loops =
        program.memo_loop_lists[static_cast<size_t>(program.memo_loops[static_cast<size_t>(pc)])];
    return 2 + static_cast<size_t>(std::popcount(slots)) + (loops > 0 ? 1 : 0);
  }

  // The keyed memo: position, the values of the slots live at pc and, for the guarded loops
  // around it, whether each one's current iteration has consumed nothing yet. A loop's register
  // is read only by its loop_back, which asks whether the position has moved since the register
  // was set; positions only grow along a path and a new iteration sets the register afresh, so
  // a register below pos gives the same future whatever its value: one bit per loop is the whole
  // of what the state holds, and the count of states stays that of the positions and slots.
  bool explored_keyed(int32_t pc, ptrdiff_t pos) {
    ptrdiff_t key[3 + 2 * kRegisterCount];
    size_t length = 0;
    key[length++] = pc;
    key[length++] = pos;
    const uint32_t slots = program.memo_slots[static_cast<size_t>(pc)];
    for (size_t j = 0; j < 2 * kRegisterCount; ++j) {
      if (slots & (1u << j)) key[length++] = program.captures[j];
    }
    const int32_t* list =
        &program.memo_loop_lists[static_cast<size_t>(program.memo_loops[static_cast<size_t>(pc)])];
    if (list[0] > 0) {
      uint64_t fresh = 0;
      for (int32_t i = 1; i <= list[0]; ++i) {
        if (program.loops[static_cast<size_t>(list[i])] == pos) fresh |= uint64_t{1} << (i - 1);
      }
      key[length++] = static_cast<ptrdiff_t>(fresh);
    }
    // With the keys at their limit the memo starts afresh: forgetting states only means
    // exploring them again, and those explored since are remembered.
    if (program.memo_keys.size() + length > kMemoMaxKeyWords) forget_keyed();
    const uint64_t hash = hash_key(key, length);
    std::vector<uint32_t>& table = program.memo_table;
    const size_t mask = table.size() - 1;
    for (size_t slot = static_cast<size_t>(hash) & mask;; slot = (slot + 1) & mask) {
      const uint32_t entry = table[slot];
      if (entry == 0) {
        table[slot] = static_cast<uint32_t>(program.memo_keys.size() + 1);
        program.memo_keys.insert(program.memo_keys.end(), key, key + length);
        if (++program.memo_states * 2 > table.size()) grow_memo_table();
        return false;
      }
      // Keys of one pc have one length; those of others may be shorter.
      const ptrdiff_t* stored = &program.memo_keys[entry - 1];
      if (stored[0] == pc && std::equal(key + 1, key + length, stored + 1)) return true;
    }
  }

  // Empties the keyed memo.
  void forget_keyed() {
    program.memo_table.assign(kMemoFirstTableSize, 0);
    program.memo_keys.clear();
    program.memo_states = 0;
  }

  // Doubles the keyed memo table and places every key again.
  void grow_memo_table() {
    std::vector<uint32_t> old;
    old.swap(program.memo_table);
    program.memo_table.assign(old.size() * 2, 0);
    const size_t mask = program.memo_table.size() - 1;
    for (uint32_t entry : old) {
      if (entry == 0) continue;
      const ptrdiff_t* key = &program.memo_keys[entry - 1];
      const size_t length = key_length(static_cast<int32_t>(key[0]));
      size_t slot = static_cast<size_t>(hash_key(key, length)) & mask;
      while (program.memo_table[slot] != 0) slot = (slot + 1) & mask;
      program.memo_table[slot] = entry;
    }
  }

  // Switches the memo on for the rest of the search.
  void start_memo() {
    memo_on = true;
    const uint64_t bits =
        static_cast<uint64_t>(program.memo_count) * (static_cast<uint64_t>(text.length) + 1);
    bitmap_on = bits > 0 && bits <= kMemoBudgetBits;
    if (bitmap_on) program.memo.assign(static_cast<size_t>((bits + 63) / 64), 0);
    forget_keyed();
  }

  // The bit of Inst::possessive this search takes, or none when loops are stepped byte by byte.
  static uint8_t possessive_bit() {
    if (engine_testing.no_spans) return 0;
    return Fold ? kPossessiveFolded : kPossessivePlain;
  }

  // The kRunNext of the run loop at split.
  int32_t run_next(int32_t split) const { return program.run_of_split[static_cast<size_t>(split)]; }

  // The bit of Inst::possessive for loops taken as runs, or none when they step byte by byte.
  static uint8_t run_bit() {
    if (engine_testing.no_spans || engine_testing.no_loop_runs) return 0;
    return Fold ? kRunFolded : kRunPlain;
  }

  // The last offset in [from, to] at which a run loop's continuation, whose first bytes are
  // run_follow[follow_index], can begin, or -1. Out of line, to keep the search's loop as tight
  // for every other pattern.
  [[gnu::noinline]] ptrdiff_t last_follow(int32_t follow_index, ptrdiff_t from,
                                          ptrdiff_t to) const {
    const ByteSet& follow = program.run_follow[Fold][static_cast<size_t>(follow_index)];
    for (ptrdiff_t at = std::min(to, text.length - 1); at >= from; --at) {
      if (byteset_has(follow, text.data[at])) return at;
    }
    return -1;
  }

  // Follows the program from start as far as its path is forced: through bytes, sets,
  // possessive loops, jumps, saves, assertions and back-references, up to the first real choice,
  // loop guard or the match. False when that path fails, which leaves no match from start: the
  // full search would walk it the same way, with nothing to come back to. Cheaper than the full
  // search, as it keeps no stack, no undo records and no memo. pc only grows on this path (jumps
  // and possessive loops go forward), so it ends within the program's size.
  bool forced_path_passes(ptrdiff_t start, uint8_t possessive) const {
    ptrdiff_t slots[2 * kRegisterCount];
    std::fill(slots, slots + program.slot_count, -1);
    int32_t pc = 0;
    ptrdiff_t pos = start;
    for (;;) {
      const Inst& inst = code[pc];
      switch (inst.op) {
        case Op::kByte:
        case Op::kSet:
          if (pos >= text.length || !consumes(inst, pos)) return false;
          ++pos;
          ++pc;
          break;
        case Op::kSplit:
          if ((inst.possessive & possessive) == 0) return true;
          pos = span_end(code[inst.x], pos);
          pc = inst.y;
          break;
        case Op::kJump:
          pc = inst.x;
          break;
        case Op::kSave:
          slots[inst.x] = pos;
          ++pc;
          break;
        case Op::kAssert:
          if (!text.holds(inst.x, pos)) return false;
          ++pc;
          break;
        case Op::kBackref: {
          int32_t count = 0;
          pos = backref_end(inst, slots[2 * inst.x], slots[2 * inst.x + 1], pos, &count);
          if (pos < 0) return false;
          pc += count;
          break;
        }
        case Op::kLoopEnter:
        case Op::kLoopBack:
        case Op::kMatch:
        case Op::kRunNext:
          return true;
      }
    }
  }

  // forced_path_passes by the forced plan of the folding, with its steps in place of the
  // instructions (possessive loops taken and runs of back-references compared at once). Scanned:
  // the plan's first sets are read from the block scan's masks, which hold start.
  template <bool Scanned>
  bool forced_plan_passes(ptrdiff_t start) const {
    ptrdiff_t slots[2 * kRegisterCount];
    reset_slots(slots);
    return forced_plan_from<Scanned>(program.forced_plan[Fold].data(), start, slots);
  }

  // Those of the whole match and one group by a size known here, a few stores in place of a
  // call per start; the rest, when there are more groups, by the slot count.
  void reset_slots(ptrdiff_t* slots) const {
    std::fill(slots, slots + 4, -1);
    if (program.slot_count > 4) std::fill(slots + 4, slots + program.slot_count, -1);
  }

  // The forced plan from step on at pos, with the capture slots its earlier steps set.
  template <bool Scanned>
  bool forced_plan_from(const ForcedStep* step, ptrdiff_t pos, ptrdiff_t* slots) const {
    const ByteSet* step_sets = program.forced_sets[Fold].data();
    const unsigned char* data = text.data;
    for (;; ++step) {
      if (step->save >= 0) slots[step->save] = pos;
      switch (step->kind) {
        case StepKind::kConsume:
          if (Scanned && static_cast<size_t>(step->arg) < kScanPlanSets) {
            if (!scanned_has(plan_scan_set(step->arg), pos)) return false;
          } else if (pos >= text.length || !byteset_has(step_sets[step->arg], data[pos])) {
            return false;
          }
          ++pos;
          break;
        case StepKind::kSpan:
          pos = Scanned && static_cast<size_t>(step->arg) < kScanPlanSets
                    ? scanned_span_end(static_cast<size_t>(step->arg), pos)
                    : set_span_end(step_sets[step->arg], pos);
          break;
        case StepKind::kAssert:
          if (!text.holds(step->arg, pos)) return false;
          break;
        case StepKind::kBackref:
          pos =
              backref_copies_end(step->copies, slots[2 * step->arg], slots[2 * step->arg + 1], pos);
          if (pos < 0) return false;
          break;
        case StepKind::kSave:
          break;
        case StepKind::kPass:
          return true;
      }
    }
  }

  // The first candidate in [pos, last] whose forced path passes (every candidate when following
  // it first does not pay), or -1: the starts the backtracking search has to try. Out of line:
  // it is called once per start and loops within, and the search's own loop stays small enough
  // for its stack pushes to be inlined.
  [[gnu::noinline]] ptrdiff_t next_forced_start(ptrdiff_t pos, ptrdiff_t last) {
    // The plan takes loops possessively and runs of back-references at once: with either
    // stepped instead, the instructions are followed.
    const bool by_plan = !engine_testing.no_forced_plan && !engine_testing.no_spans &&
                         !engine_testing.no_backref_runs;
    const bool scanned = by_plan && program.scan_sets[Fold].count != 0 &&
                         !engine_testing.no_block_scan && !engine_testing.no_forced_path &&
                         (text.length - pos >= kBlockScanFrom || engine_testing.block_scan_always);
    if (!program.forced_path_consumes || engine_testing.no_forced_path) {
      // A path that consumes nothing at once can still have its starts turned away by the
      // bytes every path takes after them, which the block scan tests.
      if (scanned && offset_tests_on()) return next_scanned_start(pos, last);
      if (engine_testing.no_forced_path || !offset_tests_on()) return next_candidate(pos, last);
      for (; pos <= last; ++pos) {
        pos = next_candidate(pos, last);
        if (pos < 0 || offset_members_hold(pos)) return pos;
      }
      return -1;
    }
    if (scanned) return next_scanned_start(pos, last);
    const uint8_t possessive = possessive_bit();
    for (; pos <= last; ++pos) {
      pos = next_candidate(pos, last);
      if (pos < 0) return -1;
      if (by_plan ? forced_plan_passes<false>(pos) : forced_path_passes(pos, possessive)) {
        return pos;
      }
    }
    return -1;
  }

  // The block scan: a window of two blocks of 64 bytes from scan_window, in which bit i of
  // scan_masks[h][k] says whether the byte at scan_window + 64h + i lies in scan set k (0 past
  // the text), and bit i of scan_starts[h] whether a match can begin there (a byte that can
  // begin one, at a word start where matches begin at one). Starts are taken from the first block;
  // the plans from them read the masks of both, and past them test bytes one by one.
  ptrdiff_t scan_window = -1;
  uint64_t scan_masks[2][kScanSetCount];
  uint64_t scan_starts[2];

  // Classifies the block at base into half h of the window.
  void scan_fill(int h, ptrdiff_t base) {
    const ScanSets& scan = program.scan_sets[Fold];
    uint64_t* masks = scan_masks[h];
    // A block past the text's end is empty (and its address not formed).
    const ptrdiff_t n = std::clamp<ptrdiff_t>(text.length - base, 0, 64);
    scan_block(scan, text.data + std::min(base, text.length), n, vectors, masks);
    if (!scan.word_starts) {
      scan_starts[h] = masks[kScanFirsts];
      return;
    }
    const uint64_t before =
        h == 0 ? (text.letter_at(base - 1) ? 1 : 0) : scan_masks[0][kScanLetters] >> 63;
    scan_starts[h] = masks[kScanFirsts] & ~((masks[kScanLetters] << 1) | before);
  }

  // Moves the window so that its first block holds pos: on by one block when pos lies in the
  // second, else afresh from pos.
  void scan_move(ptrdiff_t pos) {
    if (scan_window >= 0 && pos - scan_window >= 64 && pos - scan_window < 128) {
      std::copy(scan_masks[1], scan_masks[1] + kScanSetCount, scan_masks[0]);
      scan_starts[0] = scan_starts[1];
      scan_window += 64;
    } else {
      scan_window = pos;
      scan_fill(0, pos);
    }
    scan_fill(1, scan_window + 64);
    if (offset_tests_on()) scan_starts[0] &= offset_passes();
  }

  // Whether the block scan tests bytes at fixed offsets from the starts.
  bool offset_tests_on() const {
    const OffsetTests& tests = program.scan_sets[Fold].offsets;
    return (tests.equal_count != 0 || tests.member_count != 0) && !engine_testing.no_offset_tests;
  }

  // Whether the bytes after start lie in the sets of the offset tests (which hold no
  // equalities), tested one by one.
  bool offset_members_hold(ptrdiff_t start) const {
    const ScanSets& scan = program.scan_sets[Fold];
    for (size_t k = 0; k < scan.offsets.member_count; ++k) {
      const OffsetTests::Member& m = scan.offsets.members[k];
      if (m.at >= text.length - start ||
          ((scan.classes[text.data[start + m.at]] >> m.set) & 1) == 0) {
        return false;
      }
    }
    return true;
  }

  // The starts of the window's first block that pass the offset tests (see OffsetTests): set
  // memberships read from the window's masks, equalities by compares of the text with itself.
  uint64_t offset_passes() const {
    const OffsetTests& tests = program.scan_sets[Fold].offsets;
    uint64_t pass = tests.equal_count == 0
                        ? ~uint64_t{0}
                        : scan_equalities(tests, text.data + scan_window, text.length - scan_window,
                                          Fold, vectors);
    for (size_t k = 0; k < tests.member_count; ++k) {
      const OffsetTests::Member& m = tests.members[k];
      pass &= m.at == 0 ? scan_masks[0][m.set]
                        : window_bits(scan_masks[0][m.set], scan_masks[1][m.set], m.at);
    }
    return pass;
  }

  // The scan set of plan set j (below kScanPlanSets).
  size_t plan_scan_set(int32_t j) const { return program.scan_sets[Fold].plan_set[j]; }

  // Whether the byte at pos (at or after the window's start) lies in scan set k.
  bool scanned_has(size_t k, ptrdiff_t pos) const {
    const ptrdiff_t offset = pos - scan_window;
    if (offset < 128) return (scan_masks[offset >> 6][k] >> (offset & 63)) & 1;
    return pos < text.length && ((program.scan_sets[Fold].classes[text.data[pos]] >> k) & 1);
  }

  // set_span_end for plan set j (a scan set) from pos, at or after the window's start.
  ptrdiff_t scanned_span_end(size_t j, ptrdiff_t pos) const {
    ptrdiff_t offset = pos - scan_window;
    while (offset < 128) {
      const int shift = static_cast<int>(offset & 63);
      const int run =
          std::countr_one(scan_masks[offset >> 6][plan_scan_set(static_cast<int32_t>(j))] >> shift);
      offset += run;
      if (run < 64 - shift) return scan_window + offset;
    }
    return set_span_end(program.forced_sets[Fold][j], scan_window + offset);
  }

  // next_forced_start by the block scan.
  ptrdiff_t next_scanned_start(ptrdiff_t pos, ptrdiff_t last) {
    if (program.plan_head[Fold] != 0 && !engine_testing.no_plan_head) {
      return next_head_start(pos, last);
    }
    const ptrdiff_t end = std::min(last + 1, text.length);
    while (pos < end) {
      if (scan_window < 0 || pos < scan_window || pos - scan_window >= 64) scan_move(pos);
      for (uint64_t ahead = scan_starts[0] >> (pos - scan_window); ahead != 0; ahead &= ahead - 1) {
        const ptrdiff_t start = pos + std::countr_zero(ahead);
        if (start >= end) return -1;
        if (forced_plan_passes<true>(start)) return start;
      }
      pos = scan_window + 64;
    }
    return -1;
  }

  // The 64 bits from bit `from` (1 to 64) of the window's two words low, high of a scan set.
  static uint64_t window_bits(uint64_t low, uint64_t high, int from) {
    return from == 64 ? high : (low >> from) | (high << (64 - from));
  }

  // Whether the plan, which begins with a head (see EngineProgram::plan_head), passes at start
  // (a byte of the head's first set), its group ending group_end bytes into the window and
  // followed by a gap byte when gap: the first byte of the copy settles most starts in the same
  // branch as the gap, and the plan goes on from the back-reference only when they pass.
  bool head_tail_passes(ptrdiff_t start, ptrdiff_t group_end, bool gap) const {
    const ForcedStep* plan = program.forced_plan[Fold].data();
    const int32_t steps = program.plan_head[Fold];
    const ptrdiff_t copy = scan_window + group_end + 1;
    const unsigned char first = text.data[start];
    const unsigned char next = text.data[copy < text.length ? copy : start];
    const bool same = Fold ? kLower.map[first] == kLower.map[next] : first == next;
    if (!(gap & (copy < text.length) & same)) return false;
    ptrdiff_t slots[2 * kRegisterCount];
    reset_slots(slots);
    slots[plan[0].save] = start;
    slots[plan[steps - 2].save] = copy - 1;
    return forced_plan_from<true>(plan + steps - 1, copy, slots);
  }

  // head_tail_passes for a start whose group (with a span) may run past the window: its end by
  // the masks, then byte by byte.
  bool long_head_passes(ptrdiff_t start) const {
    const ForcedStep* plan = program.forced_plan[Fold].data();
    const ptrdiff_t group_end = scanned_span_end(static_cast<size_t>(plan[1].arg), start + 1);
    const bool gap = scanned_has(plan_scan_set(plan[2].arg), group_end);
    return head_tail_passes(start, group_end - scan_window, gap);
  }

  // next_scanned_start for a plan with a head, which head_tail_passes follows; here each start
  // costs a few bit operations on the window's masks and one branch, and only a group of more
  // than 64 bytes goes the general way.
  ptrdiff_t next_head_start(ptrdiff_t pos, ptrdiff_t last) {
    const ForcedStep* plan = program.forced_plan[Fold].data();
    const ScanSets& scan = program.scan_sets[Fold];
    const int32_t steps = program.plan_head[Fold];
    const ForcedStep& gap = plan[steps - 2];
    const size_t first_set = plan_scan_set(plan[0].arg);
    const size_t gap_set = plan_scan_set(gap.arg);
    const size_t span_set = steps == 4 ? plan_scan_set(plan[1].arg) : 0;
    const ptrdiff_t end = std::min(last + 1, text.length);
    while (pos < end) {
      if (scan_window < 0 || pos < scan_window || pos - scan_window >= 64) scan_move(pos);
      // Without a span, the group ends after its byte: an empty run.
      const uint64_t span_low = steps == 4 ? scan_masks[0][span_set] : 0;
      const uint64_t span_high = steps == 4 ? scan_masks[1][span_set] : 0;
      const uint64_t gap_low = scan_masks[0][gap_set];
      const uint64_t gap_high = scan_masks[1][gap_set];
      // The starts from pos and before end, at their bits in the window.
      const int from = static_cast<int>(pos - scan_window);
      const ptrdiff_t limit = end - scan_window;
      uint64_t ahead = (scan_starts[0] & scan_masks[0][first_set]) >> from << from;
      if (limit < 64) ahead &= (uint64_t{1} << limit) - 1;
      // Where the runs apart, adding the bits after the starts to the span's carries each one to
      // the end of its run: the group ends, in the order of the starts. A carry out of the window
      // (a run past it) leaves the starts to be taken one by one.
      uint64_t ends_low = 0;
      uint64_t ends_high = 0;
      bool carried = false;
      if (steps == 4 && scan.runs_apart) {
        const uint64_t sum_low = span_low + (ahead << 1);
        const uint64_t sum_high = span_high + (ahead >> 63) + (sum_low < span_low ? 1 : 0);
        carried = sum_high >= span_high;
        ends_low = sum_low & ~span_low;
        ends_high = sum_high & ~span_high;
      }
      if (carried) {
        // The group ends followed by a gap byte and then by one that can begin the copy (a byte
        // of the group's first set); the start of each is the last one before it.
        const uint64_t first_low = scan_masks[0][first_set];
        const uint64_t first_high = scan_masks[1][first_set];
        uint64_t hits[2] = {ends_low & gap_low & ((first_low >> 1) | (first_high << 63)),
                            ends_high & gap_high & ((first_high >> 1) | (uint64_t{1} << 63))};
        for (int h = 0; h < 2; ++h) {
          for (; hits[h] != 0; hits[h] &= hits[h] - 1) {
            const int group_end = 64 * h + std::countr_zero(hits[h]);
            const uint64_t before = h != 0 ? ahead : ahead & ((uint64_t{1} << group_end) - 1);
            const ptrdiff_t start = scan_window + 63 - std::countl_zero(before);
            if (head_tail_passes(start, group_end, true)) return start;
          }
        }
      } else {
        for (; ahead != 0; ahead &= ahead - 1) {
          const int bit = std::countr_zero(ahead);
          const ptrdiff_t start = scan_window + bit;
          const int run = std::countr_one(window_bits(span_low, span_high, bit + 1));
          if (run == 64) {
            if (long_head_passes(start)) return start;
            continue;
          }
          const int group_end = bit + 1 + run;  // below 128
          const uint64_t gap_word = group_end < 64 ? gap_low : gap_high;
          if (head_tail_passes(start, group_end, (gap_word >> (group_end & 63)) & 1)) return start;
        }
      }
      if (limit <= 64) return -1;
      pos = scan_window + 64;
    }
    return -1;
  }

  // Tries every path from start and returns the longest match's end, or -1; the captures of
  // the first path found with that end are left in program.best_captures.
  ptrdiff_t backtrack(ptrdiff_t start) {
    std::vector<BacktrackEntry>& stack = program.backtrack;
    std::vector<ptrdiff_t>& captures = program.captures;
    std::vector<ptrdiff_t>& loops = program.loops;
    captures.assign(static_cast<size_t>(program.slot_count), -1);
    // One register more: the spare of the run loops.
    loops.assign(static_cast<size_t>(program.loop_count) + 1, -1);
    stack.clear();
    // Choices on the stack; with none left, a failure ends the search from this start without
    // undoing the records above them.
    size_t choices = 0;
    ptrdiff_t best = -1;
    int32_t pc = 0;
    ptrdiff_t pos = start;
    const uint64_t row = static_cast<uint64_t>(text.length) + 1;
    const uint8_t possessive = possessive_bit();
    const uint8_t taken_at_once = possessive | run_bit();
    for (;;) {
      const Inst& inst = code[pc];
      bool ok = true;
      if (!memo_on && ++steps > memo_after) start_memo();
      if (memo_on && explored(pc, pos, row)) {
        ok = false;
      } else {
        switch (inst.op) {
          case Op::kByte:
          case Op::kSet:
            if (pos < text.length && consumes(inst, pos)) {
              ++pc;
              ++pos;
            } else {
              ok = false;
            }
            break;
          case Op::kSplit:
            if (inst.possessive & taken_at_once) {
              if (inst.possessive & possessive) {
                pos = span_end(code[inst.x], pos);
                pc = inst.y;
                break;
              }
              // A run loop (see kRunPlain): on to its continuation after the longest run it can
              // follow, the shorter ones left to its kRunNext as one choice, over the loop's
              // first offset kept (as the undo record of a spare loop register) below it.
              const int32_t next = run_next(pc);
              const ptrdiff_t at = last_follow(code[next].y, pos, span_end(code[inst.x], pos));
              ok = at >= 0;
              if (ok) {
                stack.insert(stack.end(), {BacktrackEntry{kUndoLoop, program.loop_count, pos},
                                           BacktrackEntry{next, 0, at}});
                ++choices;
                pc = inst.y;
                pos = at;
              }
              break;
            }
            stack.push_back(BacktrackEntry{inst.y, 0, pos});
            ++choices;
            pc = inst.x;
            break;
          case Op::kJump:
            pc = inst.x;
            break;
          case Op::kSave:
            stack.push_back(
                BacktrackEntry{kUndoCapture, inst.x, captures[static_cast<size_t>(inst.x)]});
            captures[static_cast<size_t>(inst.x)] = pos;
            ++pc;
            break;
          case Op::kAssert:
            ok = text.holds(inst.x, pos);
            ++pc;
            break;
          case Op::kBackref: {
            int32_t count = 0;
            const ptrdiff_t end =
                backref_end(inst, captures[static_cast<size_t>(2 * inst.x)],
                            captures[static_cast<size_t>(2 * inst.x + 1)], pos, &count);
            ok = end >= 0;
            if (ok) pos = end;
            pc += count;
            break;
          }
          case Op::kLoopEnter:
            stack.push_back(BacktrackEntry{kUndoLoop, inst.x, loops[static_cast<size_t>(inst.x)]});
            loops[static_cast<size_t>(inst.x)] = pos;
            ++pc;
            break;
          case Op::kLoopBack:
            if (pos != loops[static_cast<size_t>(inst.x)]) {
              stack.push_back(BacktrackEntry{pc + 1, 0, pos});
              ++choices;
              pc = inst.y;
            } else {
              ++pc;
            }
            break;
          case Op::kRunNext: {
            // Resumed from the stack after the run that ended at pos: the next shorter one, or
            // none, and the floor below goes too.
            const ptrdiff_t at = last_follow(inst.y, stack.back().value, pos - 1);
            ok = at >= 0;
            if (ok) {
              stack.insert(stack.end(), BacktrackEntry{pc, 0, at});
              ++choices;
              pc = code[inst.x].y;
              pos = at;
            } else {
              stack.pop_back();
            }
            break;
          }
          case Op::kMatch:
            if (to_end && pos != text.length) {
              ok = false;
              break;
            }
            if (first_only) return pos;
            if (pos > best) {
              best = pos;
              program.best_captures = captures;
              // Nothing can be longer than a match to the end of the text.
              if (pos == text.length) return best;
            }
            ok = false;
            break;
        }
      }
      if (ok) continue;
      if (choices == 0) return best;
      for (;;) {
        const BacktrackEntry entry = stack.back();
        stack.pop_back();
        if (entry.kind == kUndoCapture) {
          captures[static_cast<size_t>(entry.index)] = entry.value;
        } else if (entry.kind == kUndoLoop) {
          loops[static_cast<size_t>(entry.index)] = entry.value;
        } else {
          pc = entry.kind;
          pos = entry.value;
          --choices;
          break;
        }
      }
    }
  }

  // The leftmost start in [first, last] with a match, the longest end from it and, when wanted,
  // its captures in program.best_captures.
  bool find(ptrdiff_t first, ptrdiff_t last, bool want_captures, ptrdiff_t* match_start,
            ptrdiff_t* match_end) {
    if (!program.has_backrefs) {
      if (!simulate(first, last, match_start, match_end)) return false;
      if (want_captures && program.slot_count > 2 && !first_only) {
        capture(*match_start, *match_end);
      }
      return true;
    }
    // The memo, once on, serves every later start: the search only moves on from a start when
    // the states explored from it led to no match.
    memo_after =
        engine_testing.memo_from_first_step
            ? 0
            : kMemoAfterStepsPerByte * (static_cast<uint64_t>(text.length) + 1) + kMemoAfterSteps;
    for (ptrdiff_t start = first; start <= last; ++start) {
      start = next_forced_start(start, last);
      if (start < 0) return false;
      ptrdiff_t end = backtrack(start);
      if (end >= 0) {
        *match_start = start;
        *match_end = end;
        return true;
      }
    }
    return false;
  }
};

void fill_registers(const EngineProgram& program, ptrdiff_t start, ptrdiff_t end,
                    EngineRegisters* registers) {
  if (registers->count < kRegisterCount) {
    delete[] registers->starts;
    delete[] registers->ends;
    registers->starts = new ptrdiff_t[kRegisterCount];
    registers->ends = new ptrdiff_t[kRegisterCount];
    registers->count = kRegisterCount;
  }
  registers->starts[0] = start;
  registers->ends[0] = end;
  const size_t groups = static_cast<size_t>(program.slot_count / 2);
  for (size_t k = 1; k < registers->count; ++k) {
    bool set = k < groups;
    ptrdiff_t s = set ? program.best_captures[2 * k] : -1;
    ptrdiff_t e = set ? program.best_captures[2 * k + 1] : -1;
    if (s < 0 || e < s) s = e = -1;
    registers->starts[k] = s;
    registers->ends[k] = e;
  }
}

// What a run looks for: the leftmost longest match, or whether there is one at all (the first
// found), or whether there is one that ends at the end of the text.
enum class Mode { kLongest, kAny, kAnyToEnd };

template <bool Fold>
bool find_in(EngineProgram& program, const Text& text, EngineVectors vectors, Mode mode,
             ptrdiff_t first, ptrdiff_t last, bool want, ptrdiff_t* match_start,
             ptrdiff_t* match_end) {
  Runner<Fold> runner(program, text, vectors);
  runner.first_only = mode != Mode::kLongest;
  runner.to_end = mode == Mode::kAnyToEnd;
  return runner.find(first, last, want, match_start, match_end);
}

// Runs a search of starts [first, last]; the shared part of engine_search, engine_match and
// engine_exists.
bool run(EnginePattern* pattern, const char* text, ptrdiff_t length, ptrdiff_t first,
         ptrdiff_t last, Mode mode, EngineRegisters* registers, ptrdiff_t* match_start,
         ptrdiff_t* match_end) {
  EngineProgram& program = *pattern->program;
  if (!program.built) build_deferred_program(program);
  Text t{reinterpret_cast<const unsigned char*>(text), length, !pattern->not_at_end_of_line};
  const bool want = registers != nullptr;
  const EngineVectors v = pattern->vectors;
  bool found = pattern->case_fold
                   ? find_in<true>(program, t, v, mode, first, last, want, match_start, match_end)
                   : find_in<false>(program, t, v, mode, first, last, want, match_start, match_end);
  if (found && want) fill_registers(program, *match_start, *match_end, registers);
  return found;
}

// The first start from the given one that the forced path lets through; see
// engine_next_plan_start.
template <bool Fold>
ptrdiff_t next_plan_start_in(EngineProgram& program, const Text& text, EngineVectors vectors,
                             ptrdiff_t start) {
  Runner<Fold> runner(program, text, vectors);
  return runner.next_forced_start(start, text.length);
}

// The last start offset of a search from start over range, clipped to the text.
ptrdiff_t last_start(ptrdiff_t length, ptrdiff_t start, ptrdiff_t range) {
  return range > length - start ? length : start + range;
}

}  // namespace

ptrdiff_t engine_search(EnginePattern* pattern, const char* text, ptrdiff_t length, ptrdiff_t start,
                        ptrdiff_t range, EngineRegisters* registers) {
  if (pattern == nullptr || pattern->program == nullptr || length < 0) return -2;
  if (start < 0 || start > length || range < 0) return -1;
  ptrdiff_t match_start = 0;
  ptrdiff_t match_end = 0;
  if (!run(pattern, text, length, start, last_start(length, start, range), Mode::kLongest,
           registers, &match_start, &match_end)) {
    return -1;
  }
  return match_start;
}

int engine_exists(EnginePattern* pattern, const char* text, ptrdiff_t length, ptrdiff_t start,
                  ptrdiff_t range, bool to_end) {
  if (pattern == nullptr || pattern->program == nullptr || length < 0) return -2;
  if (start < 0 || start > length || range < 0) return 0;
  ptrdiff_t match_start = 0;
  ptrdiff_t match_end = 0;
  return run(pattern, text, length, start, last_start(length, start, range),
             to_end ? Mode::kAnyToEnd : Mode::kAny, nullptr, &match_start, &match_end)
             ? 1
             : 0;
}

ptrdiff_t engine_match(EnginePattern* pattern, const char* text, ptrdiff_t length, ptrdiff_t start,
                       EngineRegisters* registers) {
  if (pattern == nullptr || pattern->program == nullptr || length < 0) return -2;
  if (start < 0 || start > length) return -1;
  ptrdiff_t match_start = 0;
  ptrdiff_t match_end = 0;
  if (!run(pattern, text, length, start, start, Mode::kLongest, registers, &match_start,
           &match_end)) {
    return -1;
  }
  return match_end - start;
}

bool engine_plan_within_line(const EnginePattern* pattern) {
  return pattern->program != nullptr && pattern->program->built &&
         pattern->program->plan_within_line[pattern->case_fold];
}

ptrdiff_t engine_next_plan_start(EnginePattern* pattern, const char* text, ptrdiff_t length,
                                 ptrdiff_t start) {
  if (pattern == nullptr || pattern->program == nullptr || length < 0) return -2;
  if (start < 0 || start > length) return -1;
  EngineProgram& program = *pattern->program;
  if (!program.built) build_deferred_program(program);
  const Text t{reinterpret_cast<const unsigned char*>(text), length, !pattern->not_at_end_of_line};
  return pattern->case_fold ? next_plan_start_in<true>(program, t, pattern->vectors, start)
                            : next_plan_start_in<false>(program, t, pattern->vectors, start);
}

void engine_free_registers(EngineRegisters* registers) {
  delete[] registers->starts;
  delete[] registers->ends;
  registers->starts = nullptr;
  registers->ends = nullptr;
  registers->count = 0;
}

}  // namespace zaqregex
