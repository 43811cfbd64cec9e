#include "sys/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "sys/fd.hpp"
#include "sys/text.hpp"

namespace brox {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
  // Bytes are read straight into the result. A regular file gets room for
  // what it holds now and one byte more, so that it normally takes a single
  // allocation and the read that sees its end; anything else (or a file
  // that grows meanwhile) grows the room by doubling. Never more room than
  // the limit and one byte, which tells a content that is too long.
  // The room taken at once is bounded too: a sparse file may claim far more
  // than it will turn out to hold.
  constexpr std::size_t kFirstRoom = 64 * 1024;
  constexpr std::uint64_t kMostRoomAtOnce = 64u << 20;
  const std::size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  std::size_t room = kFirstRoom;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    const std::uint64_t wanted =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMostRoomAtOnce) + 1;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, cap));
  }
  std::string content;
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used >= cap) return fail(os_error_text(EFBIG));
      std::size_t next = used == 0 ? room : (used <= cap - used ? used * 2 : cap);
      content.resize(std::min(std::max(next, used + 1), cap));
    }
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return fail(os_error_text(EFBIG));
  }
  content.resize(used);
  return content;
}

std::optional<std::string> read_utf8_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Result<std::string> text = read_to_end(fd.get());
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void helper_log(std::string_view message) {
  std::string line = "[helper] ";
  line.append(message);
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace brox
