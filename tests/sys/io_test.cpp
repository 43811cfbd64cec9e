#include "sys/io.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <string>
#include <thread>

#include "sys/fd.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

// A regular file with `bytes`, opened for reading; removed at once.
UniqueFd file_with(const std::string& bytes) {
  char path[] = "/tmp/brox-io-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  EXPECT_TRUE(fd);
  ::unlink(path);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Regular files are read into room sized from their status, pipes by
// growing it: either way every byte comes back, up to the limit exactly.
TEST(ReadToEnd, WholeContentUpToTheLimitFromFilesAndPipes) {
  // The feeding thread's writes fail once the reader gave up at the limit.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const std::string too_large = os_error_text(EFBIG);
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool fits;
  };
  const Case cases[] = {
      {0, SIZE_MAX, true},         {1, SIZE_MAX, true},          {65536, SIZE_MAX, true},
      {65537, SIZE_MAX, true},     {300000, SIZE_MAX, true},     {100, 100, true},
      {101, 100, false},           {0, 0, true},                 {1, 0, false},
      {200000, 200000, true},      {200001, 200000, false},      {70000, 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " limit " + std::to_string(c.limit));
    const std::string bytes = pattern(c.size);

    auto expect_read = [&](const Result<std::string>& got) {
      if (c.fits) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, bytes);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), too_large);
      }
    };

    UniqueFd file = file_with(bytes);
    expect_read(read_to_end(file.get(), c.limit));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    std::thread feed([&] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        ssize_t n = ::write(writer.get(), bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
        if (n <= 0) break;  // the reader gave up at the limit
        at += static_cast<std::size_t>(n);
      }
      writer.reset();
    });
    Result<std::string> from_pipe = read_to_end(reader.get(), c.limit);
    reader.reset();
    feed.join();
    expect_read(from_pipe);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace brox
