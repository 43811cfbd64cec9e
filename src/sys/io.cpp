#include "sys/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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
  std::string content;
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > limit) return fail(os_error_text(EFBIG));
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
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
