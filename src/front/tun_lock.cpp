#include "front/tun_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "paths/paths.hpp"
#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/text.hpp"

namespace brox {

namespace {

constexpr const char* kBadLockMessage =
    "TUN 锁状态异常，请确认没有残留进程后手动删除 /var/run/brox-tun.lock";
constexpr const char* kBusyMessage = "已有另一个 TUN 会话在运行";

// Optional single sign, then one or more ASCII digits, within int32.
std::optional<std::int32_t> parse_i32(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The lock's text, or the empty text when it cannot be read or is not UTF-8.
std::string read_lock_text(const std::string& path) {
  return read_utf8_file(path).value_or(std::string());
}

// Reads and judges an existing lock: the abnormal-state message when it
// cannot be parsed, the busy message when a recorded process lives, and
// success when both are gone.
Status existing_lock_is_stale(const std::string& path) {
  auto pids = parse_tun_lock(read_lock_text(path));
  if (!pids) return fail(kBadLockMessage);
  if (process_alive(pids->first) || process_alive(pids->second)) return fail(kBusyMessage);
  return {};
}

UniqueFd create_exclusive(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

void write_lock_line(const std::string& path, int fd, std::int32_t front_pid) {
  std::string line = std::to_string(::getpid()) + " " + std::to_string(front_pid) + "\n";
  (void)!::write(fd, line.data(), line.size());
  (void)::chmod(path.c_str(), 0600);
}

}  // namespace

Result<std::pair<std::int32_t, std::int32_t>> parse_tun_lock(std::string_view text) {
  std::vector<std::string_view> tokens = split_whitespace(text);
  if (tokens.size() != 2) return fail("锁格式不是两个整数");
  std::optional<std::int32_t> helper = parse_i32(tokens[0]);
  if (!helper) return fail("锁 helper pid 无效");
  std::optional<std::int32_t> front = parse_i32(tokens[1]);
  if (!front) return fail("锁 front pid 无效");
  if (*helper < 2 || *front < 0) return fail("锁 pid 超出有效范围");
  return std::pair{*helper, *front};
}

bool process_alive(std::int32_t pid) { return pid >= 1 && ::kill(pid, 0) == 0; }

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

Status acquire_tun_lock_at(const std::string& path) {
  UniqueFd fd = create_exclusive(path);
  if (!fd) {
    if (errno != EEXIST) return fail("创建 TUN 锁失败: " + last_os_error());
    if (Status stale = existing_lock_is_stale(path); !stale) return stale;
    (void)::unlink(path.c_str());
    fd = create_exclusive(path);
    if (!fd) {
      if (errno != EEXIST) return fail("创建 TUN 锁失败: " + last_os_error());
      // Someone created it between the deletion and the open.
      if (Status stale = existing_lock_is_stale(path); !stale) return stale;
      (void)::unlink(path.c_str());
      return fail("无法获取 TUN 锁");
    }
  }
  write_lock_line(path, fd.get(), 0);
  return {};
}

void record_front_pid_at(const std::string& path, std::int32_t front_pid) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return;
  write_lock_line(path, fd.get(), front_pid);
}

void remove_tun_lock_at(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace tun_lock_detail

Status acquire_tun_lock() { return tun_lock_detail::acquire_tun_lock_at(kTunLockPath); }
void record_front_pid(std::int32_t front_pid) {
  tun_lock_detail::record_front_pid_at(kTunLockPath, front_pid);
}
void remove_tun_lock() { tun_lock_detail::remove_tun_lock_at(kTunLockPath); }

}  // namespace brox
