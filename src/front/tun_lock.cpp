#include "front/tun_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <thread>
#include <utility>

#include "paths/identity.hpp"
#include "paths/paths.hpp"
#include "sys/fd.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace brox {

namespace {

constexpr const char* kBadLockMessage =
    "TUN 锁状态异常，请确认没有残留进程后手动删除 /var/run/brox-tun.lock";
constexpr const char* kBusyMessage = "已有另一个 TUN 会话在运行";

// The lock's text, or the empty text when it cannot be read or is not UTF-8.
std::string read_lock_text(const std::string& path) {
  return read_utf8_file(path).value_or(std::string());
}

// Reads and judges an existing lock: the abnormal-state message when it
// cannot be parsed, the busy message when a recorded process lives, and
// success when both are gone.
Status existing_lock_is_stale(const TunLockSetup& setup) {
  auto pids = parse_tun_lock(read_lock_text(setup.lock_path));
  if (!pids) return fail(kBadLockMessage);
  if (lock_helper_alive(pids->first, setup) || lock_front_alive(pids->second, setup)) {
    return fail(kBusyMessage);
  }
  return {};
}

std::string lock_line(std::int32_t front_pid) {
  return std::to_string(::getpid()) + " " + std::to_string(front_pid) + "\n";
}

// Exclusive advisory lock on the guard file, held while the lock file is
// judged and changed, so that two helpers never interleave a takeover (one
// deleting the lock the other has just created). The guard file and its
// directory belong to the helper's user (root) and nobody else may open
// them, so no other user can hold the guard and stall a front_start.
// Neither is followed through a symbolic link. Taking it waits at most
// kGuardWait.
constexpr auto kGuardWait = std::chrono::seconds(5);
constexpr auto kGuardPoll = std::chrono::milliseconds(5);
constexpr const char* kGuardFile = "guard";

// The guard's directory, created when missing: the helper user's own and,
// from here on, closed to everybody else (an administrator's wider mode is
// narrowed again). Another user's directory is refused.
std::expected<UniqueFd, int> open_guard_dir(const std::string& guard_dir) {
  if (::mkdir(guard_dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  UniqueFd dir(::open(guard_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(errno);
  if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return std::unexpected(errno);
  return dir;
}

// The guard file in `dir`. Only a regular file of the helper user's, with
// one link and closed to everybody else, is used as it is; anything else
// (another user may have opened it while its mode allowed) is replaced by a
// fresh file.
std::expected<UniqueFd, int> open_guard_file(int dir) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd file(::openat(dir, kGuardFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file) {
      struct stat st {};
      if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
          st.st_nlink == 1) {
        return file;
      }
    }
    if (!file && errno != ENOENT && errno != ELOOP && errno != EACCES) return std::unexpected(errno);
    if (::unlinkat(dir, kGuardFile, 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    UniqueFd created(
        ::openat(dir, kGuardFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (created) return created;
    if (errno != EEXIST) return std::unexpected(errno);  // else made meanwhile: look again
  }
  return std::unexpected(EEXIST);
}

class Guard {
 public:
  // Fails with an errno: of an open, EPERM when the directory is not the
  // helper user's, EWOULDBLOCK when another process held the guard for the
  // whole wait.
  static std::expected<Guard, int> take(const std::string& guard_dir) {
    auto dir = open_guard_dir(guard_dir);
    if (!dir) return std::unexpected(dir.error());
    auto file = open_guard_file(dir->get());
    if (!file) return std::unexpected(file.error());
    const auto deadline = std::chrono::steady_clock::now() + kGuardWait;
    for (;;) {
      if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return Guard(std::move(*file));
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno);
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(EWOULDBLOCK);
      std::this_thread::sleep_for(kGuardPoll);
    }
  }
  // Closing the file releases the advisory lock.

 private:
  explicit Guard(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

// A complete lock text in a temporary file beside the lock, flushed to
// disk, so that it can be linked or renamed into place whole. Removed when
// dropped (after the link, the lock keeps the content).
class PreparedLock {
 public:
  static std::expected<PreparedLock, int> write(const std::string& lock_path,
                                                std::int32_t front_pid) {
    std::string pattern = lock_path + ".XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    PreparedLock prepared(std::move(pattern), UniqueFd(fd));
    if (int err = write_all(prepared.fd_.get(), lock_line(front_pid)); err != 0) {
      return std::unexpected(err);
    }
    if (::fchmod(prepared.fd_.get(), 0600) != 0) return std::unexpected(errno);
    if (int err = platform::flush_to_disk(prepared.fd_.get()); err != 0) {
      return std::unexpected(err);
    }
    return prepared;
  }
  PreparedLock(PreparedLock&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), fd_(std::move(other.fd_)) {}
  PreparedLock& operator=(PreparedLock&&) = delete;
  ~PreparedLock() {
    if (!path_.empty()) remove_file(path_);
  }
  const std::string& path() const { return path_; }
  // The temporary name has been renamed away; nothing is left to remove.
  void renamed() { path_.clear(); }

 private:
  PreparedLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// Puts the prepared text in place as the lock unless a lock exists: 0, or
// the errno of link(2) (EEXIST when the lock exists).
int link_into_place(const PreparedLock& prepared, const std::string& path) {
  return ::link(prepared.path().c_str(), path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool lock_helper_alive(std::int32_t pid, const TunLockSetup& setup) {
  return lock_pid_runs(pid, setup.helper);
}

bool lock_front_alive(std::int32_t pid, const TunLockSetup& setup) {
  return lock_pid_runs(pid, setup.core);
}

TunLockSetup tun_lock_setup() {
  std::string self = platform::executable_path().value_or(join_path(helper_dir(), "brox-helper"));
  return TunLockSetup{kTunLockPath, kTunGuardDir, ProgramIdentity{std::move(self), 0},
                      ProgramIdentity{core_binary_path(), 0}};
}

Status validate_session(std::string_view session) {
  if (session.empty() || session.size() > 64) return fail("缺少有效 session");
  for (char c : session) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return fail("session 含非法字符");
  }
  return {};
}

namespace tun_lock_detail {

// The lock never exists half-written: its text is written to a temporary
// file first and linked into place, and link(2) fails when the name exists,
// so exactly one of two simultaneous creators wins and the other reads a
// complete lock. A stale lock is judged, deleted and replaced under the
// guard, so two takeovers cannot interleave.
Status acquire_tun_lock_at(const TunLockSetup& setup) {
  const std::string& path = setup.lock_path;
  auto create_failed = [](int err) { return fail("创建 TUN 锁失败: " + os_error_text(err)); };
  auto guard = Guard::take(setup.guard_dir);
  if (!guard) {
    if (guard.error() == EWOULDBLOCK) return fail("无法获取 TUN 锁");
    return create_failed(guard.error());
  }
  auto prepared = PreparedLock::write(path, 0);
  if (!prepared) return create_failed(prepared.error());

  int err = link_into_place(*prepared, path);
  if (err == 0) return {};
  if (err != EEXIST) return create_failed(err);
  if (Status stale = existing_lock_is_stale(setup); !stale) return stale;
  remove_file(path);
  err = link_into_place(*prepared, path);
  if (err == 0) return {};
  if (err != EEXIST) return create_failed(err);
  // Created again between the deletion and the link, by a helper that does
  // not take the guard.
  if (Status stale = existing_lock_is_stale(setup); !stale) return stale;
  remove_file(path);
  return fail("无法获取 TUN 锁");
}

// Replaced whole by a rename, so a reader never sees it empty; a lock that
// has been removed meanwhile is not created again.
void record_front_pid_at(const TunLockSetup& setup, std::int32_t front_pid) {
  const std::string& path = setup.lock_path;
  auto guard = Guard::take(setup.guard_dir);
  if (!guard) return;
  if (::access(path.c_str(), F_OK) != 0) return;
  auto prepared = PreparedLock::write(path, front_pid);
  if (!prepared) return;
  if (::rename(prepared->path().c_str(), path.c_str()) == 0) prepared->renamed();
}

void remove_stale_tun_lock_at(const TunLockSetup& setup, bool self_gone) {
  auto guard = Guard::take(setup.guard_dir);
  if (!guard) return;
  std::optional<std::string> text = read_utf8_file(setup.lock_path);
  if (!text) return;
  auto pids = parse_tun_lock(*text);
  if (!pids) return;
  const bool helper_alive =
      !(self_gone && pids->first == ::getpid()) && lock_helper_alive(pids->first, setup);
  if (helper_alive || lock_front_alive(pids->second, setup)) return;
  remove_file(setup.lock_path);
}

void remove_tun_lock_at(const TunLockSetup& setup) { remove_file(setup.lock_path); }

}  // namespace tun_lock_detail

Status acquire_tun_lock() { return tun_lock_detail::acquire_tun_lock_at(tun_lock_setup()); }
void record_front_pid(std::int32_t front_pid) {
  tun_lock_detail::record_front_pid_at(tun_lock_setup(), front_pid);
}
void remove_tun_lock() { remove_file(kTunLockPath); }
void remove_stale_tun_lock_at_startup() {
  tun_lock_detail::remove_stale_tun_lock_at(tun_lock_setup(), true);
}

std::optional<std::pair<std::int32_t, std::int32_t>> read_tun_lock() {
  return read_tun_lock_at(kTunLockPath);
}
void remove_stale_tun_lock() { tun_lock_detail::remove_stale_tun_lock_at(tun_lock_setup()); }

}  // namespace brox
