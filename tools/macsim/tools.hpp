// The simulated networksetup, netstat and ifconfig, as functions of the
// network state, and the whole tool call with its log, lock and faults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netstate.hpp"
#include "store.hpp"

namespace macsim {

struct ToolOutput {
  std::string out;
  std::string err;
  int status = 0;
};

// One call against `state`; `changed` is set when the call modified it.
ToolOutput run_networksetup(NetState& state, const std::vector<std::string>& args, bool& changed);
ToolOutput run_netstat(const NetState& state, const std::vector<std::string>& args);
ToolOutput run_ifconfig(const NetState& state, const std::vector<std::string>& args);
// Dispatches on the tool's name ("networksetup", "netstat", "ifconfig").
ToolOutput simulate(std::string_view tool, NetState& state, const std::vector<std::string>& args,
                    bool& changed);

// A complete call as the installed tool makes it: under the state lock the
// call is logged, a matching fault is consumed, and the state is read,
// changed and written back; a fault's hang happens outside the lock.
ToolOutput call_tool(const Store& store, std::string_view tool,
                     const std::vector<std::string>& args);

// The admin entry ("macsim-net"): set up, read back, inject faults.
ToolOutput admin(const Store& store, const std::vector<std::string>& args);

}  // namespace macsim
