// Running outside tools: absolute path, argument vector, no shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sys/result.hpp"

namespace brox {

// How long one run of a tool may take: ample for any single networksetup,
// netstat, ifconfig, ps or pgrep run.
inline constexpr std::chrono::milliseconds kToolDeadline = std::chrono::seconds(30);
// For a script that runs networksetup a few times for every network service.
inline constexpr std::chrono::milliseconds kScriptDeadline = std::chrono::seconds(120);
// Most bytes kept of each captured stream: far beyond what any of those
// tools prints, while a process list can be made as long as other users'
// command lines. A run that prints more is killed with its group and fails.
inline constexpr std::size_t kMaxToolOutput = std::size_t{16} << 20;

struct ToolRun {
  int wait_status = 0;     // raw status word from waitpid
  std::string out;         // captured standard output (raw bytes)
  std::string err;         // captured standard error (raw bytes)
  bool timed_out = false;  // killed at its deadline; out and err hold what came before

  // Exited normally with status 0 (never true for a run killed at its
  // deadline).
  bool succeeded() const;
};

enum class ToolOutput {
  Capture,  // standard output and error captured (default)
  Inherit,  // standard output and error are the helper's own
};

// Starts `path` with `args` (argv[0] is `path` itself), standard input the
// null device, and waits for it. The child inherits the environment and the
// working directory, has SIGPIPE at its default and an empty signal mask,
// and receives no descriptor of the helper besides its three standard
// streams. Both outputs are drained together, so large outputs never
// deadlock. Fails with the system error text ("... (os error n)") when the
// tool cannot be started or waited for.
//
// The tool runs in a process group of its own. When it has not ended and
// closed its outputs within `deadline`, the whole group (the tool and
// whatever it started) is sent SIGKILL, the tool is reaped by its pid and
// the run comes back with `timed_out` set: a run that failed.
Result<ToolRun> run_tool(const std::string& path, const std::vector<std::string>& args,
                         ToolOutput output = ToolOutput::Capture,
                         std::chrono::milliseconds deadline = kToolDeadline);

// A run of `run_tool` in two halves, so that the caller can do other work
// while the tool runs: `start_tool` starts it, `finish_tool` drains its
// outputs and waits for it exactly as `run_tool` does (which is the two in
// a row), the deadline counting from the start. A tool whose output could
// fill its pipe waits for `finish_tool`. A started tool that is dropped
// without `finish_tool` is killed with its group and reaped.
class StartedTool {
 public:
  StartedTool(StartedTool&& other) noexcept;
  StartedTool& operator=(StartedTool&& other) noexcept;
  StartedTool(const StartedTool&) = delete;
  StartedTool& operator=(const StartedTool&) = delete;
  ~StartedTool();

 private:
  friend Result<StartedTool> start_tool(const std::string&, const std::vector<std::string>&, ToolOutput,
                                        std::chrono::milliseconds);
  friend Result<ToolRun> finish_tool(StartedTool tool);
  StartedTool() = default;
  void abandon() noexcept;

  pid_t pid_ = -1;
  int out_ = -1;  // read ends of the captured outputs (-1: none)
  int err_ = -1;
  std::chrono::steady_clock::time_point end_{};
};

[[nodiscard]] Result<StartedTool> start_tool(const std::string& path, const std::vector<std::string>& args,
                                             ToolOutput output = ToolOutput::Capture,
                                             std::chrono::milliseconds deadline = kToolDeadline);
[[nodiscard]] Result<ToolRun> finish_tool(StartedTool tool);

}  // namespace brox
