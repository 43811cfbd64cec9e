#include "macos/processes.hpp"

#include <utility>

#include "sys/text.hpp"
#include "sys/tool.hpp"

namespace brox {

std::optional<StartedTool> start_command_line_read(pid_t pid) {
  Result<StartedTool> ps = start_tool(kPsPath, {"-p", std::to_string(pid), "-o", "command="});
  if (!ps) return std::nullopt;
  return std::move(*ps);
}

std::optional<std::string> finish_command_line_read(StartedTool ps) {
  Result<ToolRun> run = finish_tool(std::move(ps));
  // A run killed at its deadline failed: what it printed may stop anywhere.
  if (!run || run->timed_out) return std::nullopt;
  return lossy_utf8(run->out);
}

}  // namespace brox
