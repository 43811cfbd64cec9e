// The macOS process tool the helper asks for one process's command line:
// ps, started by absolute path with an argument vector, never through a
// shell, with standard input empty.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "sys/tool.hpp"

namespace brox {

inline constexpr const char* kPsPath = "/bin/ps";

// "ps -p {pid} -o command=" in two halves, so that the caller can work
// while ps runs: the started ps (nothing when it cannot be started), then
// its standard output decoded as UTF-8 (invalid sequences replaced by
// U+FFFD), whatever the exit status (nothing when it cannot be waited for
// or was killed at its deadline).
[[nodiscard]] std::optional<StartedTool> start_command_line_read(pid_t pid);
std::optional<std::string> finish_command_line_read(StartedTool ps);

}  // namespace brox
