// The legacy proxy core's mechanisms: reading its configuration for the
// console user, the private configuration copy, the log it writes to, its
// start, its stop timing and the wording of its exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config_copy.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "sys/result.hpp"

namespace brox {

// A core that is stopped gets SIGTERM, this long to end, looked at this
// often, then SIGKILL.
inline constexpr std::chrono::milliseconds kCoreStopGrace{6000};
inline constexpr std::chrono::milliseconds kCoreStopPoll{150};

// A log longer than this is emptied before a core starts writing to it.
inline constexpr std::uint64_t kCoreLogLimit = 2097152;

// The wait status in words: "exit status: 3"; "signal: 9 (SIGKILL)", with
// " (core dumped)" when a core file was written.
std::string describe_wait_status(int status);

// The admitted configuration as UTF-8 text, read on the console user's
// behalf (see read_console_user_file); "读取配置失败: {error}".
Result<std::string> read_core_config(const std::string& canonical_path);

// Writes `text` to config_copy_path() through `copy`, making run_dir() a
// private directory first. "创建运行目录失败: {error}",
// "替换配置副本失败: {error}" when the rename onto the copy fails, else
// "写入配置副本失败: {error}".
Status write_config_copy(std::string_view text, ConfigCopy& copy);

// Opens the admitted log path with open_user_log, emptied when it is longer
// than kCoreLogLimit.
Result<UniqueFd> open_core_log(const std::string& log_path);

// Starts core_binary_path() with "-d" core_work_dir() "-f"
// config_copy_path(), standard input the null device, standard output the
// log and standard error a second descriptor of it. The helper's
// descriptors of the log are closed on return, whatever happened.
// "复制日志句柄失败: {error}" or "启动内核失败: {error}".
Result<ChildProcess> spawn_core(UniqueFd log);

}  // namespace brox
