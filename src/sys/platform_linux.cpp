// Linux side of the platform layer.
#include <fcntl.h>
#include <malloc.h>
#include <dirent.h>
#include <grp.h>
#include <locale.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sys/platform.hpp"

namespace brox::platform {

std::optional<std::string> executable_path() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path without telling and adds no terminator, so only a result shorter
    // than the buffer is known to be whole. A path of exactly 256 bytes goes round again with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A pipe or socket reads back as a label such as "pipe:[123]", not a path; the test for a
  // leading slash turns it away. A result that fills the buffer may be cut and is refused too.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<uid_t> peer_euid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel writes back how many bytes it filled in. A short answer must not be used, since the
  // zeroed uid would read as root.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;  // the effective uid of the peer at connect time
}

int set_no_sigpipe(int) { return 0; }  // Linux has no such socket option

int send_flags() { return MSG_NOSIGNAL; }

int make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int spawn_close_other_fds(posix_spawn_file_actions_t* actions, posix_spawnattr_t*, short*) {
  // File actions run in the order they were added, so this one has to come after those that
  // duplicate descriptors from 3 upwards onto 0, 1 or 2.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

int spawn_inherit_fd(posix_spawn_file_actions_t*, int) { return 0; }  // closefrom keeps 0-2

int cloexec_socket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int accept_cloexec(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

std::optional<std::vector<gid_t>> user_groups(const char* name, gid_t gid) {
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    int wanted = count;
    // When the array is too small the call returns -1 and puts the number of groups it needs in
    // `wanted`.
    if (::getgrouplist(name, gid, groups.data(), &wanted) >= 0) {
      groups.resize(static_cast<std::size_t>(wanted));
      return groups;
    }
    // With room for 32 and 40 wanted, the next try has room for 40. If the reported number is no
    // larger than what was just tried, doubling still makes the next try bigger; the groups may
    // also grow between tries, hence the loop.
    if (wanted <= count) count *= 2;
    else count = wanted;
  }
  return std::nullopt;
}

int flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    // Only an interruption is retried. After a write error the kernel may report it once and let
    // the next fsync succeed although data was lost, so the first error is returned.
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool process_is_zombie(pid_t pid) {
  // The state letter follows the command name, which is in parentheses and
  // may itself hold ")" or spaces.
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::string stat(buf, static_cast<std::size_t>(n));
  // Searching from the end finds the parenthesis that closes the name: in "7 (a) b) Z 1" it is the
  // one after "b", and the state stands two places further on.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] == 'Z';
}

std::optional<std::vector<pid_t>> process_ids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<pid_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Skips names such as "self" and "." and also a leading zero, so the pid is never 0.
    if (*name < '1' || *name > '9') continue;
    long long value = 0;
    // The bound is tested before each digit, so `value` cannot overflow: it stops growing once it
    // passes the largest 32-bit pid, and the test below then drops the entry. A name with other
    // characters after its digits is dropped as well.
    for (; *name >= '0' && *name <= '9' && value <= 0x7fffffff; ++name) value = value * 10 + (*name - '0');
    if (*name == '\0' && value <= 0x7fffffff) pids.push_back(static_cast<pid_t>(value));
  }
  ::closedir(dir);
  return pids;
}

std::optional<ProcessImage> process_image(pid_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessImage image;
  std::vector<char> buf(256);
  for (;;) {
    // Fails for an ended process (a zombie) and for kernel threads.
    ssize_t n = ::readlink((base + "/exe").c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      image.executable.assign(buf.data(), static_cast<size_t>(n));
      break;
    }
    // The buffer doubles from 256 bytes up to 64 KiB; a link that fills even that is given up
    // rather than reported cut.
    if (buf.size() >= (1u << 16)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (image.executable.ends_with(kDeleted)) image.executable.resize(image.executable.size() - kDeleted.size());

  // "Uid:\t{real}\t{effective}\t{saved}\t{file system}"
  int fd = ::open((base + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string status;
  char chunk[4096];
  // The size is tested after the read but before the append, so `status` may end up to one chunk
  // above 64 KiB, and the loop still ends.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0 && status.size() < (1u << 16);) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    status.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // The newline in the pattern ties the match to the start of a line; the 5 added below steps over
  // it and "Uid:".
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const char* real = status.c_str() + at + 5;
  (void)std::strtoul(real, &end, 10);
  if (end == real) return std::nullopt;
  const char* effective = end;
  // The first conversion only finds where the real uid ends. For "Uid:\t1000\t0\t0\t0" this one
  // starts at the second tab, which strtoul skips as white space, and gives 0.
  const unsigned long euid = std::strtoul(effective, &end, 10);
  if (end == effective) return std::nullopt;
  image.euid = static_cast<uid_t>(euid);
  return image;
}

void change_times(const struct stat& st, struct timespec* modified, struct timespec* changed) {
  *modified = st.st_mtim;
  *changed = st.st_ctim;
}

// The results are ignored because a refused setting costs memory, not correctness.
void configure_allocator() {
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  (void)::mallopt(M_TOP_PAD, 0);
}

long long kernel_copy(int source, int target, unsigned long long limit) {
  // One call moves at most this much, so that a huge limit cannot overflow
  // the count the kernel returns.
  constexpr unsigned long long kMaxChunk = 1ull << 30;
  // Null offset pointers make the kernel use and advance the files' own offsets. With a limit of 3
  // GiB one call copies at most 1 GiB, so a caller that wants everything has to repeat it.
  ssize_t n = ::copy_file_range(source, nullptr, target, nullptr,
                                static_cast<size_t>(limit < kMaxChunk ? limit : kMaxChunk), 0);
  if (n >= 0) return n;
  // These errors mean that this pair of files cannot be copied this way, and become the one code
  // on which the caller falls back to reading and writing. Others, such as a full disk, keep their
  // errno.
  switch (errno) {
    case ENOSYS:      // kernel without the call
    case EXDEV:       // file systems that cannot copy between each other
    case EINVAL:      // a file kind the call does not take
    case EOPNOTSUPP:  // a file system without it
    case ETXTBSY:
    case EPERM:
      errno = ENOTSUP;
      break;
    default:
      break;
  }
  return -1;
}

int clone_file(int, const char*) { return ENOTSUP; }  // kernel_copy shares blocks where it can

// The locale object is made on the first call, once even when threads race to it, and is kept for
// the life of the process.
double strtod_c_locale(const char* text, char** end) {
  // The C library hands out its built-in object for "C" without allocating,
  // so this cannot fail.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return ::strtod_l(text, end, c_locale);
}

}  // namespace brox::platform
