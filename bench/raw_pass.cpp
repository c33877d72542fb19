// The benchmarks' baselines: reads a file and counts its newlines with memchr, or, with
// --read-only, reads it in the chunks dorv reads and touches nothing (the floor of a sparse
// search).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const bool read_only = argc == 3 && std::strcmp(argv[1], "--read-only") == 0;
  if (argc != 2 && !read_only) {
    std::fprintf(stderr, "usage: raw_pass [--read-only] FILE\n");
    return 2;
  }
  const char* name = argv[argc - 1];
  int fd = open(name, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "raw_pass: %s: %s\n", name, std::strerror(errno));
    return 2;
  }
  // The newline count reads large chunks; the read-only pass reads as much as dorv asks for at a
  // time (32 KiB), so that both pay the same system calls and copies.
  const size_t chunk_size = read_only ? size_t{32} << 10 : size_t{1} << 20;
  std::vector<char> chunk(chunk_size);
  unsigned long long newlines = 0;
  unsigned long long bytes = 0;
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "raw_pass: %s: %s\n", name, std::strerror(errno));
      return 2;
    }
    if (n == 0) break;
    bytes += static_cast<unsigned long long>(n);
    if (read_only) continue;
    const char* p = chunk.data();
    const char* end = p + n;
    while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++newlines;
      p = static_cast<const char*>(hit) + 1;
    }
  }
  close(fd);
  std::printf("%llu\n", read_only ? bytes : newlines);
  return 0;
}
