// The system proxy commands of the control protocol. "proxy_begin" and
// "proxy_restore" run with the proxy lock already held by the dispatcher;
// "proxy" takes no lock.
#pragma once

#include "helper/command.hpp"
#include "ipc/protocol.hpp"

namespace brox {

Reply proxy_begin_command(const CommandInput& in);
Reply proxy_restore_command(const CommandInput& in);
Reply switch_global_proxy_command(const CommandInput& in);

}  // namespace brox
