// The macOS process tools the helper reads the process table with: ps for
// one process's command line, pgrep and pkill for the processes whose
// command line contains a pattern. Started by absolute path with an
// argument vector, never through a shell, with standard input empty.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brox {

inline constexpr const char* kPsPath = "/bin/ps";
inline constexpr const char* kPgrepPath = "/usr/bin/pgrep";
inline constexpr const char* kPkillPath = "/usr/bin/pkill";

// Standard output of "ps -p {pid} -o command=" decoded as UTF-8 (invalid
// sequences replaced by U+FFFD), whatever the exit status; nothing when ps
// cannot be started.
std::optional<std::string> process_command_line(pid_t pid);

// "pkill -f {pattern}" (its default signal, SIGTERM, to every process whose
// command line contains the pattern), run to completion with the helper's
// standard output and error; a pkill that cannot be started is ignored.
void pkill_matching(const std::string& pattern);

// True when "pgrep -f {pattern}" printed anything; its exit status is not
// looked at, and a pgrep that cannot be started finds nothing.
bool pgrep_finds(const std::string& pattern);

}  // namespace brox
