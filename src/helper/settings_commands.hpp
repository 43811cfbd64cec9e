// The DNS and IPv6 commands of the control protocol. The state commands run
// with the state lock already held by the dispatcher.
#pragma once

#include "helper/state.hpp"
#include "ipc/protocol.hpp"

namespace brox {

Reply dns_take_command(HelperState& state);
Reply dns_restore_command(HelperState& state);
Reply dns_probe_command();
Reply ipv6_block_command();
Reply ipv6_restore_command();

}  // namespace brox
