// Benchmarks of the regular-expression engine: searches over one 1 MiB line whose only match
// is at its end, with a back-reference pattern (backtracking search) and without (thread-list
// simulation); the doubled-word search over short lines as the execute operation asks it (a yes
// or no per line) and as one scan of them all at each vector level, and so the palindromes of
// six bytes; compiling a long list of words;
// and the exhaustive back-reference cases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/vector_level.h"
#include "zaqregex/engine_program.h"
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

// A pattern compiled under a syntax word with its registers, released at the end; the state's
// error is set when it does not compile.
struct BenchPattern {
  zaqregex::EnginePattern compiled{};
  zaqregex::EngineRegisters registers{};
  bool ok = false;

  BenchPattern(benchmark::State& state, unsigned long syntax, const char* pattern) {
    zaqregex::engine_set_syntax(syntax);
    ok = zaqregex::engine_compile(pattern, std::strlen(pattern), &compiled) == nullptr;
    if (!ok) state.SkipWithError("pattern does not compile");
  }
  ~BenchPattern() {
    zaqregex::engine_free(&compiled);
    zaqregex::engine_free_registers(&registers);
  }
};

void run_search(benchmark::State& state, unsigned long syntax, const char* pattern,
                const std::string& line, ptrdiff_t expected_start) {
  BenchPattern p(state, syntax, pattern);
  if (!p.ok) return;
  const ptrdiff_t n = static_cast<ptrdiff_t>(line.size());
  for (auto _ : state) {
    ptrdiff_t start = zaqregex::engine_search(&p.compiled, line.data(), n, 0, n, &p.registers);
    if (start != expected_start) {
      state.SkipWithError("wrong match");
      break;
    }
    benchmark::DoNotOptimize(start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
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

uint64_t next_random(uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

// Lines of 6 to 14 lower-case words of 2 to 9 letters, one in 50 with a doubled word.
std::vector<std::string> make_word_lines(size_t count) {
  std::vector<std::string> lines;
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < count; ++i) {
    std::string line;
    const uint64_t words = 6 + next_random(&state) % 9;
    std::string word;
    for (uint64_t w = 0; w < words; ++w) {
      if (w == 0 || next_random(&state) % 50 != 0) {
        word.clear();
        const uint64_t length = 2 + next_random(&state) % 8;
        for (uint64_t k = 0; k < length; ++k)
          word += static_cast<char>('a' + next_random(&state) % 26);
      }
      if (w != 0) line += next_random(&state) % 8 == 0 ? ", " : " ";
      line += word;
    }
    lines.push_back(line + ".");
  }
  return lines;
}

// The doubled-word pattern over each line, by engine_exists (arg 0) or engine_search (arg 1).
void BM_DoubledWord(benchmark::State& state) {
  static const std::vector<std::string> lines = make_word_lines(20000);
  BenchPattern p(state, 2822, "\\<\\([a-z][a-z]*\\) \\1\\>");
  if (!p.ok) return;
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size());
  for (auto _ : state) {
    int found = 0;
    for (const std::string& line : lines) {
      const auto n = static_cast<ptrdiff_t>(line.size());
      found += state.range(0) == 0
                   ? zaqregex::engine_exists(&p.compiled, line.data(), n, 0, n, false)
                   : zaqregex::engine_search(&p.compiled, line.data(), n, 0, n, &p.registers) >= 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_DoubledWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The word lines joined by newlines, scanned at once for the starts that the pattern's forced
// path lets through (engine_next_plan_start, as the engine alone scans a stretch), at the vector
// level of the benchmark's argument (0 portable to 3 AVX-512BW), with the engine's switches for
// an argument of -1.
void bench_plan_scan(benchmark::State& state, const char* pattern,
                     const zaqregex::EngineTesting& below_zero) {
  static const std::string text = [] {
    std::string joined;
    for (const std::string& line : make_word_lines(20000)) joined += line + "\n";
    return joined;
  }();
  if (state.range(0) > static_cast<int64_t>(dorv::vector_level_supported())) {
    state.SkipWithError("the processor lacks this level");
    return;
  }
  BenchPattern p(state, 2822, pattern);
  if (!p.ok) return;
  if (state.range(0) < 0) zaqregex::engine_testing = below_zero;
  p.compiled.vectors = static_cast<zaqregex::EngineVectors>(std::max<int64_t>(state.range(0), 0));
  const auto n = static_cast<ptrdiff_t>(text.size());
  for (auto _ : state) {
    int found = 0;
    for (ptrdiff_t s = zaqregex::engine_next_plan_start(&p.compiled, text.data(), n, 0); s >= 0;
         s = zaqregex::engine_next_plan_start(&p.compiled, text.data(), n, s + 1)) {
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  zaqregex::engine_testing = {};
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The doubled word by the block scan, or byte by byte (arg -1).
void BM_DoubledWordScan(benchmark::State& state) {
  bench_plan_scan(state, "\\<\\([a-z][a-z]*\\) \\1\\>", {.no_block_scan = true});
}
BENCHMARK(BM_DoubledWordScan)->DenseRange(-1, 3)->Unit(benchmark::kMillisecond);

// Palindromes of six bytes by the block scan with its equalities at fixed offsets, or without
// them, the plan following each start (arg -1).
void BM_PalindromeScan(benchmark::State& state) {
  bench_plan_scan(state, "\\(.\\)\\(.\\)\\(.\\)\\3\\2\\1", {.no_offset_tests = true});
}
BENCHMARK(BM_PalindromeScan)->DenseRange(-1, 3)->Unit(benchmark::kMillisecond);

// Compiling 200 000 random words of 5 to 10 letters joined by newlines, as -f joins a list.
void BM_CompileWordList(benchmark::State& state) {
  static const std::string list = [] {
    std::string text;
    uint64_t seed = 0x2545F4914F6CDD1Du;
    for (int i = 0; i < 200000; ++i) {
      if (i != 0) text += '\n';
      const uint64_t length = 5 + next_random(&seed) % 6;
      for (uint64_t k = 0; k < length; ++k)
        text += static_cast<char>('a' + next_random(&seed) % 26);
    }
    return text;
  }();
  zaqregex::engine_set_syntax(2822);
  for (auto _ : state) {
    zaqregex::EnginePattern compiled{};
    if (zaqregex::engine_compile(list.data(), list.size(), &compiled) != nullptr) {
      state.SkipWithError("list does not compile");
      break;
    }
    zaqregex::engine_free(&compiled);
  }
}
BENCHMARK(BM_CompileWordList)->Unit(benchmark::kMillisecond);

// A pattern over one line of n a's followed by a tail, by engine_exists (to_end false) or
// engine_search; the searches that remember explored states or stop at the first match.
void run_long_line(benchmark::State& state, const char* pattern, const std::string& tail,
                   bool exists) {
  const std::string line = std::string(static_cast<size_t>(state.range(0)), 'a') + tail;
  BenchPattern p(state, 2822, pattern);
  if (!p.ok) return;
  const auto n = static_cast<ptrdiff_t>(line.size());
  for (auto _ : state) {
    const ptrdiff_t result =
        exists ? zaqregex::engine_exists(&p.compiled, line.data(), n, 0, n, false)
               : zaqregex::engine_search(&p.compiled, line.data(), n, 0, n, &p.registers);
    benchmark::DoNotOptimize(result);
  }
}

void BM_EmptyMatchLongRunExists(benchmark::State& state) {
  run_long_line(state, "\\(a*\\)\\1", "", true);
}
BENCHMARK(BM_EmptyMatchLongRunExists)->Arg(1000001)->Arg(4000001)->Unit(benchmark::kMillisecond);

void BM_NestedLoopsLongest(benchmark::State& state) {
  run_long_line(state, "\\(a*\\)*\\1", "b", false);
}
BENCHMARK(BM_NestedLoopsLongest)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ThreeGroupsLongest(benchmark::State& state) {
  run_long_line(state, "\\(.*\\)\\(.*\\)\\(.*\\)\\1\\2\\3", "b", false);
}
BENCHMARK(BM_ThreeGroupsLongest)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
