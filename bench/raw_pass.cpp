// The benchmarks' baseline: reads a file in large chunks and counts its newlines with memchr.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: raw_pass FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "raw_pass: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  constexpr size_t chunk_size = size_t{1} << 20;
  std::vector<char> chunk(chunk_size);
  unsigned long long newlines = 0;
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "raw_pass: %s: %s\n", argv[1], std::strerror(errno));
      return 2;
    }
    if (n == 0) break;
    const char* p = chunk.data();
    const char* end = p + n;
    while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++newlines;
      p = static_cast<const char*>(hit) + 1;
    }
  }
  close(fd);
  std::printf("%llu\n", newlines);
  return 0;
}
