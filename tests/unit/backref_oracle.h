// A brute-force reference for the engine's matching rules with back-references: random pattern
// trees (written out in each dialect's spelling) and a matcher that enumerates every outcome of
// a tree at a position. Shared by the engine's random test and its fuzz target.
//
// The rules it follows: a match at a start is any way through the tree; the engine reports the
// leftmost start with a match and the longest end from there. A group records the span its
// operand matched on that way; a back-reference matches the text its group recorded (either
// case under folding) and fails while the group has recorded nothing. A loop (*, +, and the
// unbounded tail of {m,}) repeats only after an iteration that consumed bytes; {m,n} is m copies
// followed by up to n-m optional ones; {m,} (m > 0) is a + loop followed by m-1 copies.
//
// Size. A tree stops growing once it holds about kMaxNodes nodes (the operands it has begun
// are finished with a few more) and groups nest at most three deep; texts hold at most kMaxText
// bytes. The matcher recurses once per tree level and iterates loops over sets of outcomes, so
// neither its depth nor its work depends on anything but these bounds. An outcome records only
// the spans of groups some back-reference names (the others cannot change where a way ends), and
// a matcher gives up, saying so through exhausted(), once it has made kMaxWork outcomes: nested
// loops over groups can still multiply the span combinations past what a test can wait for.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace backref_oracle {

constexpr size_t kMaxNodes = 24;
constexpr size_t kMaxText = 8;
constexpr int kMaxGroups = 9;
constexpr size_t kMaxWork = size_t{1} << 20;

enum class Dialect { kBasic, kExtended, kPosix };

enum class Kind {
  kByte,     // arg: the byte
  kAny,      // '.'
  kSet,      // arg: index into kSets
  kBackref,  // arg: group number
  kAssert,   // arg: index into kAsserts
  kEmpty,    // only as the operand of a group
  kConcat,
  kAlt,
  kStar,
  kPlus,
  kOptional,
  kRepeat,  // low, high (-1: no upper bound)
  kGroup,   // arg: group number
};

struct Node {
  explicit Node(Kind k, int a = 0) : kind(k), arg(a) {}
  Kind kind;
  int arg = 0;
  int low = 0;
  int high = 0;
  std::vector<int> children;
};

struct Tree {
  std::vector<Node> nodes;
  int root = -1;
  int groups = 0;
};

// The bytes lines are made of: letters of both cases for folding, a non-letter, and the
// underscore, which -w counts as a word byte while \< and \> do not.
constexpr char kAlphabet[] = {'a', 'b', 'A', '-', '_'};
constexpr char kPatternBytes[] = {'a', 'b', 'A'};

struct SetInfo {
  const char* text;
  const char* members;
  bool negated;
};
constexpr SetInfo kSets[] = {{"[ab]", "ab", false}, {"[^a]", "a", true}, {"[B-]", "B-", false}};

enum Assertion { kLineStart, kLineEnd, kWordStart, kWordEnd, kWordEdge, kNotWordEdge };
constexpr const char* kAsserts[] = {"^", "$", "\\<", "\\>", "\\b", "\\B"};

inline bool is_letter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// Builds random trees from a source of choices: pick(n) returns a number in [0, n).
template <typename Pick>
class Generator {
 public:
  Generator(Dialect dialect, Pick& pick) : dialect_(dialect), pick_(pick) {}

  Tree tree() {
    tree_ = Tree{};
    closed_.clear();
    tree_.root = alternation(0);
    return tree_;
  }

 private:
  int add(Node node) {
    tree_.nodes.push_back(std::move(node));
    return static_cast<int>(tree_.nodes.size() - 1);
  }
  bool room(size_t more) const { return tree_.nodes.size() + more <= kMaxNodes; }

  int alternation(int depth) {
    int first = concatenation(depth);
    // Alternatives inside groups, where an empty one can set a group for a later one.
    if (!room(4) || pick_(depth > 0 ? 2 : 3) != 0) return first;
    Node alt{Kind::kAlt};
    alt.children = {first, concatenation(depth)};
    return add(std::move(alt));
  }

  int concatenation(int depth) {
    Node concat{Kind::kConcat};
    const int count = 1 + pick_(3);
    for (int i = 0; i < count && (i == 0 || room(3)); ++i)
      concat.children.push_back(closure(depth));
    if (concat.children.size() == 1) return concat.children[0];
    return add(std::move(concat));
  }

  int closure(int depth) {
    const int operand = atom(depth);
    const Kind kind = tree_.nodes[static_cast<size_t>(operand)].kind;
    // Groups and back-references, which may match empty, are the likelier loop operands.
    const bool empty_able = kind == Kind::kGroup || kind == Kind::kBackref;
    if (kind == Kind::kAssert || !room(1) || pick_(empty_able ? 3 : 2) == 0) return operand;
    Node loop{Kind::kStar};
    const bool intervals = dialect_ != Dialect::kExtended;
    switch (pick_(intervals ? 5 : 4)) {
      case 0:
      case 3:
        break;
      case 1:
        loop.kind = Kind::kPlus;
        break;
      case 2:
        loop.kind = Kind::kOptional;
        break;
      default:
        loop.kind = Kind::kRepeat;
        loop.low = pick_(3);
        loop.high = pick_(3) == 0 ? -1 : loop.low + pick_(2);
        break;
    }
    loop.children = {operand};
    int looped = add(std::move(loop));
    // Up to two loops stacked on a loop, which the engine may compile as one. A choice of 0
    // stacks none, so that a source of choices that has run dry (the fuzz target's) stops here.
    for (int stacked = 0; stacked < 2 && room(1) && pick_(4) == 3; ++stacked) {
      static constexpr Kind kStacked[] = {Kind::kStar, Kind::kPlus, Kind::kOptional};
      Node outer{kStacked[pick_(3)]};
      outer.children = {looped};
      looped = add(std::move(outer));
    }
    return looped;
  }

  int atom(int depth) {
    const int choice = pick_(12);
    if (choice < 5 && depth < 3 && room(4) && tree_.groups < kMaxGroups) {
      const int number = ++tree_.groups;
      Node group{Kind::kGroup, number};
      group.children = {pick_(4) == 0 ? add(Node{Kind::kEmpty}) : alternation(depth + 1)};
      closed_.push_back(number);
      return add(std::move(group));
    }
    if (choice < 7 && !closed_.empty()) {
      return add(Node{Kind::kBackref,
                      closed_[static_cast<size_t>(pick_(static_cast<int>(closed_.size())))]});
    }
    if (choice == 7) {
      // The basic dialect reads ^ and $ as anchors only at the ends; they stay out of it.
      const int first = dialect_ == Dialect::kBasic ? kWordStart : kLineStart;
      return add(Node{Kind::kAssert, first + pick_(6 - first)});
    }
    if (choice == 8) return add(Node{Kind::kSet, pick_(3)});
    if (choice == 9) return add(Node{Kind::kAny});
    return add(Node{Kind::kByte, kPatternBytes[pick_(3)]});
  }

  Dialect dialect_;
  Pick& pick_;
  Tree tree_;
  std::vector<int> closed_;  // groups closed so far, which back-references may name
};

// The tree as pattern text in the dialect's spelling.
inline void write(const Tree& tree, int index, Dialect dialect, std::string* out) {
  const Node& node = tree.nodes[static_cast<size_t>(index)];
  const bool basic = dialect == Dialect::kBasic;
  auto child = [&](size_t i) { write(tree, node.children[i], dialect, out); };
  switch (node.kind) {
    case Kind::kByte:
      *out += static_cast<char>(node.arg);
      return;
    case Kind::kAny:
      *out += '.';
      return;
    case Kind::kSet:
      *out += kSets[node.arg].text;
      return;
    case Kind::kBackref:
      *out += '\\';
      *out += static_cast<char>('0' + node.arg);
      return;
    case Kind::kAssert:
      *out += kAsserts[node.arg];
      return;
    case Kind::kEmpty:
      return;
    case Kind::kConcat:
      for (size_t i = 0; i < node.children.size(); ++i) child(i);
      return;
    case Kind::kAlt:
      child(0);
      *out += basic ? "\\|" : "|";
      child(1);
      return;
    case Kind::kStar:
      child(0);
      *out += '*';
      return;
    case Kind::kPlus:
      child(0);
      *out += basic ? "\\+" : "+";
      return;
    case Kind::kOptional:
      child(0);
      *out += basic ? "\\?" : "?";
      return;
    case Kind::kRepeat:
      child(0);
      *out += basic ? "\\{" : "{";
      *out += std::to_string(node.low) + ",";
      if (node.high >= 0) *out += std::to_string(node.high);
      *out += basic ? "\\}" : "}";
      return;
    case Kind::kGroup:
      *out += basic ? "\\(" : "(";
      child(0);
      *out += basic ? "\\)" : ")";
      return;
  }
}

inline std::string pattern_text(const Tree& tree, Dialect dialect) {
  std::string text;
  write(tree, tree.root, dialect, &text);
  return text;
}

// Every outcome of a tree over a text: where a way through it ends and what its groups hold.
class Matcher {
 public:
  struct State {
    int pos;
    std::array<int, 2 * (kMaxGroups + 1)> spans;  // start, end of each group; -1 unset
    bool operator<(const State& o) const { return pos != o.pos ? pos < o.pos : spans < o.spans; }
    bool operator==(const State& o) const { return pos == o.pos && spans == o.spans; }
  };
  using States = std::vector<State>;

  // line_end: the end of the text is the end of a line, where $ holds.
  Matcher(const Tree& tree, const std::string& text, bool fold, bool line_end)
      : tree_(tree), text_(text), fold_(fold), line_end_(line_end) {
    for (const Node& node : tree.nodes) {
      if (node.kind == Kind::kBackref) named_[static_cast<size_t>(node.arg)] = true;
    }
  }

  // Whether the work ran over kMaxWork, after which ends() answers nothing worth comparing.
  bool exhausted() const { return work_ > kMaxWork; }

  // The ends of the ways through the tree from start, ascending.
  std::vector<int> ends(int start) const {
    State state{start, {}};
    state.spans.fill(-1);
    std::vector<int> out;
    for (const State& s : run(tree_.root, state)) {
      if (out.empty() || out.back() != s.pos) out.push_back(s.pos);
    }
    return out;
  }

 private:
  void tidy(States* states) const {
    work_ += states->size();
    std::sort(states->begin(), states->end());
    states->erase(std::unique(states->begin(), states->end()), states->end());
  }

  bool same(unsigned char a, unsigned char b) const {
    return fold_ ? lower(a) == lower(b) : a == b;
  }
  bool letter_at(int pos) const {
    return pos >= 0 && pos < static_cast<int>(text_.size()) &&
           is_letter(static_cast<unsigned char>(text_[static_cast<size_t>(pos)]));
  }
  bool holds(int assertion, int pos) const {
    switch (assertion) {
      case kLineStart:
        return pos == 0;
      case kLineEnd:
        return line_end_ && pos == static_cast<int>(text_.size());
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
  bool in_set(const SetInfo& set, unsigned char c) const {
    bool listed = false;
    for (const char* m = set.members; *m != '\0'; ++m)
      listed |= same(c, static_cast<unsigned char>(*m));
    return listed != set.negated;
  }

  // The outcomes of one way or another through the node from a state.
  States run(int index, const State& from) const {
    if (exhausted()) return {};
    const Node& node = tree_.nodes[static_cast<size_t>(index)];
    const int length = static_cast<int>(text_.size());
    const auto byte = [&](int pos) {
      return static_cast<unsigned char>(text_[static_cast<size_t>(pos)]);
    };
    auto advanced = [&](int n) {
      State s = from;
      s.pos += n;
      return States{s};
    };
    switch (node.kind) {
      case Kind::kByte:
        if (from.pos < length && same(byte(from.pos), static_cast<unsigned char>(node.arg)))
          return advanced(1);
        return {};
      case Kind::kAny:
        if (from.pos < length && byte(from.pos) != '\n') return advanced(1);
        return {};
      case Kind::kSet:
        if (from.pos < length && in_set(kSets[node.arg], byte(from.pos))) return advanced(1);
        return {};
      case Kind::kBackref: {
        const int s = from.spans[static_cast<size_t>(2 * node.arg)];
        const int e = from.spans[static_cast<size_t>(2 * node.arg + 1)];
        if (s < 0 || from.pos + (e - s) > length) return {};
        for (int i = 0; i < e - s; ++i) {
          if (!same(byte(s + i), byte(from.pos + i))) return {};
        }
        return advanced(e - s);
      }
      case Kind::kAssert:
        return holds(node.arg, from.pos) ? advanced(0) : States{};
      case Kind::kEmpty:
        return advanced(0);
      case Kind::kConcat: {
        States states{from};
        for (int child : node.children) states = sequence(child, states);
        return states;
      }
      case Kind::kAlt: {
        States states = run(node.children[0], from);
        States right = run(node.children[1], from);
        states.insert(states.end(), right.begin(), right.end());
        tidy(&states);
        return states;
      }
      case Kind::kStar:
        return star(node.children[0], from);
      case Kind::kPlus:
        return plus(node.children[0], from);
      case Kind::kOptional: {
        States states = run(node.children[0], from);
        states.push_back(from);
        tidy(&states);
        return states;
      }
      case Kind::kRepeat:
        return repeat(node, from);
      case Kind::kGroup: {
        States states = run(node.children[0], from);
        if (!named_[static_cast<size_t>(node.arg)]) return states;
        for (State& s : states) {
          s.spans[static_cast<size_t>(2 * node.arg)] = from.pos;
          s.spans[static_cast<size_t>(2 * node.arg + 1)] = s.pos;
        }
        tidy(&states);
        return states;
      }
    }
    return {};
  }

  // The outcomes of the node after each of the states.
  States sequence(int index, const States& states) const {
    States out;
    for (const State& s : states) {
      States next = run(index, s);
      out.insert(out.end(), next.begin(), next.end());
    }
    tidy(&out);
    return out;
  }

  // A loop that may stop in any of the states all and may iterate again from those of
  // frontier; an iteration repeats only when it consumed bytes.
  States loop(int body, States all, States frontier) const {
    while (!frontier.empty()) {
      States next;
      for (const State& s : frontier) {
        for (const State& r : run(body, s)) (r.pos == s.pos ? all : next).push_back(r);
      }
      tidy(&next);
      all.insert(all.end(), next.begin(), next.end());
      frontier = std::move(next);
    }
    tidy(&all);
    return all;
  }

  // The loop of * (zero iterations first) or of + (one iteration first) from a state.
  States star(int body, const State& from) const { return loop(body, States{from}, States{from}); }
  States plus(int body, const State& from) const {
    States first = run(body, from);
    States frontier;
    for (const State& s : first) {
      if (s.pos != from.pos) frontier.push_back(s);
    }
    return loop(body, first, frontier);
  }

  States repeat(const Node& node, const State& from) const {
    const int body = node.children[0];
    States states{from};
    int copies = node.low;
    if (node.high < 0) {
      if (node.low == 0) return star(body, from);
      states = plus(body, from);
      copies = node.low - 1;
    }
    for (int i = 0; i < copies; ++i) states = sequence(body, states);
    for (int i = node.low; i < node.high; ++i) {
      States more = sequence(body, states);
      states.insert(states.end(), more.begin(), more.end());
      tidy(&states);
    }
    return states;
  }

  const Tree& tree_;
  const std::string& text_;
  bool fold_;
  bool line_end_;
  std::array<bool, kMaxGroups + 1> named_{};  // groups some back-reference names
  mutable size_t work_ = 0;                   // outcomes made so far
};

}  // namespace backref_oracle
