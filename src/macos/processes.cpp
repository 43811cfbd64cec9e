#include "macos/processes.hpp"

#include "sys/text.hpp"
#include "sys/tool.hpp"

namespace brox {

std::optional<std::string> process_command_line(pid_t pid) {
  Result<ToolRun> run = run_tool(kPsPath, {"-p", std::to_string(pid), "-o", "command="});
  if (!run) return std::nullopt;
  return lossy_utf8(run->out);
}

}  // namespace brox
