#include "helper/front_commands.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "front/front_session.hpp"
#include "front/tun_lock.hpp"
#include "helper/run.hpp"
#include "paths/paths.hpp"
#include "policy/front_policy.hpp"

namespace brox {
namespace {

// Removes the TUN lock this front_start acquired unless the start went
// through.
class AcquiredLock {
 public:
  AcquiredLock() = default;
  AcquiredLock(const AcquiredLock&) = delete;
  AcquiredLock& operator=(const AcquiredLock&) = delete;
  ~AcquiredLock() {
    if (!kept_) remove_tun_lock();
  }
  void keep() { kept_ = true; }

 private:
  bool kept_ = false;
};

// The steps of front_start up to the lock: they change nothing. The
// configuration text and the canonical data path on success.
struct CheckedStart {
  std::string config_text;
  std::string data_dir;
  bool copied_before = false;  // the last front copy holds this very text
};

// Steps of front_start after the app check: the paths, the read and the
// check of the configuration.
Result<CheckedStart> check_config(const Request& request, const HelperState& state) {
  std::optional<std::string> config =
      request.config ? resolve_in_data_dir(*request.config) : std::nullopt;
  if (!config || !has_yaml_extension(*config)) return fail("配置路径无效");
  std::optional<std::string> data =
      request.data ? resolve_in_data_dir(*request.data) : std::nullopt;
  if (!data) return fail("数据路径无效");

  // Read on the console user's behalf: root reads nothing for the app that
  // its user could not read.
  Result<std::string> text = read_console_user_file(*config);
  if (!text) return fail("读取配置失败: " + text.error());
  // A text that the last front copy still holds passed this check when the
  // copy was written.
  const bool copied_before = state.front_copy.holds(
      session_config_path(front_session_dir(request.session.value_or(""))), *text);
  if (!copied_before) {
    if (Status checked = check_front_config(*text); !checked) return fail(checked.error());
  }
  return CheckedStart{std::move(*text), std::move(*data), copied_before};
}

Result<CheckedStart> check_start(const Request& request, const HelperState& state) {
  if (!core_binary_present()) return fail("内核不存在");
  if (Status valid = validate_session(request.session.value_or("")); !valid) {
    return fail(valid.error());
  }
  if (core_child(state)) return fail("已有内核在运行");

  // ps reads the app's command line while the configuration is read and
  // checked, which changes nothing; the app check's verdict comes first.
  AppCheck app = begin_app_check(request.app_pid);
  Result<CheckedStart> checked = check_config(request, state);
  if (Status verdict = finish_app_check(std::move(app)); !verdict) return fail(verdict.error());
  return checked;
}

// The session directory, the configuration copy, the log and the start,
// with the TUN lock held.
Result<ChildProcess> start_front(const Request& request, const CheckedStart& checked,
                                 HelperState& state) {
  const std::string session_dir = front_session_dir(*request.session);
  if (Status made = prepare_session_dir(session_dir); !made) return fail(made.error());
  if (Status prepared = prepare_core_work_dir(checked.data_dir, session_dir); !prepared) {
    return fail(prepared.error());
  }
  if (!checked.copied_before) {
    if (Status written = write_session_config(session_dir, checked.config_text, state.front_copy);
        !written) {
      return fail(written.error());
    }
  }
  if (!request.log) return fail("缺少日志路径");
  std::optional<std::string> log_path = resolve_log_path(*request.log);
  if (!log_path) return fail("日志路径不在 Brox 数据目录内");
  Result<UniqueFd> log = open_front_log(*log_path);
  if (!log) return fail(log.error());
  return spawn_front(session_dir, std::move(*log));
}

// front_stop when no session is recorded (the helper restarted, or the
// front was already cleared): the restores, unless a front still runs.
Reply stop_unrecorded_front(const SettingsOps& ops) {
  if (auto pids = read_tun_lock()) {
    if (lock_front_alive(pids->second) || lock_helper_alive(pids->first)) {
      return Reply::failure("检测到仍在运行的 front，拒绝在无会话时停止");
    }
    remove_stale_tun_lock();
  }
  const bool dns = ops.restore_dns().has_value();
  const bool ipv6 = dns && ops.restore_ipv6().has_value();
  if (!dns || !ipv6) return Reply::failure(kRestoreFailed);
  return Reply::success();
}

}  // namespace

Reply front_start_command(const CommandInput& in) {
  const Request& request = in.fields;
  HelperState& state = *in.state;
  Result<CheckedStart> checked = check_start(request, state);
  if (!checked) return Reply::failure(checked.error());
  if (Status locked = acquire_tun_lock(); !locked) return Reply::failure(locked.error());
  AcquiredLock lock;
  // Only the live session keeps a directory: the earlier ones' go now.
  remove_session_dirs(*request.session);

  Result<ChildProcess> child = start_front(request, *checked, state);
  if (!child) return Reply::failure(child.error());
  const pid_t pid = child->pid();
  record_front_pid(pid);
  lock.keep();

  begin_front_run(state, std::move(*child), *request.session, *request.app_pid);
  return Reply::with_state("running", static_cast<std::uint32_t>(pid));
}

Reply front_stop_command(const CommandInput& in) {
  const Request& request = in.fields;
  HelperState& state = *in.state;
  const std::string session = request.session.value_or("");
  if (Status valid = validate_session(session); !valid) return Reply::failure(valid.error());
  const std::string* recorded = recorded_session(state);
  if (!recorded) return stop_unrecorded_front(*state.settings);
  if (session != *recorded) return Reply::failure("session 不匹配，拒绝停止");
  return Reply::from(end_run(state, RunEnd::Killed));
}

namespace {

std::optional<Reply> front_status_if_nothing_to_clear(HelperState& state) {
  if (std::holds_alternative<FrontUnrestored>(state.run)) return std::nullopt;  // a session to end
  CoreChild* child = core_child(state);
  if (!child) return Reply::with_state("idle");
  const ChildState seen = child->check();
  if (seen == ChildState::Unknown) return Reply::failure("无法确认 front 进程状态");
  // A legacy core is left alone, even with the exit just collected.
  if (!std::holds_alternative<Front>(state.run)) return Reply::with_state("idle");
  if (seen == ChildState::Exited) return std::nullopt;  // reaped; found again below
  return Reply::with_state("running", static_cast<std::uint32_t>(child->pid()));
}

}  // namespace

std::optional<Reply> front_status_at_once(const CommandInput& in) {
  return front_status_if_nothing_to_clear(*in.state);
}

Reply front_status_command(const CommandInput& in) {
  HelperState& state = *in.state;
  if (std::optional<Reply> reply = front_status_if_nothing_to_clear(state)) return *reply;
  // A front that ended, or a session left without its core after a failed
  // front_stop: the run ends as after any exit, every restore included.
  ignore_failure(end_run(state, RunEnd::Exited));
  return Reply::with_state("idle");
}

}  // namespace brox
