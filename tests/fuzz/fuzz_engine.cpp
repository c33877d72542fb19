// Fuzz target of the regular-expression engine. The first byte chooses the dialect and what to
// do with the rest: build a pattern tree from it and compare every search and match of the engine
// with the brute-force matcher of backref_oracle.h, or compile the bytes as pattern text as they
// stand and search a text with the result (which must only not crash or leak).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../unit/backref_oracle.h"
#include "zaqregex/engine_program.h"
#include "zaqregex/zaqregex.h"

namespace {

using backref_oracle::Dialect;

constexpr unsigned long kSyntax[] = {2822, 43292, 47900};

// Choices read from the input, then zeros once it is used up.
struct Choices {
  const uint8_t* data;
  size_t size;
  int operator()(int n) {
    if (size == 0) return 0;
    --size;
    return *data++ % n;
  }
};

// The longest match at each start, and the search (longest, any, any to the end of the text)
// from each start, against the reference.
void compare(const backref_oracle::Tree& tree, Dialect dialect, const std::string& text, bool fold,
             bool memo_first) {
  const std::string pattern = backref_oracle::pattern_text(tree, dialect);
  zaqregex::engine_testing.memo_from_first_step = memo_first;
  zaqregex::engine_set_syntax(kSyntax[static_cast<int>(dialect)]);
  zaqregex::EnginePattern compiled{};
  zaqregex::EngineRegisters registers{};
  compiled.case_fold = fold;
  if (zaqregex::engine_compile(pattern.data(), pattern.size(), &compiled) != nullptr) std::abort();
  const int n = static_cast<int>(text.size());
  backref_oracle::Matcher matcher(tree, text, fold, true);
  int leftmost = -1;
  int longest = -1;
  bool reaches_end = false;  // some match from start or later ends at the end of the text
  for (int start = n; start >= 0; --start) {
    const std::vector<int> ends = matcher.ends(start);
    if (matcher.exhausted()) break;
    const ptrdiff_t want = ends.empty() ? -1 : ends.back() - start;
    if (zaqregex::engine_match(&compiled, text.data(), n, start, &registers) != want) std::abort();
    if (!ends.empty()) {
      leftmost = start;
      longest = ends.back();
    }
    const ptrdiff_t found =
        zaqregex::engine_search(&compiled, text.data(), n, start, n - start, &registers);
    if (found != leftmost || (found >= 0 && registers.ends[0] != longest)) std::abort();
    if (zaqregex::engine_exists(&compiled, text.data(), n, start, n - start, false) !=
        (found >= 0 ? 1 : 0)) {
      std::abort();
    }
    reaches_end |= !ends.empty() && ends.back() == n;
    if (zaqregex::engine_exists(&compiled, text.data(), n, start, n - start, true) !=
        (reaches_end ? 1 : 0)) {
      std::abort();
    }
  }
  zaqregex::engine_free(&compiled);
  zaqregex::engine_free_registers(&registers);
  zaqregex::engine_testing.memo_from_first_step = false;
}

// Pattern text as given, under the dialect's word, searched over a fixed text.
void compile_raw(Dialect dialect, const uint8_t* data, size_t size) {
  zaqregex::engine_set_syntax(kSyntax[static_cast<int>(dialect)]);
  zaqregex::EnginePattern compiled{};
  zaqregex::EngineRegisters registers{};
  if (zaqregex::engine_compile(reinterpret_cast<const char*>(data), size, &compiled) == nullptr) {
    static const std::string text = "aab-AB_ ab\nba aaaa b";
    const auto n = static_cast<ptrdiff_t>(text.size());
    zaqregex::engine_search(&compiled, text.data(), n, 0, n, &registers);
    compiled.case_fold = true;
    compiled.not_at_end_of_line = true;
    zaqregex::engine_match(&compiled, text.data(), n, 1, &registers);
  }
  zaqregex::engine_free(&compiled);
  zaqregex::engine_free_registers(&registers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const auto dialect = static_cast<Dialect>(mode % 3);
  if (mode & 0x80) {
    // Long pattern texts only make the fuzzer slow without reaching anything new.
    if (size <= 256) compile_raw(dialect, data + 1, size - 1);
    return 0;
  }
  Choices choices{data + 1, size - 1};
  backref_oracle::Generator<Choices> generator(dialect, choices);
  const backref_oracle::Tree tree = generator.tree();
  std::string text;
  const int length = choices(static_cast<int>(backref_oracle::kMaxText) + 1);
  for (int i = 0; i < length; ++i) {
    text += backref_oracle::kAlphabet[choices(static_cast<int>(sizeof backref_oracle::kAlphabet))];
  }
  compare(tree, dialect, text, (mode & 0x8) != 0, (mode & 0x10) != 0);
  return 0;
}
