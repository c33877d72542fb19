// Tests of the input buffer: first set-up, refills at end of input, growth by doubling the keep
// area, the placement of kept bytes in front of new data, short reads from a pipe, reading on
// while no newline has arrived, and a non-blocking input.
#include "io/input_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace dorv {
namespace {

class InputBufferTest : public ::testing::Test {
 protected:
  // Every test starts from an unallocated buffer, as a fresh process does.
  void SetUp() override {
    std::free(input_buffer.buffer_storage);
    input_buffer = InputBuffer{};
  }
  void TearDown() override {
    for (int fd : descriptors_) close(fd);
  }

  // A descriptor reading the given bytes from a temporary file.
  int file_with(const std::string& bytes) {
    char path[] = "/tmp/dorv_buffer_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    descriptors_.push_back(fd);
    return fd;
  }

  static std::string data() { return std::string(input_buffer.data_begin, input_buffer.data_end); }

  // Bytes that differ from their neighbours, so a misplaced copy shows.
  static std::string pattern_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
  }

  std::vector<int> descriptors_;
};

TEST_F(InputBufferTest, FirstResetAllocatesInitialSizes) {
  buffer_reset(file_with(""));
  EXPECT_TRUE(input_buffer.buffer_ready);
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);
  EXPECT_EQ(input_buffer.buffer_size, 40960u);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage);
  EXPECT_EQ(input_buffer.data_end, input_buffer.buffer_storage);
}

TEST_F(InputBufferTest, EmptyInputEndsAtFirstRefill) {
  buffer_reset(file_with(""));
  EXPECT_EQ(buffer_refill(0), 0);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.data_end);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage + 8192);
}

TEST_F(InputBufferTest, ExactlyFourKeepAreasTakeOneReadThenEnd) {
  const std::string bytes = pattern_bytes(32768);
  buffer_reset(file_with(bytes));
  EXPECT_EQ(buffer_refill(0), 32768);
  EXPECT_EQ(data(), bytes);
  EXPECT_EQ(input_buffer.data_end, input_buffer.buffer_storage + input_buffer.buffer_size);
  EXPECT_EQ(buffer_refill(0), 0);
  EXPECT_EQ(input_buffer.data_end - input_buffer.data_begin, 0);
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);
}

TEST_F(InputBufferTest, KeptBytesEndAtKeepAreaAndPrecedeNewData) {
  const std::string bytes = pattern_bytes(40000);
  buffer_reset(file_with(bytes));
  ASSERT_EQ(buffer_refill(0), 32768);
  // The kept stretch overlaps its destination within the same block.
  ASSERT_EQ(buffer_refill(5000), 40000 - 32768);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage + 8192 - 5000);
  EXPECT_EQ(data(), bytes.substr(32768 - 5000));
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);
}

TEST_F(InputBufferTest, KeepingOneByteMoreThanTheKeepAreaDoublesIt) {
  const std::string bytes = pattern_bytes(50000);
  buffer_reset(file_with(bytes));
  ASSERT_EQ(buffer_refill(0), 32768);
  ASSERT_EQ(buffer_refill(8193), 50000 - 32768);
  EXPECT_EQ(input_buffer.keep_area_size, 16384u);
  EXPECT_EQ(input_buffer.buffer_size, 81920u);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage + 16384 - 8193);
  EXPECT_EQ(data(), bytes.substr(32768 - 8193));
}

TEST_F(InputBufferTest, LongFirstLineEndsUpContiguous) {
  const std::string bytes = pattern_bytes(100000);
  buffer_reset(file_with(bytes));
  ASSERT_EQ(buffer_refill(0), 32768);
  ASSERT_EQ(buffer_refill(32768), 100000 - 32768);
  EXPECT_EQ(input_buffer.keep_area_size, 32768u);
  EXPECT_EQ(input_buffer.buffer_size, 163840u);
  EXPECT_EQ(data(), bytes);
  EXPECT_EQ(buffer_refill(100000), 0);
  EXPECT_EQ(input_buffer.keep_area_size, 131072u);
  EXPECT_EQ(data(), bytes);

  // A later input starts with the grown sizes and reads four of the grown keep areas at once.
  const std::string second = pattern_bytes(600000);
  buffer_reset(file_with(second));
  EXPECT_EQ(input_buffer.keep_area_size, 131072u);
  EXPECT_EQ(buffer_refill(0), 524288);
  EXPECT_EQ(data(), second.substr(0, 524288));
}

TEST_F(InputBufferTest, ShortReadBringingANewlineIsTakenAsItIs) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  descriptors_.push_back(ends[0]);
  ASSERT_EQ(write(ends[1], "01234\n6789", 10), 10);
  buffer_reset(ends[0]);
  // A second read here would block, since the writing end is still open.
  EXPECT_EQ(buffer_refill(0), 10);
  ASSERT_EQ(write(ends[1], "ab\nc", 4), 4);
  EXPECT_EQ(buffer_refill(4), 4);
  EXPECT_EQ(data(), "6789ab\nc");
  close(ends[1]);
  EXPECT_EQ(buffer_refill(1), 0);
  EXPECT_EQ(data(), "c");
}

// A packet socket hands out one written piece per read, as a slow pipe does.
class PieceSource {
 public:
  PieceSource() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0); }
  ~PieceSource() {
    close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
  }
  void send(const std::string& piece) {
    EXPECT_EQ(write(ends_[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  void end() {
    close(ends_[1]);
    ends_[1] = -1;
  }
  int descriptor() const { return ends_[0]; }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(InputBufferTest, PiecesWithoutNewlineAreReadIntoTheFreeSpace) {
  PieceSource source;
  for (const char* piece : {"abc", "def", "gh\ni", "jk"}) source.send(piece);
  buffer_reset(source.descriptor());
  // Reading stops at the piece that brings a newline; "jk" waits for the next refill.
  EXPECT_EQ(buffer_refill(0), 10);
  EXPECT_EQ(data(), "abcdefgh\ni");
  source.end();
  // "jk" brings no newline; the end of input met behind it is held for the next refill.
  EXPECT_EQ(buffer_refill(1), 2);
  EXPECT_EQ(data(), "ijk");
  EXPECT_EQ(buffer_refill(3), 0);
  EXPECT_EQ(data(), "ijk");
}

TEST_F(InputBufferTest, ReadingOnStopsWhenTheSpaceIsFull) {
  PieceSource source;
  const std::string bytes = pattern_bytes(5 * 8192);
  for (size_t at = 0; at < bytes.size(); at += 8192) source.send(bytes.substr(at, 8192));
  buffer_reset(source.descriptor());
  EXPECT_EQ(buffer_refill(0), 32768);
  EXPECT_EQ(data(), bytes.substr(0, 32768));
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);
  // Everything is kept: the keep area grows once, and the fifth piece arrives behind it.
  source.end();
  EXPECT_EQ(buffer_refill(32768), 8192);
  EXPECT_EQ(input_buffer.keep_area_size, 32768u);
  EXPECT_EQ(data(), bytes);
}

// Standard input may be a non-blocking descriptor shared with another process; having nothing to
// read yet is no failure of the input.
TEST_F(InputBufferTest, NonBlockingInputIsWaitedFor) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  descriptors_.push_back(ends[0]);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    usleep(50000);
    _exit(write(ends[1], "late\n", 5) == 5 ? 0 : 1);
  }
  close(ends[1]);
  buffer_reset(ends[0]);
  EXPECT_EQ(buffer_refill(0), 5);
  EXPECT_EQ(data(), "late\n");
  EXPECT_EQ(buffer_refill(0), 0);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST_F(InputBufferTest, ReadErrorReturnsNegativeAndAddsNothing) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  descriptors_.push_back(directory);
  buffer_reset(directory);
  errno = 0;
  EXPECT_LT(buffer_refill(0), 0);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(input_buffer.data_end, input_buffer.data_begin);
}

}  // namespace
}  // namespace dorv
