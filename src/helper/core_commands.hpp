// The legacy core's commands ("start", "stop", "status" and "ping") and
// stop_core. All of them work on
// HelperState with the state lock held by the caller.
#pragma once

#include <optional>

#include "helper/command.hpp"
#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

// Ends the run as stopped (end_run with RunEnd::Stopped): the core in the
// slot gets SIGTERM, kCoreStopGrace, SIGKILL (a child already reaped is not
// signalled); a front's IPv6, DNS and TUN lock are put back. Never fails.
void stop_core(HelperState& state);

Reply start_command(const CommandInput& in);
Reply stop_command(const CommandInput& in);
// "status" and "ping": running with the pid, or idle; an ended core ends
// its run (end_run with RunEnd::Reaped).
Reply status_command(const CommandInput& in);
// The same answer when nothing needs clearing; nothing (state unchanged)
// when the core has ended.
std::optional<Reply> status_at_once(const CommandInput& in);

}  // namespace brox
