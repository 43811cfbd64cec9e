#include "macos/networksetup.hpp"

#include "sys/text.hpp"

namespace brox {

namespace {

std::optional<std::string> decoded_output(const std::string& path,
                                          const std::vector<std::string>& args) {
  Result<ToolRun> run = run_tool(path, args);
  // A run killed at its deadline left only part of its output.
  if (!run || run->timed_out) return std::nullopt;
  return lossy_utf8(run->out);
}

}  // namespace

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

}  // namespace brox
