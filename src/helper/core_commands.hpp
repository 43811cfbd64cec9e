// The legacy core's commands ("start", "stop", "status" and "ping") and
// stop_core, which every path that ends the core runs. All of them work on
// HelperState with the state lock held by the caller.
#pragma once

#include <optional>

#include "helper/command.hpp"
#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

// Stops the core in the slot (SIGTERM, kCoreStopGrace, SIGKILL; a child
// already reaped is not signalled), clears app_pid, and ends a recorded
// front session: IPv6 and DNS put back, the TUN lock removed. Never fails.
void stop_core(HelperState& state);

Reply start_command(const CommandInput& in);
Reply stop_command(const CommandInput& in);
// "status" and "ping": running with the pid, or idle; an ended core is
// cleared (DNS restored, a front session ended).
Reply status_command(const CommandInput& in);
// The same answer when nothing needs clearing; nothing (state unchanged)
// when the core has ended.
std::optional<Reply> status_at_once(const CommandInput& in);

}  // namespace brox
