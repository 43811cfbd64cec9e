/*
 * Runs the macOS network tools through run_tool and turns what they print into text, a success
 * flag or a list of service names. Two rules for failure run side by side: run_networksetup,
 * networksetup_succeeds and network_service_names require a successful exit, while the readers
 * built on decoded_output accept whatever a completed run printed. No state is kept between calls,
 * so each call starts a new process.
 */
#include "macos/networksetup.hpp"

#include "sys/text.hpp"

namespace brox {

namespace {

std::optional<std::string> decoded_output(const std::string& path,
                                          const std::vector<std::string>& args) {
  Result<ToolRun> run = run_tool(path, args);
  // A run killed at its deadline left only part of its output.
  if (!run || run->timed_out) return std::nullopt;
  // The exit status is ignored here, so an empty string is a possible result and means something
  // different from nullopt.
  return lossy_utf8(run->out);
}

}  // namespace

Result<std::string> run_networksetup(const std::vector<std::string>& args) {
  Result<ToolRun> run = run_tool(kNetworksetupPath, args);
  if (!run) return fail("networksetup 调用失败: " + run.error());
  // A run killed at its deadline is a failed run like any other.
  if (!run->succeeded()) {
    const std::string err = lossy_utf8(run->err);
    return fail("networksetup " + (args.empty() ? std::string() : args[0]) + " 失败: " +
                std::string(trim(err)));
  }
  return lossy_utf8(run->out);
}

Result<ToolRun> run_networksetup_raw(const std::vector<std::string>& args) {
  return run_tool(kNetworksetupPath, args);
}

std::optional<std::string> networksetup_output(const std::vector<std::string>& args) {
  return decoded_output(kNetworksetupPath, args);
}

bool networksetup_succeeds(const std::vector<std::string>& args) {
  Result<ToolRun> run = run_networksetup_raw(args);
  return run && run->succeeded();
}

std::optional<std::string> netstat_inet_routes() {
  return decoded_output(kNetstatPath, {"-rn", "-f", "inet"});
}

std::optional<std::string> ifconfig_output(const std::string& device) {
  return decoded_output(kIfconfigPath, {device});
}

std::optional<std::vector<std::string>> network_service_names() {
  Result<ToolRun> run = run_networksetup_raw({"-listallnetworkservices"});
  if (!run || !run->succeeded()) return std::nullopt;
  return parse_network_service_names(lossy_utf8(run->out));
}

std::vector<std::string> parse_network_service_names(std::string_view output) {
  std::vector<std::string> names;
  std::vector<std::string_view> lines = split_lines(output);
  // Starting at 1 drops the header; output of one line or none gives an empty list.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view name = trim(lines[i]);
    // The second trim removes blanks after the marker, so "* Wi-Fi" gives "Wi-Fi"; a lone "*"
    // becomes empty and is dropped below.
    if (!name.empty() && name.front() == '*') name = trim(name.substr(1));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace brox
