/*
 * Checks the app process a front run is for, then prepares and launches the core for that run. The
 * check has two halves: begin_app_check refuses what it can without a tool and leaves ps running
 * inside the AppCheck, which finish_app_check consumes for the verdict. The core is pointed at the
 * same file that write_session_config wrote, because both take the path from session_config_path.
 * Nothing is kept here between calls; the caller holds the AppCheck, the ConfigCopy and the child.
 */
#include "front/front_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "front/tun_lock.hpp"
#include "macos/processes.hpp"
#include "paths/identity.hpp"
#include "paths/paths.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

constexpr const char* kBadAppPid = "缺少有效的 App PID";


}  // namespace

bool is_app_command_line(std::string_view command_line) {
  return command_line.find("Contents/MacOS") != std::string_view::npos &&
         command_line.find("brox-helper") == std::string_view::npos &&
         command_line.find("mihomo") == std::string_view::npos;
}

AppCheck begin_app_check(std::optional<std::uint32_t> app_pid) {
  if (!app_pid) return {fail(kBadAppPid), std::nullopt};
  // A value with the top bit set is a negative pid.
  const auto pid = static_cast<std::int32_t>(*app_pid);
  // 4294967295 has become -1 by now and is refused, like 0 and 1, before process_alive is asked
  // about it.
  if (pid <= 1 || !process_alive(pid)) return {fail(kBadAppPid), std::nullopt};
  std::optional<StartedTool> ps = start_command_line_read(pid);
  if (!ps) return {fail(kBadAppPid), std::nullopt};
  return {Status{}, std::move(ps)};
}

Status finish_app_check(AppCheck check) {
  // A failed verdict carries no ps, so this test also guards the dereference below.
  if (!check.verdict || !check.ps) return fail(kBadAppPid);
  std::optional<std::string> command_line = finish_command_line_read(std::move(*check.ps));
  if (!command_line || !is_app_command_line(*command_line)) return fail(kBadAppPid);
  return {};
}

void remove_session_dirs(std::string_view keep) {
  const std::string dir = front_dir();
  // A directory that cannot be listed counts as empty: nothing is removed and no error is
  // reported.
  for (const std::string& name : directory_names(dir).value_or(std::vector<std::string>{})) {
    if (name != keep) remove_tree(dir, name);
  }
}

Status prepare_session_dir(const std::string& session_dir) {
  if (Status made = make_private_dir(session_dir); !made) {
    return fail("创建会话目录失败: " + made.error());
  }
  return {};
}

std::string session_config_path(const std::string& session_dir) {
  return join_path(session_dir, "config.yaml");
}

Status write_session_config(const std::string& session_dir, std::string_view text,
                            ConfigCopy& copy) {
  if (auto written = copy.write(session_config_path(session_dir), text); !written) {
    return fail("写入配置失败: " + written.error().text);
  }
  return {};
}

Result<UniqueFd> open_front_log(const std::string& log_path) {
  return open_user_log(log_path, std::numeric_limits<std::uint64_t>::max());
}

std::vector<std::string> front_arguments(const std::string& session_dir) {
  return {"-d", session_dir, "-f", session_config_path(session_dir)};
}

Result<ChildProcess> spawn_front(const std::string& session_dir, UniqueFd log) {
  // A duplicate shares the file offset of the original, so output and error text follow each other
  // in the log instead of overwriting. Both descriptors must stay open until spawn_process
  // returns, as it is given only their numbers.
  UniqueFd err_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (!err_copy) return fail(last_os_error());
  Result<ChildProcess> child = spawn_process(
      core_binary_path(), front_arguments(session_dir),
      {StreamSource::inherit(), StreamSource::descriptor(log.get()),
       StreamSource::descriptor(err_copy.get())});
  if (!child) return fail("启动 front 失败: " + child.error());
  return child;
}

}  // namespace brox
