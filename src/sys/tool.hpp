// Running outside tools: absolute path, argument vector, no shell.
#pragma once

#include <string>
#include <vector>

#include "sys/result.hpp"

namespace brox {

struct ToolRun {
  int wait_status = 0;  // raw status word from waitpid
  std::string out;      // captured standard output (raw bytes)
  std::string err;      // captured standard error (raw bytes)

  // Exited normally with status 0.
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
Result<ToolRun> run_tool(const std::string& path, const std::vector<std::string>& args,
                         ToolOutput output = ToolOutput::Capture);

}  // namespace brox
