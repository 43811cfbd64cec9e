// Processes recognised by what they run: the executable file and the user.
// A pid alone proves nothing (pids are reused) and neither does a command
// line (any user can name a process as they like), so this is the one way
// the helper tells its own kind (another helper, a core) among the
// machine's processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace brox {

// A program and the user it must run as.
struct ProgramIdentity {
  std::string executable;  // path of the executable file
  uid_t euid = 0;          // effective uid
};

// True when `pid` is a live process (not one that has ended) running
// `program`'s executable with its effective uid. The executable matches by
// its path as given or with every link, "." and ".." resolved.
bool process_runs(pid_t pid, const ProgramIdentity& program);

// True when `pid` is a live process running, with `program`'s effective
// uid, an executable file of the same name as `program`'s, in whatever
// directory: the same program of another installation counts too.
bool process_runs_program_named(pid_t pid, const ProgramIdentity& program);

// Every live process running `program`, in the order the system lists
// them; empty when the process table cannot be read.
std::vector<pid_t> processes_running(const ProgramIdentity& program);

}  // namespace brox
