/*
 * Replaces an owned descriptor, closing the old one unless it is unchanged.
 */
#include "sys/fd.hpp"

#include <unistd.h>

namespace brox {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace brox
