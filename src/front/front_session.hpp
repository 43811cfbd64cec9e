// The pieces of a front run that need no helper state: the check of the app
// it runs for, its session directory with the configuration it reads, its
// log, and its start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_copy.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "sys/result.hpp"
#include "sys/tool.hpp"

namespace brox {

// True when a command line (as ps prints it) is that of a process started
// from an application bundle that is neither the helper nor a core: it
// contains "Contents/MacOS" and neither "brox-helper" nor "mihomo".
bool is_app_command_line(std::string_view command_line);

// The app pid of a front_start request: present, above 1 as a signed 32-bit
// number, alive, and an app-bundle process by its command line;
// "缺少有效的 App PID" otherwise, also when ps cannot be started. In two
// halves, so that the caller can work while ps reads the command line:
// `begin_app_check` makes the checks that need no tool and starts ps,
// `finish_app_check` gives the verdict.
struct AppCheck {
  Status verdict;                 // a failure found before ps runs
  std::optional<StartedTool> ps;  // ps reading the command line
};
[[nodiscard]] AppCheck begin_app_check(std::optional<std::uint32_t> app_pid);
[[nodiscard]] Status finish_app_check(AppCheck check);

// Creates the session directory with its missing parents and sets it to
// mode 0700. "创建会话目录失败: {error}".
Status prepare_session_dir(const std::string& session_dir);

// Removes every session directory under front_dir() but the one of `keep`
// (all of them when `keep` is empty): the helper keeps the directory of
// the live session only, so ended sessions do not pile up copies.
void remove_session_dirs(std::string_view keep = {});

// The configuration the front reads: "config.yaml" in the session
// directory, created or replaced, mode 0600.
std::string session_config_path(const std::string& session_dir);
// Writes `text` to session_config_path() through `copy`.
// "写入配置失败: {error}".
Status write_session_config(const std::string& session_dir, std::string_view text,
                            ConfigCopy& copy);

// Opens the admitted log path with open_user_log (never emptied).
Result<UniqueFd> open_front_log(const std::string& log_path);

// "-d" {session dir} "-f" {session dir}/config.yaml
std::vector<std::string> front_arguments(const std::string& session_dir);

// Starts core_binary_path() with front_arguments(): standard input the
// helper's own, standard output the log and standard error a second
// descriptor of it. The helper's descriptors of the log are closed on
// return. The bare system error text when the log cannot be duplicated,
// "启动 front 失败: {error}" when the core cannot be started.
Result<ChildProcess> spawn_front(const std::string& session_dir, UniqueFd log);

}  // namespace brox
