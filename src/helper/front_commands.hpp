// The front's commands: front_start, front_stop and front_status. Each runs
// under the state lock, which the dispatcher holds.
#pragma once

#include <optional>

#include "helper/command.hpp"
#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

Reply front_start_command(const CommandInput& in);
Reply front_stop_command(const CommandInput& in);
Reply front_status_command(const CommandInput& in);
// The same answer when nothing needs clearing; nothing (state unchanged)
// when a session's core has ended or a session is left without a core.
std::optional<Reply> front_status_at_once(const CommandInput& in);

}  // namespace brox
