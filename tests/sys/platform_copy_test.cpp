// The platform's in-kernel copy: it honours the limit, moves both offsets by
// what it copied, and says ENOTSUP without moving anything where it cannot
// copy, so that a caller can go on by reading and writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"

namespace brox {
namespace {

// Gives each test its own temporary directory, so the fixed names source and target cannot collide
// with those of another run.
class KernelCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array, and dir_ is
    // set only once the directory exists.
    char pattern[] = "/tmp/brox-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    (void)::unlink((dir_ + "/source").c_str());
    (void)::unlink((dir_ + "/target").c_str());
    (void)::rmdir(dir_.c_str());
  }

  // Writes through one descriptor and returns another, freshly opened one, whose offset is 0.
  // Handing back the writing descriptor would start the copy at the end of the file.
  UniqueFd source_with(const std::string& bytes) {
    const std::string path = dir_ + "/source";
    UniqueFd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(w);
    EXPECT_EQ(write_all(w.get(), bytes), 0);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // Opened for reading too, because content_of reads the copy back through this same descriptor.
  UniqueFd target() {
    return UniqueFd(::open((dir_ + "/target").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  // pread takes its own position and leaves the descriptor's offset alone, so a check halfway
  // through a copy does not change where the next kernel_copy writes.
  static std::string content_of(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  std::string dir_;
};

// i * 131 repeats every 256 bytes, so alone it would make all 4096-byte blocks equal. Adding i /
// 4096 sets neighbouring blocks apart: byte 0 is 0 and byte 4096 is 1, so a block copied to the
// wrong place shows.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

TEST_F(KernelCopy, CopiesUpToTheLimitAndMovesBothOffsets) {
  const std::string bytes = pattern_bytes(3 * 1024 * 1024 + 17);
  UniqueFd in = source_with(bytes);
  UniqueFd out = target();
  ASSERT_TRUE(in && out);
  // Ends five bytes into a block and leaves 1 MiB + 12 bytes of the source for the second half of
  // the test.
  const unsigned long long limit = 2 * 1024 * 1024 + 5;
  unsigned long long copied = 0;
  while (copied < limit) {
    // One call may copy less than it was asked for, so each round asks only for what is left.
    long long n = platform::kernel_copy(in.get(), out.get(), limit - copied);
    // Only a refusal before the first byte skips the test; after some progress it is a failure.
    if (n < 0 && errno == ENOTSUP && copied == 0) GTEST_SKIP() << "no in-kernel copy here";
    ASSERT_GT(n, 0) << std::strerror(errno);
    copied += static_cast<unsigned long long>(n);
  }
  EXPECT_EQ(copied, limit);
  EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), static_cast<off_t>(limit));
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(limit));
  EXPECT_EQ(content_of(out.get()), bytes.substr(0, limit));
  // The rest, then the end of the source.
  while (platform::kernel_copy(in.get(), out.get(), 1ull << 40) > 0) {
  }
  EXPECT_EQ(content_of(out.get()), bytes);
  // At the end of the source the result is 0, not an error.
  EXPECT_EQ(platform::kernel_copy(in.get(), out.get(), 100), 0);
}

TEST_F(KernelCopy, SaysNotSupportedForAPipeAndMovesNothing) {
  int fds[2];
  ASSERT_EQ(platform::make_pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(write_all(write_end.get(), "abc"), 0);
  UniqueFd out = target();
  // Cleared first, so that the ENOTSUP below can only come from this call.
  errno = 0;
  EXPECT_EQ(platform::kernel_copy(read_end.get(), out.get(), 3), -1);
  EXPECT_EQ(errno, ENOTSUP);
  char buf[4] = {};
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 3) << "the pipe's bytes are still there";
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), 0);
}

TEST_F(KernelCopy, CloneMakesAnEqualFileOrSaysNotSupported) {
  const std::string bytes = pattern_bytes(100000);
  UniqueFd in = source_with(bytes);
  const std::string path = dir_ + "/target";
  // The error number is the return value here, unlike kernel_copy, which returns -1 and sets
  // errno.
  const int e = platform::clone_file(in.get(), path.c_str());
  if (e == ENOTSUP) {
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "nothing is left at the path";
    GTEST_SKIP() << "no clones on this system or file system";
  }
  ASSERT_EQ(e, 0);
  UniqueFd clone(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(content_of(clone.get()), bytes);
  // A path that already exists is refused, not overwritten.
  EXPECT_EQ(platform::clone_file(in.get(), path.c_str()), EEXIST);
}

}  // namespace
}  // namespace brox
