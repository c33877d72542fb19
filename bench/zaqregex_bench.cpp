// Benchmarks of the regular-expression engine: searches over one 1 MiB line whose only match
// is at its end, with a back-reference pattern (backtracking search) and without (thread-list
// simulation).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "zaqregex/zaqregex.h"

namespace {

constexpr size_t kLineSize = size_t{1} << 20;

// Words of the letters b..z separated by spaces, with a word a, ab, abb, ... every few words
// (each a start the back-reference search has to try), and the given tail at the very end.
std::string make_line(const std::string& tail) {
  std::string line;
  line.reserve(kLineSize);
  uint64_t state = 0x2545F4914F6CDD1Du;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (line.size() + tail.size() + 16 < kLineSize) {
    if (next() % 5 == 0) {
      line += 'a';
      line.append(next() % 4, 'b');
    } else {
      const size_t length = 2 + next() % 8;
      for (size_t i = 0; i < length; ++i) line += static_cast<char>('b' + next() % 25);
    }
    line += ' ';
  }
  line.append(kLineSize - tail.size() - line.size(), 'q');
  line += tail;
  return line;
}

void run_search(benchmark::State& state, unsigned long syntax, const char* pattern,
                const std::string& line, ptrdiff_t expected_start) {
  zaqregex::engine_set_syntax(syntax);
  zaqregex::EnginePattern compiled{};
  zaqregex::EngineRegisters registers{};
  if (zaqregex::engine_compile(pattern, std::strlen(pattern), &compiled) != nullptr) {
    state.SkipWithError("pattern does not compile");
    return;
  }
  const ptrdiff_t n = static_cast<ptrdiff_t>(line.size());
  for (auto _ : state) {
    ptrdiff_t start = zaqregex::engine_search(&compiled, line.data(), n, 0, n, &registers);
    if (start != expected_start) {
      state.SkipWithError("wrong match");
      break;
    }
    benchmark::DoNotOptimize(start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  zaqregex::engine_free(&compiled);
  zaqregex::engine_free_registers(&registers);
}

void BM_BackReference(benchmark::State& state) {
  static const std::string line = make_line(" abbabb");
  run_search(state, 2822, "\\(ab*\\)\\1", line, static_cast<ptrdiff_t>(kLineSize - 6));
}
BENCHMARK(BM_BackReference)->Unit(benchmark::kMillisecond);

void BM_NoBackReference(benchmark::State& state) {
  static const std::string line = make_line(" testing 42");
  run_search(state, 43292, "[a-z]+ing [0-9]+", line, static_cast<ptrdiff_t>(kLineSize - 10));
}
BENCHMARK(BM_NoBackReference)->Unit(benchmark::kMillisecond);

void BM_NoBackReferenceRareStart(benchmark::State& state) {
  static const std::string line = make_line(" x-1234");
  run_search(state, 2822, "x-[0-9]\\{4\\}", line, static_cast<ptrdiff_t>(kLineSize - 6));
}
BENCHMARK(BM_NoBackReferenceRareStart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
