// The front's commands: front_start, front_stop and front_status. Each runs
// under the state lock, which the dispatcher holds.
#pragma once

#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

Reply front_start_command(const Request& request, HelperState& state);
Reply front_stop_command(const Request& request, HelperState& state);
Reply front_status_command(HelperState& state);

}  // namespace brox
