// The macOS network tools the helper reads and changes settings through.
// Each is started by absolute path with an argument vector, never through a
// shell, with standard input empty and both outputs captured, and is killed
// when it runs past kToolDeadline (a run that failed).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"
#include "sys/tool.hpp"

namespace brox {

inline constexpr const char* kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr const char* kNetstatPath = "/usr/sbin/netstat";
inline constexpr const char* kIfconfigPath = "/sbin/ifconfig";

// One networksetup run for the proxy settings: the decoded standard output
// (invalid UTF-8 replaced by U+FFFD, not trimmed) when the tool exits with
// status 0. Fails with "networksetup 调用失败: {system error}" when it cannot
// be started or waited for, and with "networksetup {first argument} 失败:
// {standard error, decoded and trimmed}" when it exits otherwise.
Result<std::string> run_networksetup(const std::vector<std::string>& args);

// One networksetup run; fails only when the tool cannot be started or
// waited for.
Result<ToolRun> run_networksetup_raw(const std::vector<std::string>& args);

// Standard output of a networksetup run decoded as UTF-8 (invalid sequences
// replaced by U+FFFD), whatever the exit status; nothing when the tool
// cannot be started or was killed at its deadline.
std::optional<std::string> networksetup_output(const std::vector<std::string>& args);

// True when networksetup could be started and exited normally with status 0.
bool networksetup_succeeds(const std::vector<std::string>& args);

// Decoded standard output of "netstat -rn -f inet"; nothing when it cannot
// be started or was killed at its deadline. The exit status is not looked at.
std::optional<std::string> netstat_inet_routes();

// Decoded standard output of "ifconfig {device}"; nothing when it cannot be
// started or was killed at its deadline. The exit status is not looked at.
std::optional<std::string> ifconfig_output(const std::string& device);

// Every network service named by "networksetup -listallnetworkservices",
// disabled ones too (without their leading "*"), trimmed; nothing when the
// run does not succeed.
std::optional<std::vector<std::string>> network_service_names();

// The names of a "-listallnetworkservices" output: every line after the
// first (a header), trimmed, without a leading "*"; empty lines skipped.
std::vector<std::string> parse_network_service_names(std::string_view output);

}  // namespace brox
