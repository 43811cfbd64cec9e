#include "sys/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fd.hpp"
#include "sys/platform.hpp"

namespace brox {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<LogFile> LogFile::of_stderr() {
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0 || !S_ISREG(err.st_mode)) return std::nullopt;
  std::optional<std::string> path = platform::descriptor_path(STDERR_FILENO);
  struct stat named {};
  if (!path || ::lstat(path->c_str(), &named) != 0 || !same_file(err, named)) return std::nullopt;
  struct stat out {};
  LogFile log;
  log.path_ = std::move(*path);
  log.device_ = err.st_dev;
  log.inode_ = err.st_ino;
  log.stdout_too_ = ::fstat(STDOUT_FILENO, &out) == 0 && same_file(err, out);
  return log;
}

void LogFile::follow() {
  struct stat named {};
  if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_) {
    return;
  }
  // No link is followed and only a regular file of root's is taken, so that
  // nothing placed at the path can steer the helper's writes elsewhere.
  UniqueFd fresh(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  struct stat opened {};
  if (!fresh || ::fstat(fresh.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_uid != 0) {
    return;
  }
  if (stdout_too_ && ::dup2(fresh.get(), STDOUT_FILENO) < 0) return;
  if (::dup2(fresh.get(), STDERR_FILENO) < 0) return;
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
}

}  // namespace brox
