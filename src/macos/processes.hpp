// The macOS process tool the helper asks for one process's command line:
// ps, started by absolute path with an argument vector, never through a
// shell, with standard input empty.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brox {

inline constexpr const char* kPsPath = "/bin/ps";

// Standard output of "ps -p {pid} -o command=" decoded as UTF-8 (invalid
// sequences replaced by U+FFFD), whatever the exit status; nothing when ps
// cannot be started.
std::optional<std::string> process_command_line(pid_t pid);

}  // namespace brox
