/*
 * Serves the commands that start, stop and report on the core, all working on the run recorded in
 * the helper state. A start makes its checks and preparations before it ends the old run, so a
 * request refused up to that point leaves a running core alone. Status is answered from a look at
 * the child where possible, and only a core that has exited needs the full handler to clear its
 * record. The handlers dereference the state pointer unchecked, so their commands must be ones
 * that hold the state lock.
 */
#include "helper/core_commands.hpp"

#include <string>
#include <utility>

#include "core/core_runner.hpp"
#include "helper/run.hpp"
#include "paths/paths.hpp"
#include "policy/core_policy.hpp"
#include "sys/io.hpp"
#include "sys/text.hpp"

namespace brox {

void stop_core(HelperState& state) { ignore_failure(end_run(state, RunEnd::Stopped)); }

Reply start_command(const CommandInput& in) {
  const Request& request = in.fields;
  HelperState& state = *in.state;
  // Must come before stop_core, since end_run is also what ends a front session.
  if (recorded_session(state)) return Reply::failure("front TUN 正在运行，拒绝启动 legacy 内核");
  if (!core_binary_present()) return Reply::failure("内核不存在: " + lossy_utf8(core_binary_path()));

  std::optional<std::string> config =
      request.config ? resolve_in_data_dir(*request.config) : std::nullopt;
  if (!config) return Reply::failure("配置路径不在 Brox 数据目录内");
  if (!has_yaml_extension(*config)) return Reply::failure("配置必须是 yaml 文件");
  std::optional<std::string> data = request.data ? resolve_in_data_dir(*request.data) : std::nullopt;
  if (!data) return Reply::failure("数据路径不在 Brox 数据目录内");
  if (!request.log) return Reply::failure("缺少日志路径");
  std::optional<std::string> log = resolve_log_path(*request.log);
  if (!log) return Reply::failure("日志路径不在 Brox 数据目录内");
  // An absent pid becomes 0, which the app watcher takes as no app to watch rather than as an app
  // that has gone.
  const std::uint32_t app_pid = request.app_pid.value_or(0);

  // Read once: the check and the copy both use this text, so a change to the file in between
  // cannot put unchecked content into the copy.
  Result<std::string> text = read_core_config(*config);
  if (!text) return Reply::failure(text.error());
  // A text that the copy already holds has passed the check when the copy
  // was written, and the copy need not be written again.
  if (!state.core_copy.holds(config_copy_path(), *text)) {
    if (Status checked = check_core_config(*text); !checked) {
      return Reply::failure(checked.error());
    }
    if (Status copied = write_config_copy(*text, state.core_copy); !copied) {
      return Reply::failure(copied.error());
    }
  }
  if (Status prepared = prepare_core_work_dir(*data, core_work_dir()); !prepared) {
    return Reply::failure(prepared.error());
  }

  // From here on the old core is gone, whatever happens next.
  stop_core(state);
  Result<UniqueFd> log_fd = open_core_log(*log);
  if (!log_fd) return Reply::failure(log_fd.error());
  Result<ChildProcess> child = spawn_core(std::move(*log_fd));
  if (!child) return Reply::failure(child.error());

  // Taken now because the child is moved into the state before the reply is built.
  const pid_t pid = child->pid();
  helper_log("core started pid=" + std::to_string(pid) + " config=" + lossy_utf8(config_copy_path()));
  begin_legacy_run(state, std::move(*child), app_pid);
  return Reply::with_state("running", static_cast<std::uint32_t>(pid));
}

// Succeeds with no core running too, so a repeated stop is harmless.
Reply stop_command(const CommandInput& in) {
  stop_core(*in.state);
  return Reply::success();
}

namespace {

std::optional<Reply> status_if_nothing_to_clear(HelperState& state) {
  CoreChild* child = core_child(state);
  if (!child) return Reply::with_state("idle");
  switch (child->check()) {
    case ChildState::Unknown:
      // Reported as a failure, not as idle, because the core may still be running; its record
      // stays.
      return Reply::failure("无法确认内核进程状态");
    case ChildState::Running:
      return Reply::with_state("running", static_cast<std::uint32_t>(child->pid()));
    case ChildState::Exited:
      break;  // reaped and kept in the record: the full answer finds it again
  }
  return std::nullopt;
}

}  // namespace

std::optional<Reply> status_at_once(const CommandInput& in) {
  return status_if_nothing_to_clear(*in.state);
}

Reply status_command(const CommandInput& in) {
  HelperState& state = *in.state;
  // Empty only when the core has exited, so a running core or one in an unknown state never
  // reaches end_run.
  if (std::optional<Reply> reply = status_if_nothing_to_clear(state)) return *reply;
  // The core has ended by itself.
  ignore_failure(end_run(state, RunEnd::Reaped));
  return Reply::with_state("idle");
}

}  // namespace brox
