// Writes the benchmarks' deterministic text corpus: prose, code and log lines of realistic
// lengths, with the benchmark cases' needles planted at fixed, known rates.
//
// The same seed and size always give the same bytes (only integer arithmetic of our own).
// Planted needles and their rates per line (a line averages about 60 bytes):
//   "zebrafish_quokka"        4e-6  (the rare literal: a few per 100 MB)
//   "<UPPER>_RESUME"          1e-4  (no other source of "RESUME" exists)
//   "timeout" in mixed case   2e-3
//   a doubled word "w w"      1e-3 of the prose lines
// Common words ("the", "return", "count", ...) occur through the vocabulary itself.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// splitmix64: small, fast and fully specified, so the corpus is the same everywhere.
struct Random {
  // The generator's whole state. Each draw advances it, so adding, removing or reordering a draw
  // anywhere changes the text that follows.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return next() % n; }
  // True with probability per_million / 1000000.
  bool chance(uint64_t per_million) { return below(1000000) < per_million; }
};

// Ordered from most to least frequent; picks are skewed towards the front.
const char* const words[] = {
    "the",      "of",       "and",     "to",       "a",        "in",        "is",      "that",
    "for",      "it",       "as",      "with",     "was",      "on",        "be",      "by",
    "this",     "are",      "from",    "or",       "at",       "return",    "if",      "not",
    "value",    "an",       "which",   "have",     "count",    "we",        "can",     "all",
    "new",      "one",      "when",    "data",     "file",     "line",      "error",   "buffer",
    "size",     "time",     "user",    "name",     "list",     "node",      "state",   "read",
    "write",    "string",   "number",  "first",    "last",     "other",     "more",    "some",
    "into",     "there",    "their",   "would",    "about",    "could",     "after",   "before",
    "while",    "where",    "should",  "because",  "through",  "between",   "server",  "client",
    "request",  "response", "socket",  "window",   "kernel",   "memory",    "thread",  "process",
    "system",   "network",  "packet",  "stream",   "table",    "index",     "query",   "result",
    "record",   "field",    "column",  "config",   "option",   "format",    "output",  "input",
    "header",   "footer",   "alpha",   "beta",     "gamma",    "delta",     "epsilon", "lambda",
    "omega",    "account",  "recount", "counter",  "discount", "timeout",   "retry",   "connection",
    "refused",  "failed",   "success", "warning",  "notice",   "debug",     "trace",   "handler",
    "callback", "promise",  "future",  "channel",  "message",  "payload",   "parser",  "lexer",
    "token",    "symbol",   "scope",   "module",   "package",  "village",   "river",   "mountain",
    "garden",   "morning",  "evening", "winter",   "summer",   "letter",    "friend",  "family",
    "history",  "country",  "market",  "people",   "house",    "water",     "light",   "world",
    "school",   "power",    "because", "although", "however",  "therefore", "quickly", "slowly",
    "nearly",
};
constexpr uint64_t word_count = sizeof words / sizeof words[0];

// No entry here or in words contains RESUME. An identifier can upper-case a vocabulary word, so
// adding "resume" to words would create matches beyond the planted ones.
const char* const upper_words[] = {"JOB",  "TASK", "STATE", "EVENT",   "TIMER",  "PHASE", "STEP",
                                   "LOOP", "MAX",  "MIN",   "DEFAULT", "BUFFER", "FLAG",  "MODE"};
constexpr uint64_t upper_count = sizeof upper_words / sizeof upper_words[0];

// Indexed by below(6) in log, so the list needs at least six entries, and a seventh would never be
// picked.
const char* const levels[] = {"INFO", "DEBUG", "WARN", "ERROR", "TRACE", "NOTICE"};
// Indexed by below(6) in prose, with the same constraint on its length.
const char* const punctuation[] = {",", ".", ";", ":", "!", "?"};

// The generator and the line count carry over from one line to the next, so the text does not
// depend on how the caller splits lines into blocks.
class Corpus {
 public:
  explicit Corpus(uint64_t seed) : random_{seed} {}

  // Appends one line (with its newline) to out.
  void line(std::string& out) {
    ++line_number_;
    // The caller's block may already hold earlier lines, so the line's length is measured from
    // here.
    size_t start = out.size();
    // A length to reach, not a limit: the generators stop after the token that reaches it, and
    // planted needles come on top.
    size_t target = target_length();
    uint64_t kind = random_.below(100);
    if (target == 0) {
      // an empty line
    } else if (target < 8) {
      // One word whatever the target, so the line may be longer than asked: "connection" alone has
      // 10 bytes.
      word(out, 0);
    } else if (kind < 55) {
      prose(out, start, target);
    } else if (kind < 85) {
      code(out, start, target);
    } else {
      log(out, start, target);
    }
    // The three needle draws are independent, so one line can carry several needles. They are
    // appended even to an empty line, which then starts with a space.
    if (random_.chance(4)) out += " zebrafish_quokka";
    if (random_.chance(100)) {
      out += ' ';
      out += upper_words[random_.below(upper_count)];
      out += "_RESUME";
    }
    // The vocabulary holds "timeout" as well, so a search that ignores case finds more than these
    // planted ones.
    if (random_.chance(2000)) {
      out += " ";
      mixed_case(out, "timeout");
    }
    out += '\n';
  }

 private:
  // Picks a length band in thousandths, then a uniform length inside it: 6% give 0 to 3, 10% give
  // 4 to 29, 71% give 30 to 99, 12.5% give 100 to 199 and 0.5% give 200 to 999.
  size_t target_length() {
    uint64_t r = random_.below(1000);
    if (r < 60) return random_.below(4);           // empty or nearly so
    if (r < 160) return 4 + random_.below(26);     // short
    if (r < 870) return 30 + random_.below(70);    // typical
    if (r < 995) return 100 + random_.below(100);  // long
    return 200 + random_.below(800);               // a few very long lines
  }

  // Index skewed to the front: the square of a uniform number (index 0 about 8% of picks).
  uint64_t skewed(uint64_t n) {
    // For n = 161 the middle draw u = 32768 gives 16384, then 16384 * 161 / 65536 = 40, so about
    // half the picks fall on the first 41 words. The largest u, 65535, gives 160, so the result
    // stays below n.
    uint64_t u = random_.below(1 << 16);
    return u * u / (1 << 16) * n / (1 << 16);
  }

  void word(std::string& out, int capital) {
    const char* w = words[skewed(word_count)];
    // An index rather than a pointer, because the append may move the string's storage.
    size_t at = out.size();
    out += w;
    if (capital && out[at] >= 'a' && out[at] <= 'z') out[at] = static_cast<char>(out[at] - 32);
  }

  // Flips a coin for each letter. It subtracts 32 without a check, so w must consist of lower-case
  // ASCII letters.
  void mixed_case(std::string& out, const char* w) {
    for (const char* p = w; *p; ++p) {
      char c = *p;
      if (random_.below(2)) c = static_cast<char>(c - 32);
      out += c;
    }
  }

  // Of the numbers 60% are below 1000, 20% below 100000000, 10% are hexadecimal values of up to 32
  // bits, and 10% have two decimals, padded so that 7 and 5 print as 7.05.
  void number(std::string& out) {
    char text[32];
    uint64_t r = random_.below(10);
    if (r < 6) {
      std::snprintf(text, sizeof text, "%llu", (unsigned long long)random_.below(1000));
    } else if (r < 8) {
      std::snprintf(text, sizeof text, "%llu", (unsigned long long)random_.below(100000000));
    } else if (r < 9) {
      std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)random_.below(1ULL << 32));
    } else {
      std::snprintf(text, sizeof text, "%llu.%02llu", (unsigned long long)random_.below(1000),
                    (unsigned long long)random_.below(100));
    }
    out += text;
  }

  // The style is drawn once and holds for all one to three parts: "count" and "buffer" become
  // count_buffer, countBuffer or COUNT_BUFFER. One identifier in six also gets a number from 0 to
  // 99.
  void identifier(std::string& out) {
    uint64_t style = random_.below(10);
    uint64_t parts = 1 + random_.below(3);
    for (uint64_t i = 0; i < parts; ++i) {
      const char* w = words[skewed(word_count)];
      if (style < 5) {  // snake_case
        if (i) out += '_';
        out += w;
      } else if (style < 8) {  // camelCase
        size_t at = out.size();
        out += w;
        if (i && out[at] >= 'a' && out[at] <= 'z') out[at] = static_cast<char>(out[at] - 32);
      } else {  // UPPER_SNAKE
        if (i) out += '_';
        for (const char* p = w; *p; ++p)
          out += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
      }
    }
    if (random_.below(6) == 0) out += std::to_string(random_.below(100));
  }

  void prose(std::string& out, size_t start, size_t target) {
    word(out, 1);
    while (out.size() - start < target) {
      // One draw decides both punctuation and token, so they are linked: 0 to 3 give punctuation
      // and a number, 4 and 5 punctuation and an identifier, 6 and 7 an identifier, 8 and 9 a
      // capitalized word, and the rest a plain word.
      uint64_t r = random_.below(100);
      if (r < 6) out += punctuation[random_.below(6)];
      out += ' ';
      if (r < 4) {
        number(out);
      } else if (r < 8) {
        identifier(out);
      } else {
        word(out, r < 10);
      }
    }
    if (random_.chance(1000)) {
      out += ' ';
      size_t at = out.size();
      word(out, 0);
      // Copied before the second space is added, so that the copy holds the word alone.
      std::string w = out.substr(at);
      out += ' ';
      out += w;
    }
    out += '.';
  }

  void code(std::string& out, size_t start, size_t target) {
    // Indents by 0, 2, 4, 6 or 8 spaces, which count towards the target.
    out.append(2 * random_.below(5), ' ');
    uint64_t r = random_.below(4);
    if (r == 0) {
      out += "if (";
    } else if (r == 1) {
      out += "return ";
    } else if (r == 2) {
      out += "auto ";
    }
    identifier(out);
    while (out.size() - start < target) {
      // The bound must match the number of entries in ops.
      uint64_t op = random_.below(8);
      static const char* const ops[] = {" = ", " + ", "(", ", ", "->", ".", " == ", " && "};
      out += ops[op];
      if (random_.below(3) == 0) {
        number(out);
      } else {
        identifier(out);
      }
    }
    // Closes the "if (" opened above. A "(" that came from ops stays open, so the lines only
    // resemble code.
    out += r == 0 ? ") {" : ";";
  }

  void log(std::string& out, size_t start, size_t target) {
    char stamp[64];
    uint64_t seconds = line_number_ / 7;
    std::snprintf(stamp, sizeof stamp, "2026-12-%02llu %02llu:%02llu:%02llu.%03llu ",
                  (unsigned long long)(1 + seconds / 86400 % 28),
                  (unsigned long long)(seconds / 3600 % 24),
                  (unsigned long long)(seconds / 60 % 60), (unsigned long long)(seconds % 60),
                  (unsigned long long)random_.below(1000));
    out += stamp;
    out += levels[random_.below(6)];
    out += " [";
    identifier(out);
    out += "] ";
    word(out, 1);
    while (out.size() - start < target) {
      out += ' ';
      if (random_.below(5) == 0) {
        number(out);
      } else {
        word(out, 0);
      }
    }
  }

  Random random_;
  uint64_t line_number_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr,
                 "usage: make_corpus OUTPUT [MEGABYTES (default 200)] [SEED (default 1)]\n");
    return 2;
  }
  uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  // Megabytes are decimal here. A size of 0 leaves the output empty, since the loop below never
  // runs.
  uint64_t total = megabytes * 1000 * 1000;
  std::FILE* file = std::strcmp(argv[1], "-") == 0 ? stdout : std::fopen(argv[1], "wb");
  if (!file) {
    std::fprintf(stderr, "make_corpus: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  Corpus corpus(seed);
  std::string block;
  uint64_t written = 0;
  while (written < total) {
    block.clear();
    while (block.size() < (1u << 20)) corpus.line(block);
    size_t n = block.size();
    // Here total - written is less than n, and it indexes the first byte past the requested size.
    // With 10 bytes still wanted and the next newline at index 12, 13 bytes are written, which
    // also ends the loop.
    if (written + n > total) {
      // End on a whole line at or after the requested size.
      const char* cut = static_cast<const char*>(
          std::memchr(block.data() + (total - written), '\n', n - (total - written)));
      n = cut ? static_cast<size_t>(cut - block.data()) + 1 : n;
    }
    if (std::fwrite(block.data(), 1, n, file) != n) {
      std::fprintf(stderr, "make_corpus: %s: %s\n", argv[1], std::strerror(errno));
      return 2;
    }
    written += n;
  }
  // Buffered data may fail only when it is flushed or closed, so both results count before success
  // is returned.
  if (std::fflush(file) != 0 || (file != stdout && std::fclose(file) != 0)) {
    std::fprintf(stderr, "make_corpus: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  return 0;
}
