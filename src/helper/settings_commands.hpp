// The DNS and IPv6 commands of the control protocol. The state commands run
// with the state lock already held by the dispatcher.
#pragma once

#include "helper/command.hpp"
#include "ipc/protocol.hpp"

namespace brox {

Reply dns_take_command(const CommandInput& in);
Reply dns_restore_command(const CommandInput& in);
Reply dns_probe_command(const CommandInput& in);
Reply ipv6_block_command(const CommandInput& in);
Reply ipv6_restore_command(const CommandInput& in);

}  // namespace brox
