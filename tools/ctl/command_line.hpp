// brox-helperctl's command line: the global options anywhere on the line,
// one command with its options (the protocol's commands and the options
// their rows read), and the client's own checks of what the helper would
// refuse for sure. Usage errors are one line that names the problem and
// where to read more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace brox::ctl {

struct Invocation {
  enum class Action { Help, Version, Send, Doctor };
  Action action = Action::Help;
  std::string topic;         // Help: the command asked about, as written; empty: all
  std::string command;       // Send: the protocol command; empty for --raw
  std::string line;          // Send: the request line
  std::string socket;        // --socket; empty: the default
  bool json = false;         // --json: the reply line (doctor: the report) as JSON
  bool raw_state = false;    // dns-probe --raw: the probe text as the helper sends it
  std::string dir;           // doctor --dir; empty: the default
};

// The invocation, or the one-line usage error (without the program's name).
[[nodiscard]] Result<Invocation> parse_command_line(const std::vector<std::string>& args);

// The whole usage text (--help, help).
std::string usage_text();
// One command's usage and what it does (help COMMAND, COMMAND --help); the
// command as written, with "-" or "_". Empty when there is no such command.
std::string command_help(std::string_view command);

}  // namespace brox::ctl
