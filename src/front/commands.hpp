// The DNS and IPv6 commands of the control protocol.
#pragma once

#include "frame/protocol.hpp"
#include "frame/state.hpp"

namespace brox {

Reply dns_take_command(SharedState& shared);
Reply dns_restore_command(SharedState& shared);
Reply dns_probe_command();
Reply ipv6_block_command();
Reply ipv6_restore_command();

}  // namespace brox
