// Compiling: the syntax word, the translation of the parsed postfix nodes into the program that
// both matchers run (counted repetition expanded), the first-byte filter, and releasing.
//
// Program shapes, for an operand E:
//   E|F      split(L1, L2)  L1: E  jump(L3)  L2: F  L3:
//   E?       split(L1, L2)  L1: E  L2:
//   E+       L1: E  split(L1, L2)  L2:
//   E*       split(L1, L3)  L1: E  split(L1, L3)  L3:
//   \(E\)    save(2k)  E  save(2k+1)        (groups 1..9 only; others leave no code)
// When E can match the empty string, a loop records the position at the top of its body
// (loop_enter) and repeats only after an iteration that consumed bytes (loop_back), so a
// backtracking search never spins on an empty iteration. E{m,n} is m copies of E followed by a
// chain of n-m optional copies that all exit to the same place (E(E(E)?)?)? rather than
// E?E?E?, so that each way of matching has one path only.
#include <algorithm>
#include <string>

#include "zaqregex/engine_block_scan.h"
#include "zaqregex/engine_program.h"

namespace zaqregex {

namespace {

unsigned long syntax_word = 0;

struct Frame {
  uint32_t node;
  uint8_t phase;
  int32_t mandatory;  // kRepeat: copies of the operand still to emit before the optional ones
  int32_t optional;   // kRepeat: optional copies still to emit
  int32_t a;          // a pc to patch, or the head of a patch chain
  int32_t b;          // the pc a loop goes back to
  int32_t loop;       // the register of a guarded loop, taken at its top
};

struct Generator {
  const ParsedPattern& parsed;
  EngineProgram& program;
  std::vector<Frame> frames;
  std::vector<uint32_t> pending;  // right operands of concatenation chains, see kConcat

  int32_t pc() const { return static_cast<int32_t>(program.code.size()); }

  int32_t emit(Op op, int32_t x = 0, int32_t y = 0) {
    program.code.push_back(Inst{op, 0, x, y});
    return pc() - 1;
  }

  uint32_t left_of(uint32_t node) const { return node - 1 - parsed.nodes[node - 1].span; }

  void push(uint32_t node) { frames.push_back(Frame{node, 0, 0, 0, 0, 0, -1}); }

  // Opens a loop around the body of the frame's node: its top, where the loop goes back to,
  // goes to frame.b. A guarded loop takes its register here, before any loop its body holds, so
  // that nested loops never share one. The caller then pushes the body.
  void loop_top(Frame& frame, uint32_t body) {
    frame.b = pc();
    if (parsed.nodes[body].nullable) {
      frame.loop = program.loop_count++;
      emit(Op::kLoopEnter, frame.loop);
    }
  }

  void loop_bottom(const Frame& frame, uint32_t body) {
    if (parsed.nodes[body].nullable) {
      emit(Op::kLoopBack, frame.loop, frame.b);
    } else {
      emit(Op::kSplit, frame.b, pc() + 1);
    }
  }

  // Points every split of a chain (linked through their y fields, ended by -1) at the pc.
  void patch_chain(int32_t head) {
    while (head >= 0) {
      int32_t next = program.code[static_cast<size_t>(head)].y;
      program.code[static_cast<size_t>(head)].y = pc();
      head = next;
    }
  }

  // Advances the frame on top of the stack by one step.
  void step() {
    Frame& frame = frames.back();
    const uint32_t node = frame.node;
    const Node& n = parsed.nodes[node];
    const uint8_t phase = frame.phase++;
    switch (n.kind) {
      case NodeKind::kByte:
        emit(Op::kByte, n.arg);
        frames.pop_back();
        return;
      case NodeKind::kSet:
        emit(Op::kSet, n.arg);
        frames.pop_back();
        return;
      case NodeKind::kBackref:
        emit(Op::kBackref, n.arg, 1);
        frames.pop_back();
        return;
      case NodeKind::kAssert:
        emit(Op::kAssert, n.arg);
        frames.pop_back();
        return;
      case NodeKind::kEmpty:
        frames.pop_back();
        return;
      case NodeKind::kConcat: {
        // A chain of concatenations down the left side is one frame: the right operands wait
        // in pending, nearest last, and are generated in turn after the leftmost one.
        if (phase == 0) {
          frame.a = static_cast<int32_t>(pending.size());
          uint32_t leftmost = node;
          while (parsed.nodes[leftmost].kind == NodeKind::kConcat) {
            pending.push_back(leftmost - 1);
            leftmost = left_of(leftmost);
          }
          return push(leftmost);
        }
        frame.phase = 1;
        if (pending.size() > static_cast<size_t>(frame.a)) {
          const uint32_t right = pending.back();
          pending.pop_back();
          return push(right);
        }
        frames.pop_back();
        return;
      }
      case NodeKind::kAlt:
        if (phase == 0) {
          frame.a = emit(Op::kSplit, pc() + 1, 0);
          return push(left_of(node));
        }
        if (phase == 1) {
          frame.b = emit(Op::kJump);
          program.code[static_cast<size_t>(frame.a)].y = pc();
          return push(node - 1);
        }
        program.code[static_cast<size_t>(frame.b)].x = pc();
        frames.pop_back();
        return;
      case NodeKind::kOptional:
        if (phase == 0) {
          frame.a = emit(Op::kSplit, pc() + 1, 0);
          return push(node - 1);
        }
        program.code[static_cast<size_t>(frame.a)].y = pc();
        frames.pop_back();
        return;
      case NodeKind::kStar:
        if (phase == 0) {
          frame.a = emit(Op::kSplit, pc() + 1, 0);
          loop_top(frame, node - 1);
          return push(node - 1);
        }
        loop_bottom(frame, node - 1);
        program.code[static_cast<size_t>(frame.a)].y = pc();
        frames.pop_back();
        return;
      case NodeKind::kPlus:
        if (phase == 0) {
          loop_top(frame, node - 1);
          return push(node - 1);
        }
        loop_bottom(frame, node - 1);
        frames.pop_back();
        return;
      case NodeKind::kGroup:
        if (phase == 0) {
          if (n.arg <= 9) emit(Op::kSave, 2 * n.arg);
          return push(node - 1);
        }
        if (n.arg <= 9) emit(Op::kSave, 2 * n.arg + 1);
        frames.pop_back();
        return;
      case NodeKind::kRepeat:
        return step_repeat(phase);
    }
  }

  // {m,} is E+ (E* when m is 0) followed by m-1 copies; {m,n} is m copies and a chain of
  // max(n,m)-m optional copies (n copies when m is 0); {0}, {0,0} and {,0} match the empty
  // string only.
  void step_repeat(uint8_t phase) {
    Frame& frame = frames.back();
    const uint32_t body = frame.node - 1;
    const Repeat& repeat = parsed.repeats[static_cast<size_t>(parsed.nodes[frame.node].arg)];
    enum : uint8_t { kStart, kAfterLoop, kCopies };
    if (phase == kStart) {
      frame.a = -1;
      if (!repeat.has_upper) {
        frame.mandatory = repeat.low > 1 ? repeat.low - 1 : 0;
        frame.optional = 0;
        if (repeat.low == 0) frame.a = emit(Op::kSplit, pc() + 1, -1);
        loop_top(frame, body);
        return push(body);
      }
      frame.phase = kCopies;
      frame.mandatory = repeat.low;
      frame.optional = std::max(repeat.high, repeat.low) - repeat.low;
      return;
    }
    if (phase == kAfterLoop) {
      loop_bottom(frame, body);
      patch_chain(frame.a);
      frame.a = -1;
      return;
    }
    frame.phase = kCopies;
    if (frame.mandatory > 0) {
      --frame.mandatory;
      return push(body);
    }
    if (frame.optional > 0) {
      --frame.optional;
      frame.a = emit(Op::kSplit, pc() + 1, frame.a);
      return push(body);
    }
    patch_chain(frame.a);
    frames.pop_back();
  }

  // The parser has checked the program's size (parsed.code_size) against the limit.
  void run() {
    // A chain of n concatenated leaves, the shape of a long literal, keeps n operands pending:
    // room for that many at once spares a long pattern the copies of a growing list.
    pending.reserve(parsed.nodes.size() / 2 + 1);
    push(static_cast<uint32_t>(parsed.nodes.size() - 1));
    while (!frames.empty()) step();
    emit(Op::kMatch);
  }
};

// Points every jump at the end of the chain of jumps it starts, so that no walk of the program
// goes down a chain more than once: nested alternatives end in one jump per level (a list of n
// words, joined as alternatives, in chains up to n long). Each jump is followed once, as a later
// chain through it takes its threaded target. Jumps only go forward, so every chain ends.
void thread_jumps(EngineProgram& program) {
  std::vector<Inst>& code = program.code;
  std::vector<int32_t> chain;
  for (size_t pc = 0; pc < code.size(); ++pc) {
    if (code[pc].op != Op::kJump) continue;
    int32_t target = code[pc].x;
    while (code[static_cast<size_t>(target)].op == Op::kJump) {
      chain.push_back(target);
      target = code[static_cast<size_t>(target)].x;
    }
    for (int32_t link : chain) code[static_cast<size_t>(link)].x = target;
    chain.clear();
    code[pc].x = target;
  }
}

// The bytes that can begin a match, for each folding; first_any when a match may begin without
// consuming a byte or with a back-reference.
void compute_first_bytes(EngineProgram& program) {
  std::vector<bool> seen(program.code.size());
  std::vector<int32_t> stack{0};
  bool plain[256] = {};
  bool any = false;
  while (!stack.empty() && !any) {
    int32_t pc = stack.back();
    stack.pop_back();
    if (seen[static_cast<size_t>(pc)]) continue;
    seen[static_cast<size_t>(pc)] = true;
    const Inst& inst = program.code[static_cast<size_t>(pc)];
    if (push_control_targets(inst, pc, stack)) continue;
    switch (inst.op) {
      case Op::kByte:
        plain[inst.x] = true;
        break;
      case Op::kSet:
        for (unsigned b = 0; b < 256; ++b) {
          if (byteset_has(program.sets[static_cast<size_t>(inst.x)], b)) plain[b] = true;
          if (byteset_has(program.folded_sets[static_cast<size_t>(inst.x)], b)) {
            program.first_bytes[1][b] = true;
          }
        }
        break;
      case Op::kSplit:
      case Op::kJump:
      case Op::kLoopBack:
        break;  // pushed before the switch
      case Op::kSave:
      case Op::kAssert:
      case Op::kLoopEnter:
        stack.push_back(pc + 1);
        break;
      case Op::kBackref:
      case Op::kMatch:
      case Op::kRunNext:
        any = true;
        break;
    }
  }
  program.first_any[0] = program.first_any[1] = any;
  for (unsigned b = 0; b < 256; ++b) {
    program.first_bytes[0][b] = plain[b];
    if (plain[b]) {
      program.first_bytes[1][b] = true;
      if (b >= 'A' && b <= 'Z') program.first_bytes[1][b + 32] = true;
      if (b >= 'a' && b <= 'z') program.first_bytes[1][b - 32] = true;
    }
  }
  // Past saves and loop entries, which neither branch nor consume, an assertion holds at the
  // start of every match.
  program.first_assert = -1;
  for (const Inst& inst : program.code) {
    if (inst.op == Op::kAssert) program.first_assert = inst.x;
    if (inst.op != Op::kSave && inst.op != Op::kLoopEnter) break;
  }
  // A word edge before a word letter is a word start: where every match begins with one, the
  // start is found as one (by the word-start scans).
  if (program.first_assert == kWordEdge && !program.first_any[0]) {
    bool letters = true;
    for (unsigned b = 0; b < 256; ++b) {
      letters &= word_letter(b) || (!program.first_bytes[0][b] && !program.first_bytes[1][b]);
    }
    if (letters) program.first_assert = kWordStart;
  }
  for (int fold = 0; fold < 2; ++fold) {
    int count = 0;
    for (unsigned b = 0; b < 256; ++b) {
      if (program.first_bytes[fold][b]) {
        ++count;
        program.first_single[fold] = static_cast<int>(b);
      }
    }
    if (count != 1) program.first_single[fold] = -1;
    for (unsigned b = 0; b < 256; ++b) {
      const bool letter = word_letter(b);
      program.word_start_class[fold][b] =
          static_cast<uint8_t>((letter ? kClassLetter : 0) |
                               (letter && program.first_bytes[fold][b] ? kClassFirstLetter : 0));
    }
  }
}

// The pcs an instruction can continue at, through visit(pc).
template <typename Visit>
void for_each_successor(const Inst& inst, int32_t pc, Visit visit) {
  switch (inst.op) {
    case Op::kSplit:
      visit(inst.x);
      visit(inst.y);
      break;
    case Op::kJump:
      visit(inst.x);
      break;
    case Op::kLoopBack:
      visit(inst.y);
      visit(pc + 1);
      break;
    case Op::kMatch:
    case Op::kRunNext:
      break;
    default:
      visit(pc + 1);
      break;
  }
}

// The closures the thread-list simulation can take ready-made, within a budget of a few
// entries and a few instructions walked per instruction (nested optional operands can make them
// quadratic in total); past the budget the rest are followed at run time.
void compute_closures(EngineProgram& program) {
  const size_t size = program.code.size();
  program.closure_first.assign(size + 1, -1);
  if (program.has_backrefs) return;
  for (const Inst& inst : program.code) {
    if (takes_thread(inst.op)) {
      ++program.thread_capacity;
    }
  }
  const size_t budget = 8 * size + 4096;
  std::vector<uint32_t> seen(size, 0);
  uint32_t stamp = 0;
  std::vector<int32_t> stack;
  size_t walked = 0;
  for (size_t entry = 0; entry < size && walked <= budget; ++entry) {
    if (entry != 0) {
      const Op op = program.code[entry - 1].op;
      if (op != Op::kByte && op != Op::kSet) continue;
    }
    // A closure of one consuming or match instruction needs no list (see add_threads).
    if (takes_thread(program.code[entry].op)) continue;
    ++stamp;
    const size_t first = program.closure_pcs.size();
    program.closure_pcs.push_back(0);
    bool ready = true;
    stack.assign(1, static_cast<int32_t>(entry));
    while (!stack.empty() && ready) {
      const int32_t pc = stack.back();
      stack.pop_back();
      if (seen[static_cast<size_t>(pc)] == stamp) continue;
      seen[static_cast<size_t>(pc)] = stamp;
      ready = ++walked <= budget;
      const Inst& inst = program.code[static_cast<size_t>(pc)];
      if (push_control_targets(inst, pc, stack)) continue;
      switch (inst.op) {
        case Op::kByte:
        case Op::kSet:
        case Op::kMatch:
          program.closure_pcs.push_back(pc);
          break;
        case Op::kAssert:
          ready = false;
          break;
        case Op::kSplit:
        case Op::kJump:
        case Op::kLoopBack:
          break;  // pushed before the switch
        default:
          stack.push_back(pc + 1);
          break;
      }
    }
    if (!ready || program.closure_pcs.size() > budget) {
      program.closure_pcs.resize(first);
      continue;
    }
    program.closure_pcs[first] = static_cast<int32_t>(program.closure_pcs.size() - first - 1);
    program.closure_first[entry] = static_cast<int32_t>(first);
  }
}

// The bytes the consuming instruction accepts, without folding (0) and with it (1).
void accepted_bytes(const EngineProgram& program, const Inst& inst, ByteSet out[2]) {
  if (inst.op == Op::kSet) {
    out[0] = program.sets[static_cast<size_t>(inst.x)];
    out[1] = program.folded_sets[static_cast<size_t>(inst.x)];
    return;
  }
  const auto b = static_cast<unsigned>(inst.x);
  out[0] = out[1] = ByteSet{};
  byteset_add(out[0], b);
  byteset_add(out[1], b);
  if (b >= 'A' && b <= 'Z') byteset_add(out[1], b + 32);
  if (b >= 'a' && b <= 'z') byteset_add(out[1], b - 32);
}

// A loop over one consuming instruction (a split at the top of E* or the bottom of E* and E+,
// E a byte or a set) can be taken possessively when whatever follows it must consume a byte
// that E does not accept before it can match or reach a back-reference: stopping the loop
// before a byte that E accepts then always fails. Marks such splits for each folding; the walk
// after each loop gives up past a budget of instructions.
void mark_possessive_loops(EngineProgram& program) {
  std::vector<Inst>& code = program.code;
  const size_t size = code.size();
  std::vector<uint32_t> seen(size, 0);
  uint32_t stamp = 0;
  std::vector<int32_t> stack;
  constexpr size_t kWalkBudget = 256;
  for (size_t pc = 0; pc < size; ++pc) {
    Inst& split = code[pc];
    if (split.op != Op::kSplit) continue;
    const auto body = static_cast<size_t>(split.x);
    const Op body_op = code[body].op;
    if (body_op != Op::kByte && body_op != Op::kSet) continue;
    const bool bottom = body + 1 == pc;
    const bool top = !bottom && code[body + 1].op == Op::kSplit && code[body + 1].x == split.x &&
                     code[body + 1].y == split.y;
    if (!bottom && !top) continue;
    ByteSet loop[2];
    accepted_bytes(program, code[body], loop);
    ByteSet next[2] = {};
    bool closed = true;
    size_t walked = 0;
    ++stamp;
    stack.assign(1, split.y);
    while (!stack.empty() && closed) {
      const int32_t at = stack.back();
      stack.pop_back();
      if (seen[static_cast<size_t>(at)] == stamp) continue;
      seen[static_cast<size_t>(at)] = stamp;
      closed = ++walked <= kWalkBudget;
      const Inst& inst = code[static_cast<size_t>(at)];
      if (push_control_targets(inst, at, stack)) continue;
      switch (inst.op) {
        case Op::kByte:
        case Op::kSet: {
          ByteSet first[2];
          accepted_bytes(program, inst, first);
          for (int fold = 0; fold < 2; ++fold) {
            for (int w = 0; w < 4; ++w) next[fold].words[w] |= first[fold].words[w];
          }
          break;
        }
        case Op::kBackref:
        case Op::kMatch:
        case Op::kRunNext:
          closed = false;
          break;
        case Op::kSplit:
        case Op::kJump:
        case Op::kLoopBack:
          break;  // pushed before the switch
        case Op::kSave:
        case Op::kAssert:
        case Op::kLoopEnter:
          stack.push_back(at + 1);
          break;
      }
    }
    if (!closed) continue;
    for (int fold = 0; fold < 2; ++fold) {
      bool disjoint = true;
      for (int w = 0; w < 4; ++w) disjoint &= (loop[fold].words[w] & next[fold].words[w]) == 0;
      if (disjoint) {
        split.possessive |= fold == 0 ? kPossessivePlain : kPossessiveFolded;
      } else {
        split.possessive |= fold == 0 ? kRunPlain : kRunFolded;
      }
    }
    // What follows a loop it cannot take possessively must still begin with a byte of next: the
    // search tries it only where one lies.
    if ((split.possessive & (kRunPlain | kRunFolded)) == 0) continue;
    if (program.run_of_split.empty()) program.run_of_split.assign(size, -1);
    program.run_of_split[pc] = static_cast<int32_t>(code.size());
    code.push_back(Inst{Op::kRunNext, 0, static_cast<int32_t>(pc),
                        static_cast<int32_t>(program.run_follow[0].size())});
    program.run_follow[0].push_back(next[0]);
    program.run_follow[1].push_back(next[1]);
  }
  // The resumptions are no memo points.
  program.memo_index.resize(code.size(), -1);
  program.memo_slots.resize(code.size(), 0);
  program.memo_loops.resize(code.size(), -1);
}

// Whether the forced path from the entry (see forced_path_passes in the matcher) reaches a
// consuming instruction, a back-reference or a possessive loop before a real choice, a loop
// guard or the match. The path's pcs do not depend on the text, and only grow.
bool forced_path_consumes(const EngineProgram& program) {
  size_t pc = 0;
  for (;;) {
    const Inst& inst = program.code[pc];
    switch (inst.op) {
      case Op::kByte:
      case Op::kSet:
      case Op::kBackref:
        return true;
      case Op::kSplit:
        return (inst.possessive & kPossessiveBits) != 0;
      case Op::kJump:
        pc = static_cast<size_t>(inst.x);
        break;
      case Op::kSave:
      case Op::kAssert:
        ++pc;
        break;
      case Op::kLoopEnter:
      case Op::kLoopBack:
      case Op::kMatch:
      case Op::kRunNext:
        return false;
    }
  }
}

// Counts, for each back-reference, the copies of it that follow in a row, each reached only from
// the one before, so that the matcher can compare them at once.
void count_backref_runs(EngineProgram& program, const std::vector<uint32_t>& in_degree) {
  std::vector<Inst>& code = program.code;
  for (size_t pc = code.size() - 1; pc-- > 0;) {
    const Inst& next = code[pc + 1];
    if (code[pc].op == Op::kBackref && next.op == Op::kBackref && next.x == code[pc].x &&
        in_degree[pc + 1] == 1) {
      code[pc].y = next.y + 1;
    }
  }
}

// The forced plans of the program; see EngineProgram::forced_plan.
void compute_forced_plans(EngineProgram& program) {
  const std::vector<Inst>& code = program.code;
  for (int fold = 0; fold < 2; ++fold) {
    std::vector<ForcedStep>& plan = program.forced_plan[fold];
    std::vector<ByteSet>& sets = program.forced_sets[fold];
    const uint8_t possessive = fold == 0 ? kPossessivePlain : kPossessiveFolded;
    // Where each byte's set and each program set went in sets, or -1.
    std::vector<int32_t> byte_index(256, -1), set_index(program.sets.size(), -1);
    auto set_of = [&](const Inst& inst) {
      int32_t& index = inst.op == Op::kSet ? set_index[static_cast<size_t>(inst.x)]
                                           : byte_index[static_cast<size_t>(inst.x)];
      if (index < 0) {
        ByteSet accepted[2];
        accepted_bytes(program, inst, accepted);
        index = static_cast<int32_t>(sets.size());
        sets.push_back(accepted[fold]);
      }
      return index;
    };
    int8_t save = -1;
    auto add = [&](StepKind kind, int32_t arg, int32_t copies) {
      plan.push_back(ForcedStep{kind, save, arg, copies});
      save = -1;
    };
    bool at_start = true;  // nothing consumed yet
    size_t pc = 0;
    while (plan.size() + 1 < kMaxForcedPlan) {
      const Inst& inst = code[pc];
      if (inst.op == Op::kByte || inst.op == Op::kSet) {
        add(StepKind::kConsume, set_of(inst), 0);
        at_start = false;
        ++pc;
      } else if (inst.op == Op::kSplit && (inst.possessive & possessive) != 0) {
        add(StepKind::kSpan, set_of(code[static_cast<size_t>(inst.x)]), 0);
        at_start = false;
        pc = static_cast<size_t>(inst.y);
      } else if (inst.op == Op::kJump) {
        pc = static_cast<size_t>(inst.x);
      } else if (inst.op == Op::kSave) {
        if (save >= 0) add(StepKind::kSave, 0, 0);
        save = static_cast<int8_t>(inst.x);
        ++pc;
      } else if (inst.op == Op::kAssert) {
        // At the start the first assertion holds, and a word start is a word edge too.
        const bool holds =
            at_start && (inst.x == program.first_assert ||
                         (inst.x == kWordEdge && program.first_assert == kWordStart));
        if (!holds) add(StepKind::kAssert, inst.x, 0);
        ++pc;
      } else if (inst.op == Op::kBackref) {
        add(StepKind::kBackref, inst.x, inst.y);
        at_start = false;
        pc += static_cast<size_t>(inst.y);
      } else {
        break;
      }
    }
    add(StepKind::kPass, 0, 0);
  }
}

// Whether no line end can change what the forced plan of the folding decides at a start: no
// byte that can begin a match is a newline, none of its steps consumes one (so it stops at one as
// at the end of the text, and no span a back-reference compares holds one), and neither it nor
// the first assertion tests a line start or end; the word assertions see a newline as the
// outside of the text.
bool plan_stays_in_line(const EngineProgram& program, int fold) {
  // A path that consumes nothing turns starts away only by the bytes after them that the block
  // scan tests, none of which may be a newline.
  const ScanSets& scan = program.scan_sets[fold];
  if (!program.forced_path_consumes) {
    if (scan.offsets.member_count == 0) return false;
    for (size_t k = 0; k < scan.offsets.member_count; ++k) {
      if ((scan.classes[size_t{'\n'}] >> scan.offsets.members[k].set) & 1) return false;
    }
  }
  if (!program.first_any[fold] && program.first_bytes[fold][size_t{'\n'}]) return false;
  auto line_assert = [](int32_t kind) { return kind == kLineStart || kind == kLineEnd; };
  if (line_assert(program.first_assert)) return false;
  for (const ForcedStep& step : program.forced_plan[fold]) {
    const bool consuming = step.kind == StepKind::kConsume || step.kind == StepKind::kSpan;
    if (consuming && byteset_has(program.forced_sets[fold][static_cast<size_t>(step.arg)], '\n')) {
      return false;
    }
    if (step.kind == StepKind::kAssert && line_assert(step.arg)) return false;
  }
  return true;
}

// The steps of the head the plan begins with (see EngineProgram::plan_head), or 0.
int32_t plan_head_steps(const std::vector<ForcedStep>& plan) {
  auto scanned = [](const ForcedStep& step, StepKind kind) {
    return step.kind == kind && static_cast<size_t>(step.arg) < kScanPlanSets;
  };
  const bool span = plan.size() > 1 && scanned(plan[1], StepKind::kSpan) && plan[1].save < 0;
  const size_t gap = span ? 2 : 1;
  if (plan.size() <= gap + 1 || !scanned(plan[0], StepKind::kConsume) || plan[0].save < 0 ||
      plan[0].save % 2 != 0 || !scanned(plan[gap], StepKind::kConsume) ||
      plan[gap].save != plan[0].save + 1) {
    return 0;
  }
  const ForcedStep& backref = plan[gap + 1];
  if (backref.kind != StepKind::kBackref || 2 * backref.arg != plan[0].save) return 0;
  return static_cast<int32_t>(gap + 2);
}

// The offset tests of a plan's first steps of fixed width (see OffsetTests), whose sets among
// the first kScanPlanSets are the scan sets plan_set names; none unless some equality holds.
// Steps are followed while the offset of each is known: a byte, or a back-reference whose group
// began and ended at known offsets, each of its copies then equal to the group's bytes.
OffsetTests plan_offset_tests(const std::vector<ForcedStep>& plan, const uint8_t* plan_set) {
  OffsetTests tests;
  ptrdiff_t at[2 * kRegisterCount];
  std::fill(at, at + 2 * kRegisterCount, -1);
  ptrdiff_t offset = 0;
  for (const ForcedStep& step : plan) {
    if (step.save >= 0) at[step.save] = offset;
    if (step.kind == StepKind::kConsume) {
      if (offset >= static_cast<ptrdiff_t>(kOffsetReach)) break;
      if (static_cast<size_t>(step.arg) < kScanPlanSets && tests.member_count < kMaxOffsetTests) {
        tests.members[tests.member_count++] = {static_cast<uint8_t>(offset), plan_set[step.arg]};
      }
      ++offset;
      continue;
    }
    if (step.kind == StepKind::kSave) continue;
    if (step.kind != StepKind::kBackref) break;
    const ptrdiff_t from = at[2 * step.arg];
    const ptrdiff_t length = at[2 * step.arg + 1] - from;
    if (from < 0 || length < 0) break;
    const ptrdiff_t copied = length * step.copies;
    if (offset + copied > static_cast<ptrdiff_t>(kOffsetReach)) break;
    for (ptrdiff_t k = 0; k < copied && tests.equal_count < kMaxOffsetTests; ++k) {
      const ptrdiff_t a = from + k % length;
      tests.equals[tests.equal_count++] = {static_cast<uint8_t>(a),
                                           static_cast<uint8_t>(offset + k - a)};
      tests.last_equal = std::max(tests.last_equal, offset + k);
    }
    offset += copied;
  }
  if (tests.equal_count == 0) tests.member_count = 0;
  return tests;
}

// The bytes that can lie at offsets 1, 2, ... from a match start (offset 0 holds a first byte),
// as far as every path from the entry consumes a byte or set at each offset: the walk stops at
// the first offset some path reaches a back-reference or the match at, or after kScanPlanSets
// offsets. Assertions are taken as holding, so the sets hold every byte a match can have there.
std::vector<ByteSet> lookahead_sets(const EngineProgram& program, int fold) {
  // Instructions walked per offset: a pattern of many alternatives gains little from the sets.
  constexpr size_t kWalkBudget = 4096;
  const std::vector<Inst>& code = program.code;
  std::vector<ByteSet> found;
  std::vector<uint32_t> seen(code.size(), 0);
  std::vector<int32_t> stack{0};
  std::vector<int32_t> next;
  for (uint32_t offset = 1; offset <= kScanPlanSets + 1; ++offset) {
    ByteSet at = {};
    size_t walked = 0;
    next.clear();
    while (!stack.empty()) {
      const int32_t pc = stack.back();
      stack.pop_back();
      if (seen[static_cast<size_t>(pc)] == offset) continue;
      seen[static_cast<size_t>(pc)] = offset;
      const Inst& inst = code[static_cast<size_t>(pc)];
      if (++walked > kWalkBudget || inst.op == Op::kBackref || inst.op == Op::kMatch) {
        return found;
      }
      if (push_control_targets(inst, pc, stack)) continue;
      if (inst.op == Op::kByte || inst.op == Op::kSet) {
        ByteSet accepted[2];
        accepted_bytes(program, inst, accepted);
        for (int w = 0; w < 4; ++w) at.words[w] |= accepted[fold].words[w];
        next.push_back(pc + 1);
      } else {
        stack.push_back(pc + 1);  // a save, an assertion or a loop's entry
      }
    }
    // The first offset's bytes are the first bytes, which the scan has already.
    if (offset > 1) found.push_back(at);
    stack.swap(next);
  }
  return found;
}

// The sets of the block scan, for each folding in which every match begins with a byte, at a
// word start or at any offset, and more than one byte can begin a match (see ScanSets). A single
// first byte is found faster by a byte search.
void compute_scan_sets(EngineProgram& program) {
  const bool word_starts = program.first_assert == kWordStart;
  if (!word_starts && program.first_assert >= 0) return;
  for (int fold = 0; fold < 2; ++fold) {
    if (program.first_any[fold] || (!word_starts && program.first_single[fold] >= 0)) continue;
    ByteSet sets[kScanSetCount] = {};
    for (unsigned b = 0; b < 256; ++b) {
      if (word_letter(b)) byteset_add(sets[kScanLetters], b);
      if (program.first_bytes[fold][b] && (word_letter(b) || !word_starts)) {
        byteset_add(sets[kScanFirsts], b);
      }
    }
    // A plan set equal to one already there (the first bytes, an earlier plan set) is read
    // from that one's masks.
    const std::vector<ByteSet>& plan_sets = program.forced_sets[fold];
    const size_t planned = std::min(kScanPlanSets, plan_sets.size());
    uint8_t plan_set[kScanPlanSets] = {};
    size_t count = kScanPlanFirst;
    auto scan_set_of = [&](const ByteSet& set) {
      size_t k = kScanFirsts;
      while (k < count && !std::equal(sets[k].words, sets[k].words + 4, set.words)) ++k;
      if (k == count) sets[count++] = set;
      return static_cast<uint8_t>(k);
    };
    for (size_t j = 0; j < planned; ++j) plan_set[j] = scan_set_of(plan_sets[j]);
    // Where the forced path consumes nothing, the bytes every path takes after the first one
    // turn starts away instead.
    OffsetTests ahead;
    if (!program.forced_path_consumes) {
      const std::vector<ByteSet> later = lookahead_sets(program, fold);
      for (size_t k = 0; k < later.size() && count < kScanSetCount; ++k) {
        if (std::all_of(later[k].words, later[k].words + 4,
                        [](uint64_t w) { return w == ~uint64_t{0}; })) {
          continue;
        }
        ahead.members[ahead.member_count++] = {static_cast<uint8_t>(k + 1), scan_set_of(later[k])};
      }
    }
    ScanSets& scan = program.scan_sets[fold];
    scan_sets_build(sets, count, scan);
    scan.word_starts = word_starts;
    std::copy(plan_set, plan_set + kScanPlanSets, scan.plan_set);
    program.plan_head[fold] = plan_head_steps(program.forced_plan[fold]);
    if (!program.forced_path_consumes) {
      scan.offsets = ahead;
    } else if (program.plan_head[fold] == 0) {
      scan.offsets = plan_offset_tests(program.forced_plan[fold], plan_set);
    }
    if (word_starts && program.plan_head[fold] == 4) {
      const ByteSet& span = plan_sets[static_cast<size_t>(program.forced_plan[fold][1].arg)];
      bool letters = true;
      for (int w = 0; w < 4; ++w) letters &= (span.words[w] & ~sets[kScanLetters].words[w]) == 0;
      scan.runs_apart = letters;
    }
  }
}

void compute_memo_points(EngineProgram& program) {
  const size_t size = program.code.size();
  if (!program.has_backrefs) return;
  program.memo_index.assign(size, -1);
  program.memo_slots.assign(size, 0);
  program.memo_loops.assign(size, -1);
  program.memo_loop_lists.assign(1, 0);

  // Predecessor lists, in compressed rows.
  std::vector<uint32_t> first(size + 1, 0);
  for (size_t pc = 0; pc < size; ++pc) {
    for_each_successor(program.code[pc], static_cast<int32_t>(pc),
                       [&](int32_t to) { ++first[static_cast<size_t>(to) + 1]; });
  }
  std::vector<uint32_t> in_degree(size);
  for (size_t pc = 0; pc < size; ++pc) in_degree[pc] = first[pc + 1];
  count_backref_runs(program, in_degree);
  for (size_t pc = 0; pc < size; ++pc) first[pc + 1] += first[pc];
  std::vector<int32_t> predecessors(first[size]);
  std::vector<uint32_t> fill(first.begin(), first.end() - 1);
  for (size_t pc = 0; pc < size; ++pc) {
    for_each_successor(program.code[pc], static_cast<int32_t>(pc), [&](int32_t to) {
      predecessors[fill[static_cast<size_t>(to)]++] = static_cast<int32_t>(pc);
    });
  }

  // Live capture slots: slot j is live at pc when some path from pc reads it (a back-reference
  // reads both slots of its group) before a save writes it. Solved backwards to a fixed point.
  std::vector<uint32_t> live(size, 0);
  std::vector<int32_t> work;
  std::vector<bool> queued(size, true);
  for (size_t pc = size; pc-- > 0;) work.push_back(static_cast<int32_t>(pc));
  while (!work.empty()) {
    const size_t pc = static_cast<size_t>(work.back());
    work.pop_back();
    queued[pc] = false;
    const Inst& inst = program.code[pc];
    uint32_t out = 0;
    for_each_successor(inst, static_cast<int32_t>(pc),
                       [&](int32_t to) { out |= live[static_cast<size_t>(to)]; });
    uint32_t in = out;
    if (inst.op == Op::kSave) in &= ~(1u << inst.x);
    if (inst.op == Op::kBackref) in |= 3u << (2 * inst.x);
    if (in == live[pc]) continue;
    live[pc] = in;
    for (uint32_t i = first[pc]; i < first[pc + 1]; ++i) {
      const size_t from = static_cast<size_t>(predecessors[i]);
      if (!queued[from]) {
        queued[from] = true;
        work.push_back(static_cast<int32_t>(from));
      }
    }
  }

  // Guarded loop bodies span from after their top up to their loop_back; they nest. A pc inside
  // some depends on their registers, of which its key holds whether each one is the position.
  struct Body {
    size_t first;
    size_t last;
    int32_t loop;
  };
  std::vector<Body> bodies;
  for (size_t pc = 0; pc < size; ++pc) {
    const Inst& inst = program.code[pc];
    if (inst.op == Op::kLoopBack)
      bodies.push_back(Body{static_cast<size_t>(inst.y) + 1, pc, inst.x});
  }
  std::sort(bodies.begin(), bodies.end(), [](const Body& a, const Body& b) {
    return a.first != b.first ? a.first < b.first : a.last > b.last;
  });
  std::vector<Body> open;
  size_t next_body = 0;
  for (size_t pc = 0; pc < size; ++pc) {
    while (!open.empty() && open.back().last < pc) open.pop_back();
    while (next_body < bodies.size() && bodies[next_body].first == pc) {
      open.push_back(bodies[next_body++]);
    }
    if (in_degree[pc] + (pc == 0) < 2 || open.size() > kMaxMemoLoops) continue;
    if (live[pc] == 0 && open.empty()) {
      // A bitmap point; on a text too long for the bitmap it is keyed by pc and position, with
      // the empty loop list at offset 0.
      program.memo_index[pc] = program.memo_count++;
      program.memo_loops[pc] = 0;
      continue;
    }
    program.memo_slots[pc] = live[pc];
    program.memo_loops[pc] = static_cast<int32_t>(program.memo_loop_lists.size());
    program.memo_loop_lists.push_back(static_cast<int32_t>(open.size()));
    for (const Body& body : open) program.memo_loop_lists.push_back(body.loop);
  }
}

}  // namespace

unsigned long engine_set_syntax(unsigned long syntax) {
  unsigned long previous = syntax_word;
  syntax_word = syntax;
  return previous;
}

namespace {

// Builds the program of a parse, which it takes apart.
void build_from(ParsedPattern& parsed, EngineProgram& program) {
  program.sets = std::move(parsed.sets);
  program.folded_sets = std::move(parsed.folded_sets);
  program.has_backrefs = parsed.has_backrefs;
  program.slot_count = 2 * (std::min(parsed.group_count, int32_t{9}) + 1);
  program.code.reserve(static_cast<size_t>(parsed.code_size));
  {
    Generator generator{parsed, program, {}, {}};
    generator.run();
  }
  // The parse and the generator's frames are done with: a long pattern's analysis below should
  // not find them still taking room.
  parsed = ParsedPattern{};
  thread_jumps(program);
  compute_first_bytes(program);
  compute_closures(program);
  compute_memo_points(program);
  if (program.has_backrefs) {
    mark_possessive_loops(program);
    program.forced_path_consumes = forced_path_consumes(program);
    compute_forced_plans(program);
    compute_scan_sets(program);
    for (int fold = 0; fold < 2; ++fold) {
      program.plan_within_line[fold] = plan_stays_in_line(program, fold);
    }
  }
  program.built = true;
}

}  // namespace

void build_deferred_program(EngineProgram& program) {
  ParsedPattern parsed;
  parse_pattern_text(reinterpret_cast<const unsigned char*>(program.deferred_text.data()),
                     program.deferred_text.size(), program.deferred_syntax, &parsed);
  std::string().swap(program.deferred_text);
  build_from(parsed, program);
}

const char* engine_compile(const char* pattern, size_t length, EnginePattern* pattern_out) {
  engine_free(pattern_out);
  ParsedPattern parsed;
  const char* error = parse_pattern_text(reinterpret_cast<const unsigned char*>(pattern), length,
                                         syntax_word, &parsed);
  if (error != nullptr) return error;

  auto* program = new EngineProgram;
  if (!parsed.has_backrefs && parsed.code_size > kDeferredBuildSize) {
    program->deferred_text.assign(pattern, length);
    program->deferred_syntax = syntax_word;
  } else {
    build_from(parsed, *program);
  }
  pattern_out->program = program;
  return nullptr;
}

void engine_free(EnginePattern* pattern) {
  delete pattern->program;
  pattern->program = nullptr;
}

bool engine_has_backrefs(const EnginePattern* pattern) {
  return pattern->program != nullptr && pattern->program->has_backrefs;
}

}  // namespace zaqregex
