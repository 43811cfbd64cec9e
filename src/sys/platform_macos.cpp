// macOS side of the platform layer.
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/clonefile.h>
#include <sys/param.h>
#include <sys/proc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>
#include <xlocale.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sys/platform.hpp"

namespace brox::platform {

std::optional<std::string> executable_path() {
  uint32_t size = 0;
  char probe = 0;
  _NSGetExecutablePath(&probe, &size);  // reports the needed size, NUL included
  if (size == 0) return std::nullopt;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data(), size - 1);
}

std::optional<std::string> descriptor_path(int fd) {
  char buf[MAXPATHLEN];
  if (::fcntl(fd, F_GETPATH, buf) != 0 || buf[0] != '/') return std::nullopt;
  return std::string(buf);
}

std::optional<uid_t> peer_euid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

int set_no_sigpipe(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0 ? 0 : errno;
}

int send_flags() { return 0; }

int make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return 0;
}

int spawn_close_other_fds(posix_spawn_file_actions_t*, posix_spawnattr_t*, short* flags) {
  *flags = static_cast<short>(*flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  return 0;
}

// POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor the file actions do
// not name, the standard streams included.
int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd) {
  return ::posix_spawn_file_actions_addinherit_np(actions, fd);
}

namespace {

int with_cloexec(int fd) {
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int cloexec_socket(int domain, int type, int protocol) {
  return with_cloexec(::socket(domain, type, protocol));
}

int accept_cloexec(int listener) {
  int fd = with_cloexec(::accept(listener, nullptr, nullptr));
  if (fd < 0) return fd;
  // Inherited from the listener while that is non-blocking; the accept loop
  // also accepts in blocking mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// accept(2) here sleeps without a time-out whatever SO_RCVTIMEO says.

// macOS's getgrouplist takes int group ids.
std::optional<std::vector<gid_t>> user_groups(const char* name, gid_t gid) {
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<int> groups(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(name, static_cast<int>(gid), groups.data(), &wanted) >= 0) {
      std::vector<gid_t> out;
      for (int i = 0; i < wanted; ++i) out.push_back(static_cast<gid_t>(groups[static_cast<std::size_t>(i)]));
      return out;
    }
    count = wanted > count ? wanted : count * 2;
  }
  return std::nullopt;
}

// fsync on macOS only hands the data to the drive, which may keep it in its
// cache across a power loss; F_FULLFSYNC asks the drive to write it out.
// File systems that do not support it get the plain fsync. A failed write
// or a full disk is the answer, though: a plain fsync after it could find
// nothing left to write and report success for data that never reached the
// disk.
int flush_to_disk(int fd) {
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EIO || errno == ENOSPC || errno == EDQUOT || errno == ENXIO) return errno;
    break;
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool process_is_zombie(pid_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
  return info.kp_proc.p_stat == SZOMB;
}

std::optional<std::vector<pid_t>> process_ids() {
  // The table may grow between the call that sizes it and the one that
  // fills it: room for more, and again when it came back full.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int needed = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::vector<pid_t> pids(static_cast<std::size_t>(needed) / sizeof(pid_t) + 256);
    const int got = ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(),
                                    static_cast<int>(pids.size() * sizeof(pid_t)));
    if (got <= 0) return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(got) / sizeof(pid_t);
    if (count >= pids.size()) continue;
    pids.resize(count);
    std::erase_if(pids, [](pid_t pid) { return pid <= 0; });
    return pids;
  }
  return std::nullopt;
}

std::optional<ProcessImage> process_image(pid_t pid) {
  if (pid < 1) return std::nullopt;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  if (info.kp_proc.p_stat == SZOMB) return std::nullopt;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int length = ::proc_pidpath(pid, path, sizeof path);
  if (length <= 0) return std::nullopt;
  return ProcessImage{std::string(path, static_cast<std::size_t>(length)),
                      info.kp_eproc.e_ucred.cr_uid};
}

void change_times(const struct stat& st, struct timespec* modified, struct timespec* changed) {
  *modified = st.st_mtimespec;
  *changed = st.st_ctimespec;
}

void configure_allocator() {}  // large blocks go back to the system by themselves

long long kernel_copy(int, int, unsigned long long) {
  errno = ENOTSUP;  // clone_file is the fast path here
  return -1;
}

// A clone carries the source's file flags. Those that forbid changing or
// removing a file (the owner's "locked" flag among them) would leave the
// helper a clone it can neither make private nor delete, so they are
// cleared; a clone whose flags cannot be cleared is removed.
int clone_file(int source, const char* target_path) {
  uint32_t flags = CLONE_NOFOLLOW;
#ifdef CLONE_NOOWNERCOPY
  flags |= CLONE_NOOWNERCOPY;  // owned by the helper, not by the source's owner
#endif
  if (::fclonefileat(source, AT_FDCWD, target_path, flags) != 0) {
    // Another file system than APFS, or another volume than the source's.
    if (errno == ENOTSUP || errno == EXDEV) return ENOTSUP;
    return errno;
  }
  constexpr uint32_t kLocks = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND | SF_NOUNLINK;
  struct stat st {};
  int err = ::lstat(target_path, &st) != 0 ? errno : 0;
  if (err == 0 && (st.st_flags & kLocks) != 0 &&
      ::lchflags(target_path, st.st_flags & ~(kLocks | SF_SYNTHETIC)) != 0) {
    err = errno;
  }
  if (err != 0) (void)::unlink(target_path);
  return err;
}

// The "_l" functions take a null locale as the "C" locale.
double strtod_c_locale(const char* text, char** end) { return ::strtod_l(text, end, LC_C_LOCALE); }

}  // namespace brox::platform
